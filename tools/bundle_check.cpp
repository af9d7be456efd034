/*
 * Unpacks a bundle zip with the program's own extraction into a fresh private folder under the
 * system temporary folder, then checks that the bundle holds the app's or the runtime's required
 * file at its top and that this file can be executed. check_bundle creates and removes the folder
 * and puts the zip's path on every error. check_unpacked performs the extraction and the two
 * checks.
 */
#include "bundle_check.h"

#include <string>

#include "platform/private_files.h"
#include "update/bundle_contents.h"
#include "update/zip_extraction.h"

namespace vornell::tools {

namespace fs = std::filesystem;

namespace {

// Stops at the first failure, in this order: an extraction error, then a missing required file,
// then a file without its execute bit.
Status check_unpacked(const fs::path& zip, BundleKind kind, const fs::path& work) {
  const fs::path unpacked = work / "bundle.staging";
  if (auto extracted = extract_zip_safely(zip, unpacked); !extracted) return extracted;
  const auto missing = kind == BundleKind::app ? missing_app_file(unpacked) : missing_runtime_file(unpacked);
  if (missing) return Error("the bundle holds no " + *missing + " at its top");
  // Staging would refuse it; installed by other means it would never start.
  const auto unrunnable = kind == BundleKind::app ? unrunnable_app_file(unpacked) : unrunnable_runtime_file(unpacked);
  if (unrunnable) {
    return Error("the file has no execute bit, so it could not run once installed")
        .context("entry \"" + *unrunnable + "\"");
  }
  return {};
}

}  // namespace

Status check_bundle(const fs::path& zip, BundleKind kind) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) return Error(ec.message()).context("find the temporary folder").context("check " + zip.string());
  auto work = platform::make_private_folder(temp, "vornell-sign-");
  if (!work) return std::move(work).error().context("make a folder to unpack into").context("check " + zip.string());
  Status checked = check_unpacked(zip, kind, work->path());
  // Removal runs before the result is examined, so the folder is removed on success and on failure
  // alike. A removal error does not change the result.
  fs::remove_all(work->path(), ec);
  if (!checked) return std::move(checked).error().context("check " + zip.string());
  return {};
}

}  // namespace vornell::tools
