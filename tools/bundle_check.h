// Checking an app or runtime bundle before it is signed, with the program's
// own extraction and the files that staging requires, so that a bundle the
// program would refuse is never published.
#pragma once

#include <filesystem>

#include "support/result.h"

namespace vornell::tools {

enum class BundleKind { app, runtime };

// Unpacks the zip archive into a private folder of the temporary folder,
// which is removed again whatever happens. Errors, under "check <zip>":
// the extraction's own error, under `entry "<name>"` when it concerns an
// entry; "the bundle holds no <file> at its top"; or, under
// `entry "<file>"`, "the file has no execute bit, so it could not run once
// installed" for the program or interpreter.
[[nodiscard]] Status check_bundle(const std::filesystem::path& zip, BundleKind kind);

}  // namespace vornell::tools
