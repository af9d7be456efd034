// The UI token: a fresh secret at every start, shared with the dashboard
// process and the page script. Never stored on disk and never logged.
#pragma once

#include <string>

#include "support/result.h"

namespace vornell {

// 32 lowercase hexadecimal digits from 16 bytes of the cryptographic random
// source; an error when that source fails.
[[nodiscard]] Result<std::string> new_ui_token();

}  // namespace vornell
