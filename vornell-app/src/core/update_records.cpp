/*
 * Maps each update status word to lowercase text spelled as its enumerator.
 */
#include "core/update_records.h"

namespace vornell {

std::string_view update_status_text(UpdateStatusWord word) {
  // Every word is listed without a default, so switch-coverage warnings can flag a word added
  // later.
  switch (word) {
    case UpdateStatusWord::idle: return "idle";
    case UpdateStatusWord::checking: return "checking";
    case UpdateStatusWord::available: return "available";
    case UpdateStatusWord::downloading: return "downloading";
    case UpdateStatusWord::staging: return "staging";
    case UpdateStatusWord::ready: return "ready";
    case UpdateStatusWord::installing: return "installing";
    case UpdateStatusWord::error: return "error";
  }
  return "error";  // not reached: every word is listed above
}

}  // namespace vornell
