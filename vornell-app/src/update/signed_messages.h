// The exact bytes that the update signer signs and the verifier checks.
//
// Shared by both sides: any change here changes every signature. Each item
// ends in a line feed; the tag brings its own. Digests have their ASCII
// capitals made small and are otherwise taken as stored (not trimmed); sizes
// are plain decimal. Neither message covers notes or any URL.
#pragma once

#include <string>
#include <string_view>

#include "core/update_manifest.h"

namespace vornell {

// Tag, version, installer digest, installer size.
std::string release_message(std::string_view release_tag, const UpdateManifest& manifest);

// Tag, the holding manifest's version, app digest, app size, runtime id,
// runtime digest, runtime size.
std::string stage_message(std::string_view stage_tag, std::string_view version,
                          const StageBundle& stage);

}  // namespace vornell
