// platform_tests: GoogleTest, unless started as one of its own child roles.
//
// Some tests need a process of ours to kill outright; they start this program
// again with VORNELL_TEST_CHILD naming the role, so no helper binary exists.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace vornell::testing {
int job_supervisor_child_main();
int job_supervisor_without_cgroups_child_main();
int job_close_then_start_without_cgroups_child_main();
int job_start_then_die_child_main();
int job_pid_reuse_child_main();
}

int main(int argc, char** argv) {
  if (const char* role = std::getenv("VORNELL_TEST_CHILD")) {
    if (std::strcmp(role, "job-supervisor") == 0) return vornell::testing::job_supervisor_child_main();
    if (std::strcmp(role, "job-supervisor-without-cgroups") == 0) {
      return vornell::testing::job_supervisor_without_cgroups_child_main();
    }
    if (std::strcmp(role, "job-close-then-start-without-cgroups") == 0) {
      return vornell::testing::job_close_then_start_without_cgroups_child_main();
    }
    if (std::strcmp(role, "job-start-then-die") == 0) return vornell::testing::job_start_then_die_child_main();
    if (std::strcmp(role, "job-pid-reuse") == 0) return vornell::testing::job_pid_reuse_child_main();
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
