// OpenSSL's own error text as an Error value.
#pragma once

#include <string_view>

#include "support/error.h"

namespace vornell {

// The oldest error OpenSSL queued on this thread, or fallback when there is
// none. Leaves the thread's queue empty, so later calls start clean.
Error openssl_error(std::string_view fallback);

}  // namespace vornell
