// Replacing a file's contents so that readers never see a partial file.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace vornell::platform {

// Writes bytes to a temporary file beside target (target's name + ".tmp"),
// flushes it to disk and renames it over target. On any failure target keeps
// its old contents (or stays missing) and the temporary file is removed.
// As an in-place rewrite would, the new file keeps the old one's permission
// bits. Never waits on a target that is not a regular file (a named pipe is
// replaced like any file).
// Two writers of the same target must not overlap; callers serialise them.
enum class LinkHandling {
  // A target that is a link to an existing file stays a link: the file it
  // leads to is the one replaced.
  write_through,
  // A target that is a link is itself replaced by a regular file; what it led
  // to stays untouched.
  replace_link,
};
[[nodiscard]] Status replace_file_contents(const std::filesystem::path& target, std::string_view bytes,
                                           LinkHandling links = LinkHandling::write_through);

// Removes the temporary file that a replace of target left when the program
// died between writing it and renaming it, but only when it is a regular file
// owned by this user: a link of that name is removed as a name at most, never
// followed, and someone else's file is left alone. Reports nothing. Call it
// only while no replace of target can be running.
void remove_leftover_temporary(const std::filesystem::path& target);

}  // namespace vornell::platform
