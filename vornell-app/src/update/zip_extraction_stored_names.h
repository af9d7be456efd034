// The entry names of a zip archive as stored, for the checks that the zip
// reader's decoded names cannot carry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/result.h"

namespace vornell {

// Per entry of listed_names (the reader's raw names, in central-directory
// order), whether the name stored in the archive holds a NUL byte.
//
// The reader hands names out with every NUL turned into a blank, so the
// stored bytes are looked up here: the central directory is sought through
// every end record in the last 128 KiB of the file (twice as far as the reader
// looks; comments may hold the end signature too) and through the ZIP64 end
// record each one points to. A directory counts only when each of its records
// shows as the listed name: its stored name with NULs as blanks, or the name
// of an Info-ZIP Unicode path field (0x7075), which the reader shows instead.
// A NUL in a stored name of any directory that counts marks the entry. Fails
// when no directory in the file matches the listing, so that a layout this
// lookup does not know can never let a NUL through.
// Blocking; reads the file through its own handle.
[[nodiscard]] Result<std::vector<bool>> stored_names_holding_nul(const std::filesystem::path& zip_path,
                                                                 const std::vector<std::string>& listed_names);

}  // namespace vornell
