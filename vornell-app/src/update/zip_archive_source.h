// libzip's view of an archive that is read through a handle we hold, so the
// zip reader, the stored-directory lookup and the extraction workers all read
// one open file.
#pragma once

#include <zip.h>

#include "platform/archive_files.h"
#include "support/result.h"

namespace vornell {

// A read-only, seekable libzip source over `archive`, which must outlive the
// source and everything opened from it. Reads go through pread-style calls,
// so the workers' reads of the same handle are not disturbed.
[[nodiscard]] Result<zip_source_t*> new_zip_source(const platform::FileReadAt& archive);

}  // namespace vornell
