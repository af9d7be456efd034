// Fetching the full installer of a release into the temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "install/update_manifest.h"

namespace vornell {

// The digits and full stops of text, in order; everything else dropped.
std::string version_digits(std::string_view text);

// Verifies the manifest again, then downloads its installer as
// <temp>/<private folder>/Vornell-<digits>-Setup, runnable by its owner,
// reporting the phase "downloading_installer" and the tray text
// "Downloading v<version> (<percent>%)…". The private folder is made afresh
// for each call, with a random name that only this user may enter; it stays
// on success and is removed on a failed download. The status word is left to
// the caller. Blocking.
[[nodiscard]] Result<std::filesystem::path> download_installer(const UpdateManifest& manifest, Supervisor& sup,
                                                               const std::string& version);

}  // namespace vornell
