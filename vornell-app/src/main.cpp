// vornell-app entry.
#include <cstdio>
#include <cstdlib>

#include "core/app_config.h"
#include "platform/quit_signals.h"
#include "shell/run_launcher.h"

int main() {
  // Before anything else: a logout during start-up must still stop the stack.
  vornell::platform::hold_quit_signals();
  const int status = vornell::run_launcher(vornell::AppConfig::built_in());
  // Worker threads may still be running: end here without tearing down statics under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
