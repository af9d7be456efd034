/*
 * Looks up embedded assets by exact path and lists the origins admitted to the invoke API, asset
 * origin first.
 */
#include "framework/context.h"

namespace vornell::framework {

const Asset* Context::find_asset(std::string_view path) const {
  for (const auto& asset : options_.assets) {
    if (asset.path == path) return &asset;
  }
  // Linear scan; a missing path gives null.
  return nullptr;
}

std::vector<std::string> Context::admitted_origins() const {
  std::vector<std::string> origins{std::string(kAssetOrigin)};
  origins.insert(origins.end(), options_.invoke_origins.begin(), options_.invoke_origins.end());
  return origins;
}

}  // namespace vornell::framework
