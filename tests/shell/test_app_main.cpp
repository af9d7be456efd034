// A test build of vornell-app: the product's sources and entry, with the
// dashboard port taken from VORNELL_SHELL_TEST_DASHBOARD_PORT so that tests
// can run side by side, and longer waits for the stack. The product keeps its
// built-in values.
#include <chrono>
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
  // The dashboard's interpreter and "stack.py stop" may take many seconds to
  // start on a busy machine, under a sanitizer all the more: minutes instead
  // of the program's 15 s and 4 s, whose values the core tests hold.
  config.port_wait_attempts = 600;
  config.stop_timeout = std::chrono::seconds(30);
  const int status = vornell::run_launcher(config);
  std::fflush(nullptr);
  std::_Exit(status);
}
