// vornell-app entry.
#include <cstdio>
#include <cstdlib>

#include "core/app_config.h"
#include "shell/run_launcher.h"

int main() {
  const int status = vornell::run_launcher(vornell::AppConfig::built_in());
  // Worker threads may still be running: end here without tearing down statics under them.
  std::fflush(nullptr);
  std::_Exit(status);
}
