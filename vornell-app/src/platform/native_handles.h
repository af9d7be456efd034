// ProcessId, NativeFileHandle and NativeSocket (with kNoFileHandle and
// kNoSocket for none), as each OS defines them: the build puts the OS folder
// (VORNELL_PLATFORM_DIR) on the include path, and that folder's
// native_handle_types.h supplies them.
#pragma once

#include "native_handle_types.h"
