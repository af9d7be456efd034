// Test main: every shell test program runs under an X display of its own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "shell_test_support.h"

namespace {

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<vornell::testing::XvfbDisplay>();
    ASSERT_TRUE(display_->ok()) << "Xvfb did not start";
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<vornell::testing::XvfbDisplay> display_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // No accessibility bus and no autolaunched session bus: both would outlive
  // the test and keep its output streams open.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornell-test-bus", 1);
  ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
  return RUN_ALL_TESTS();
}
