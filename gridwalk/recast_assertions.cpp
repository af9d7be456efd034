#include "recast_assertions.h"

#include <mutex>

// RecastAssert.h declares the hook only for builds without NDEBUG, but the
// installed library always has it (and its assertions).
using rcAssertFailFunc = void(const char* expression, const char* file, int line);
void rcAssertFailSetCustom(rcAssertFailFunc* assertFailFunc);

namespace gridwalk {
namespace {

[[noreturn]] void throw_on_failed_assertion(const char* /*expression*/, const char* /*file*/,
                                            int /*line*/) {
  throw RecastAssertionFailed{};
}

}  // namespace

void install_recast_assertion_hook_once() {
  static std::once_flag installed;
  std::call_once(installed, [] { rcAssertFailSetCustom(&throw_on_failed_assertion); });
}

}  // namespace gridwalk
