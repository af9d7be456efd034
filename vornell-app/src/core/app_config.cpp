/*
 * Fills an AppConfig from the constants compiled into the program and leaves the timings at their
 * defaults. At compile time, it rejects a built-in update base URL that configure's rule would
 * refuse.
 */
#include "core/app_config.h"

#include "core/build_config.h"
#include "core/update_base_url.h"

namespace vornell {

static_assert(is_valid_update_base_url(build::kUpdateBaseUrl), "the built-in update base URL breaks the rule configure applies");

AppConfig AppConfig::built_in() {
  AppConfig c;
  c.version = std::string(build::kVersion);
  c.dashboard_port = build::kDashboardPort;
  c.update_base_url = std::string(build::kUpdateBaseUrl);
  c.update_public_key_hex = std::string(build::kUpdatePublicKeyHex);
  c.release_tag = std::string(build::kReleaseTag);
  c.stage_tag = std::string(build::kStageTag);
  return c;
}

}  // namespace vornell
