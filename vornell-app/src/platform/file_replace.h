// Replacing a file's contents so that readers never see a partial file, and
// committing replaced files and folders so that a power loss keeps the old or
// the new, never an empty file. Every file and folder the update road
// replaces goes through here.
#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace vornell::platform {

// Writes bytes to a temporary file beside target (target's name + ".tmp"),
// flushes it to disk, renames it over target and flushes target's folder (so
// that the rename itself survives a power loss). On any failure target keeps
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

// The two steps of replace_file_contents (LinkHandling::replace_link), for a
// caller whose texts tell them apart. First: writes bytes to
// replacement_path(target), flushed to disk, with target's permission bits
// when it has any; on failure the temporary file is removed. Errors carry
// the OS message.
[[nodiscard]] Status write_replacement(const std::filesystem::path& target, std::string_view bytes);
// Second: renames replacement_path(target) over target and flushes target's
// folder. On failure the temporary file stays, and target is unchanged.
[[nodiscard]] Status commit_replacement(const std::filesystem::path& target);
// target's name + ".tmp", beside it.
std::filesystem::path replacement_path(const std::filesystem::path& target);

// Flushes to disk every file and folder below folder, and folder itself
// (links are not followed): a folder about to be renamed into place holds
// its whole contents once the rename is durable.
[[nodiscard]] Status flush_tree(const std::filesystem::path& folder);

// Flushes folder's own entries (names created, renamed or removed in it).
[[nodiscard]] Status flush_folder(const std::filesystem::path& folder);

// Removes the temporary file that a replace of target left when the program
// died between writing it and renaming it, but only when it is a regular file
// owned by this user: a link of that name is removed as a name at most, never
// followed, and someone else's file is left alone. Reports nothing. Call it
// only while no replace of target can be running.
void remove_leftover_temporary(const std::filesystem::path& target);

}  // namespace vornell::platform
