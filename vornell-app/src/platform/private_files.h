// Files that another local user can neither plant nor swap: a program we
// download and then run must be the very file we wrote, even when the
// temporary folder is shared by every user of the machine.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "support/result.h"

namespace vornell::platform {

// Creates a new folder inside parent, named name_prefix followed by random
// characters, that only this user may enter or change. It is always a folder
// made by this call: a name that is already taken, by anything, is never
// reused. Errors carry the OS message.
[[nodiscard]] Result<std::filesystem::path> make_private_folder(const std::filesystem::path& parent,
                                                                std::string_view name_prefix);

struct NewFileOptions {
  // The owner may run the file as a program (the downloaded installer).
  bool runnable = false;
};

// Opens path for writing, creating it only when nothing at all has that name:
// an existing file, folder or link (even a dangling one) fails with the OS
// error and is left untouched. A link is never followed. The caller closes
// the stream with fclose.
[[nodiscard]] Result<std::FILE*> create_new_file(const std::filesystem::path& path, NewFileOptions options = {});

}  // namespace vornell::platform
