// Test main: every shell test program runs under an X display of its own.
#include <gtest/gtest.h>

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
  ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
  return RUN_ALL_TESTS();
}
