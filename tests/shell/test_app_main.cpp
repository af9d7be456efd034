// A test build of vornell-app: the product's sources and entry, with the
// dashboard port taken from VORNELL_SHELL_TEST_DASHBOARD_PORT so that tests
// can run side by side. The product keeps its built-in port.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/app_config.h"
#include "platform/quit_signals.h"
#include "shell/run_launcher.h"

int main() {
  vornell::platform::hold_quit_signals();
  vornell::AppConfig config = vornell::AppConfig::built_in();
  const char* port = std::getenv("VORNELL_SHELL_TEST_DASHBOARD_PORT");
  if (!port) {
    std::fprintf(stderr, "VORNELL_SHELL_TEST_DASHBOARD_PORT is not set\n");
    return 2;
  }
  config.dashboard_port = static_cast<std::uint16_t>(std::stoi(port));
  const int status = vornell::run_launcher(config);
  std::fflush(nullptr);
  std::_Exit(status);
}
