#include "update/installer_download.h"

#include <system_error>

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

Result<std::filesystem::path> download_installer(const UpdateManifest& manifest, Supervisor& sup,
                                                 const std::string& version) {
  if (auto verified = verify_manifest(manifest, UpdateTrust::from_config(sup.config)); !verified) {
    return std::move(verified).error();
  }
  // The throwing form would end the whole program from this worker when the
  // temporary folder named by the environment is missing or no folder.
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return Error::from_errno(ec.value()).context("find temporary folder");
  const std::filesystem::path target = temp / platform::installer_file_name(version_digits(manifest.version));

  const auto progress = [&](std::uint64_t done, std::uint64_t total) {
    const std::uint8_t percent = progress_percent(done, total);
    set_progress(sup, UpdateProgress{"downloading_installer", done, total, percent});
    set_update_label(sup, "Downloading v" + version + " (" + std::to_string(percent) + "%)\u2026");
  };
  if (auto downloaded =
          download_artifact(manifest.url, target, manifest.sha256, manifest.bytes, progress, download_options(sup.config));
      !downloaded) {
    return std::move(downloaded).error();
  }
  if (auto runnable = platform::make_installer_runnable(target); !runnable) {
    return std::move(runnable).error().context("prepare downloaded installer");
  }
  return target;
}

}  // namespace vornell
