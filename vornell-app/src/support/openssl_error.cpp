/*
 * Converts OpenSSL's earliest queued error code into Error text.
 */
#include "support/openssl_error.h"

#include <openssl/err.h>

#include <string>

namespace vornell {

Error openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(fallback));
  char text[256];
  // Text longer than the buffer is cut to fit.
  ERR_error_string_n(code, text, sizeof text);
  return Error(text);
}

}  // namespace vornell
