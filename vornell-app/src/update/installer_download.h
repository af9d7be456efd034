// Fetching the full installer of a release into the temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "update/update_manifest.h"

namespace vornell {

// The digits and full stops of text, in order; everything else dropped.
std::string version_digits(std::string_view text);

// Verifies the manifest again, then downloads its installer as
// <temp>/Vornell-<digits>-Setup (made executable), reporting the phase
// "downloading_installer" and the tray text "Downloading v<version> (<percent>%)…".
// The status word is left to the caller. Blocking.
[[nodiscard]] Result<std::filesystem::path> download_installer(const UpdateManifest& manifest, Supervisor& sup,
                                                               const std::string& version);

}  // namespace vornell
