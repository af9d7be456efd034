// The application context: what the framework needs to know before its loop
// starts. Built once, before run; building it touches no display.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/icon.h"
#include "support/result.h"

namespace vornell::framework {

// One file of the embedded front end. The bytes are not copied: they must
// live as long as the program (embedded data does).
struct Asset {
  std::string path;       // relative to the asset origin, such as "index.html"
  std::string mime_type;  // such as "text/html"
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

struct ContextOptions {
  // Shown by the desktop as the program's name.
  std::string app_name;
  // Served from the asset origin (see kAssetOrigin).
  std::vector<Asset> assets;
  // The asset, a PNG, that becomes the default window and tray icon; empty for none.
  std::string default_icon_asset;
  // Origins, besides the asset origin, whose pages get the invoke API,
  // written exactly as a page's location.origin reads (scheme://host:port).
  std::vector<std::string> invoke_origins;
  // Where pages keep their website data (local storage, IndexedDB, cookies,
  // caches) from run to run; created when needed. Empty: nothing is kept.
  std::filesystem::path website_data_dir;
};

// The origin that serves the embedded assets; an app-relative URL is resolved against it.
inline constexpr std::string_view kAssetOrigin = "vornell://app";

class Context {
 public:
  const std::string& app_name() const { return options_.app_name; }
  const std::filesystem::path& website_data_dir() const { return options_.website_data_dir; }
  const std::optional<Icon>& default_window_icon() const { return default_icon_; }
  const Asset* find_asset(std::string_view path) const;
  // The asset origin followed by every origin of ContextOptions::invoke_origins.
  std::vector<std::string> admitted_origins() const;

 private:
  friend Result<Context> build_context(ContextOptions options);
  ContextOptions options_;
  std::optional<Icon> default_icon_;
};

// Decodes the default icon. An icon asset that is named but missing or not a
// PNG is an error; no icon asset gives a context without an icon.
[[nodiscard]] Result<Context> build_context(ContextOptions options);

}  // namespace vornell::framework
