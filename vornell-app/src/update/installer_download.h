// Fetching the full installer of a release into the temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/supervisor.h"
#include "core/update_manifest.h"
#include "platform/private_files.h"

namespace vornell {

// The digits and full stops of text, in order; everything else dropped.
std::string version_digits(std::string_view text);

// Private folders of installer downloads in the temporary folder.
inline constexpr std::string_view kInstallerFolderPrefix = "Vornell-Setup-";

struct DownloadedInstaller {
  // <temp>/<private folder>/Vornell-<digits>-Setup, checked, runnable by its owner.
  std::filesystem::path path;
  // Keeps the folder from being swept as a leftover; hold it until the
  // program that runs the installer has it open.
  platform::PrivateFolder folder;
};

// Verifies the manifest again, removes the installer folders that earlier
// runs left behind, then downloads the installer, reporting the phase
// "downloading_installer" and the tray text "Downloading v<version>
// (<percent>%)…". The private folder is made afresh for each call, with a
// random name that only this user may enter; it stays on success and is
// removed on a failed download. The bytes go to a temporary name there: only
// a file whose size and digest matched gets the installer's name, so a killed
// download never leaves a runnable half installer. The status word is left to
// the caller. Blocking.
[[nodiscard]] Result<DownloadedInstaller> download_installer(const UpdateManifest& manifest, Supervisor& sup,
                                                             const std::string& version);

// Removes installer folders of this user that no process uses any more:
// the leftovers of killed downloads and of installers that have run.
void remove_stale_installer_folders();

}  // namespace vornell
