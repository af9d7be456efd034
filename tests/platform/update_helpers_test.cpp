#include "platform/update_helpers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "scratch_dir.h"
#include "support/file_read.h"
#include "wait_until.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

std::string text_of(const fs::path& path) {
  auto text = read_file_bytes(path);
  return text ? *text : "(unreadable)";
}

// The helpers outlive the program, so they are run here for real: a root
// whose name a shell would act on must reach the launcher and the installer
// as plain text, and they must run only after the old process is gone.
TEST(UpdateHelpersTest, RunTheLauncherAfterTheOldProcessWithPathsAsPlainText) {
  struct Case {
    std::string name;
    bool installer;
  };
  const Case cases[] = {{"relaunch", false}, {"installer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir scratch;
    const fs::path root = scratch / "root with 'quotes\" $(touch pwned) `touch pwned`; x";
    fs::create_directories(root);
    const fs::path launcher_saw = scratch / "launcher-saw";
    const fs::path installer_args = scratch / "installer-args";
    // The launcher tells whether the old process and the installer were done when it started.
    write_script(root / "vornell",
                 "{ kill -0 \"$VORNELL_UPD_PID\" 2>/dev/null && echo old-alive || echo old-gone; "
                 "[ -e '" + installer_args.string() + "' ] && echo installer-done || echo no-installer; } > '" +
                     (scratch / "launcher-saw.part").string() + "'; mv '" +
                     (scratch / "launcher-saw.part").string() + "' '" + launcher_saw.string() + "'\n");
    const fs::path installer = root / platform::installer_file_name("0.1.4");
    write_script(installer, "sleep 0.2; printf '%s\\n' \"$@\" > '" + installer_args.string() + "'\n");

    platform::LaunchOptions old_process;
    old_process.program = "/bin/sleep";
    old_process.args = {"0.3"};
    auto old = platform::launch(old_process);
    ASSERT_TRUE(old.ok()) << old.error().render();

    platform::LaunchOptions helper =
        c.installer ? platform::installer_helper_command(old->id(), installer, root, root / "vornell")
                    : platform::relaunch_helper_command(old->id(), root / "vornell");
    helper.current_dir = scratch.path();
    auto started = platform::launch(helper);
    ASSERT_TRUE(started.ok()) << started.error().render();
    // Reaped here, so that its id is gone once it has ended.
    ASSERT_TRUE(old->wait().ok());

    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(launcher_saw); }, std::chrono::seconds(60)));
    EXPECT_EQ(text_of(launcher_saw), c.installer ? "old-gone\ninstaller-done\n" : "old-gone\nno-installer\n");
    if (c.installer) EXPECT_EQ(text_of(installer_args), "/S\n/D=" + root.string() + "\n");
    EXPECT_FALSE(fs::exists(scratch / "pwned"));
    EXPECT_TRUE(started->wait().ok());
  }
}

// The old program may have ended without being reaped yet (its parent is
// busy, or never reaps): it has ended, and the helpers must go on at once
// rather than sit out their whole 15 s limit.
TEST(UpdateHelpersTest, AnEndedButUnreapedProcessCountsAsEnded) {
  for (const bool installer_road : {false, true}) {
    SCOPED_TRACE(installer_road ? "installer" : "relaunch");
    testing::ScratchDir scratch;
    const fs::path root = scratch / "root";
    fs::create_directories(root);
    const fs::path launcher_saw = scratch / "launcher-saw";
    // Records the old process's state letter as the launcher starts.
    write_script(root / "vornell",
                 "s=$(cat /proc/$VORNELL_UPD_PID/stat); s=${s##*\") \"}; echo \"${s%% *}\" > '" +
                     (scratch / "saw.part").string() + "'; mv '" + (scratch / "saw.part").string() + "' '" +
                     launcher_saw.string() + "'\n");
    const fs::path installer = root / platform::installer_file_name("0.1.4");
    write_script(installer, "exit 0\n");

    const pid_t zombie = ::fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) ::_exit(0);
    siginfo_t info{};
    // Waits for the end without reaping it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);

    platform::LaunchOptions helper =
        installer_road ? platform::installer_helper_command(zombie, installer, root, root / "vornell")
                       : platform::relaunch_helper_command(zombie, root / "vornell");
    auto started = platform::launch(helper);
    ASSERT_TRUE(started.ok()) << started.error().render();

    // Well below the 15 s the helper would wait for a process it took for running.
    const bool launched = testing::wait_until([&] { return fs::exists(launcher_saw); }, std::chrono::seconds(12));
    ::waitpid(zombie, nullptr, 0);
    ASSERT_TRUE(launched);
    EXPECT_EQ(text_of(launcher_saw), "Z\n");  // started while the zombie was still there
    EXPECT_TRUE(started->wait().ok());
  }
}

TEST(UpdateHelpersTest, TheInstallerFileIsNamedByTheVersionDigits) {
  EXPECT_EQ(platform::installer_file_name("1.10.0"), "Vornell-1.10.0-Setup");
}

}  // namespace
}  // namespace vornell
