#include "update/installer_download.h"

#include <system_error>

#include "platform/private_files.h"
#include "platform/update_helpers.h"
#include "update/artifact_download.h"
#include "update/manifest_verification.h"
#include "update/update_state.h"

namespace vornell {

std::string version_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '.') digits += c;
  }
  return digits;
}

void remove_stale_installer_folders() {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) platform::remove_stale_private_folders(temp, kInstallerFolderPrefix);
}

Result<DownloadedInstaller> download_installer(const UpdateManifest& manifest, Supervisor& sup,
                                               const std::string& version) {
  if (auto verified = verify_manifest(manifest, UpdateTrust::from_config(sup.config)); !verified) {
    return std::move(verified).error();
  }
  // The throwing form would end the whole program from this worker when the
  // temporary folder named by the environment is missing or no folder.
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return Error::from_errno(ec.value()).context("find temporary folder");
  // The temporary folder may be shared by every user of the machine. A fixed
  // name there could be planted as a link beforehand, or swapped between the
  // hash check and the run; in a fresh folder that only we can enter, the file
  // that runs is the one we created and hashed.
  // Each attempt would otherwise leave up to 512 MiB behind for good.
  platform::remove_stale_private_folders(temp, kInstallerFolderPrefix);
  auto folder = platform::make_private_folder(temp, kInstallerFolderPrefix);
  if (!folder) return std::move(folder).error().context("create private download folder");
  const std::filesystem::path installer =
      folder->path() / platform::installer_file_name(version_digits(manifest.version));
  std::filesystem::path partial = installer;
  partial += ".part";

  const auto progress = [&](std::uint64_t done, std::uint64_t total) {
    const std::uint8_t percent = progress_percent(done, total);
    set_progress(sup, UpdateProgress{"downloading_installer", done, total, percent});
    set_update_label(sup, "Downloading v" + version + " (" + std::to_string(percent) + "%)\u2026");
  };
  DownloadOptions options = download_options(sup.config);
  options.target_file = TargetFile::new_program;
  Status downloaded = download_artifact(manifest.url, partial, manifest.sha256, manifest.bytes, progress, options);
  // Only this user can enter the folder, so the checked file cannot be swapped before the rename.
  if (downloaded) {
    std::filesystem::rename(partial, installer, ec);
    if (ec) downloaded = Error::from_errno(ec.value()).context("name the downloaded installer");
  }
  if (!downloaded) {
    // Each attempt makes a folder of its own; nothing will look in this one again.
    std::filesystem::remove_all(folder->path(), ec);
    return std::move(downloaded).error();
  }
  return DownloadedInstaller{installer, std::move(*folder)};
}

}  // namespace vornell
