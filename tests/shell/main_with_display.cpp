// Test main: every shell test program runs under an X display of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "shell_test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No accessibility bus and no autolaunched session bus: both would outlive
  // the test and keep its output streams open.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornell-test-bus", 1);
  // A home of the program's own, with a download folder named as desktops
  // name it, so that tests see whatever a page makes WebKit save; caches and
  // data go outside it. Set before GTK or GLib reads them, as both keep the
  // first values.
  std::optional<vornell::testing::ScratchDir> home_root;
  home_root.emplace();
  const auto home = home_root->path() / "home";
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(home / "Downloads");
  vornell::testing::write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_root->path() / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_root->path() / "cache").c_str(), 1);
  // Never torn down: GTK and WebKit hold their display connection to the
  // very end, and an exit handler that met a closed display would abort.
  // The server ends with this process (see XvfbDisplay).
  auto* display = new vornell::testing::XvfbDisplay;
  if (!display->ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  home_root.reset();
  std::fflush(nullptr);
  _exit(status);
}
