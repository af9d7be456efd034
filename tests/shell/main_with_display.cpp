// Test main: every shell test program runs under an X display of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell_test_support.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No accessibility bus and no autolaunched session bus: both would outlive
  // the test and keep its output streams open.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornell-test-bus", 1);
  // Never torn down: GTK and WebKit hold their display connection to the
  // very end, and an exit handler that met a closed display would abort.
  // The server ends with this process (see XvfbDisplay).
  auto* display = new vornell::testing::XvfbDisplay;
  if (!display->ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const int status = RUN_ALL_TESTS();
  std::fflush(nullptr);
  _exit(status);
}
