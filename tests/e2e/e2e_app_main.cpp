// A test build of vornell-app for the update road: the product's own sources
// and entry, with the version compiled in and the update host, its CA, the
// signing key and the dashboard port given by the test through the
// environment (the product itself reads none of these at run time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app_config.h"
#include "shell/run_launcher.h"
#include "support/file_read.h"

namespace {

std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    std::fprintf(stderr, "vornell-app test build: %s is not set\n", name);
    std::_Exit(2);
  }
  return value;
}

}  // namespace

int main() {
  vornell::AppConfig config = vornell::AppConfig::built_in();
  config.version = VORNELL_E2E_VERSION;
  config.update_base_url = required("VORNELL_E2E_UPDATE_BASE_URL");
  config.update_public_key_hex = required("VORNELL_E2E_PUBLIC_KEY");
  config.release_tag = required("VORNELL_E2E_RELEASE_TAG") + "\n";
  config.stage_tag = required("VORNELL_E2E_STAGE_TAG") + "\n";
  config.dashboard_port = static_cast<std::uint16_t>(std::stoi(required("VORNELL_E2E_DASHBOARD_PORT")));
  auto ca = vornell::read_file_bytes(required("VORNELL_E2E_CA_FILE"));
  if (!ca) return 2;
  config.ca_bundle_pem = *ca;
  // Shorter waits keep the road quick; their order is what matters. The
  // build that is updated into makes no check of its own: one still running
  // when its prune comes would make it skip its one pass on a busy machine.
  config.auto_check_delay = std::chrono::milliseconds(VORNELL_E2E_AUTO_CHECK_DELAY_MS);
  config.prune_delay = std::chrono::milliseconds(1000);
  // The dashboard's interpreter and "stack.py stop" may take many seconds to
  // start on a busy machine, under a sanitizer all the more: minutes instead
  // of the program's 15 s and 4 s, whose values the core tests hold.
  config.port_wait_attempts = 600;
  config.stop_timeout = std::chrono::seconds(30);

  const int status = vornell::run_launcher(config);
  std::fflush(nullptr);
  std::_Exit(status);
}
