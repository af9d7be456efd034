// Files that another local user can neither plant nor swap: a program we
// download and then run must be the very file we wrote, even when the
// temporary folder is shared by every user of the machine.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "platform/native_handles.h"
#include "support/result.h"

namespace vornell::platform {

// A private folder, held: while the object lives, remove_stale_private_folders
// takes it for one in use, in this process or any other.
class PrivateFolder {
 public:
  PrivateFolder(std::filesystem::path path, NativeFileHandle held_handle) : path_(std::move(path)), handle_(held_handle) {}
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }
  // Holds the folder until this process ends: for a folder that a helper
  // program takes over, so that it is never left unheld in between.
  void keep_until_exit() &&;

 private:
  std::filesystem::path path_;
  NativeFileHandle handle_ = kNoFileHandle;  // the OS's handle that carries the hold
};

// Creates a new folder inside parent, named name_prefix followed by six
// random characters, that only this user may enter or change, and holds it.
// It is always a folder made by this call: a name that is already taken, by
// anything, is never reused. Errors carry the OS message.
[[nodiscard]] Result<PrivateFolder> make_private_folder(const std::filesystem::path& parent,
                                                        std::string_view name_prefix);

// Removes the folders in parent that make_private_folder made with
// name_prefix and nobody uses any more: a kill or a power loss leaves them
// behind. Left alone: anything that is not a folder of this user (a link
// is never followed), a folder held by a PrivateFolder, and one that a
// process of this user runs a program from, works in or has a file open
// in. Errors are ignored: what cannot be removed now is tried next time.
void remove_stale_private_folders(const std::filesystem::path& parent, std::string_view name_prefix);

// How far make_folder_private reaches into a folder that already exists.
enum class PrivateReach {
  folder,    // the folder alone
  contents,  // and, when it was open to others, everything of this user below it
};

// Makes path a folder that only this user may enter, list or change. A
// missing folder is made (missing parents get the usual modes). An existing
// folder of this user loses every right of group and others; with
// PrivateReach::contents, when it had any, so do the folders and files of
// this user inside it (a tree an earlier version left open). Anything of
// another user is left as it is, and no link is followed. Fails, changing
// nothing, when path is a link, not a folder, or another user's.
[[nodiscard]] Status make_folder_private(const std::filesystem::path& path, PrivateReach reach);

struct NewFileOptions {
  // The owner may run the file as a program (the downloaded installer).
  bool runnable = false;
  // An existing regular file is emptied and reused instead of refused (a
  // temporary file that a killed run left behind).
  bool replace_existing = false;
};

// Opens path for writing, creating it only when nothing at all has that name:
// an existing file, folder or link (even a dangling one) fails with the OS
// error and is left untouched, unless replace_existing lets a file be
// emptied. A link is never followed. The caller closes the stream with fclose.
[[nodiscard]] Result<std::FILE*> create_new_file(const std::filesystem::path& path, NewFileOptions options = {});

}  // namespace vornell::platform
