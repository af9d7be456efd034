// The whole update road with real programs: the version launcher starts the
// running version from a versioned install root, which checks a local HTTPS
// update host, stages a newer version in the background, activates it on the
// dashboard's install request and restarts into it through the launcher; the
// new version then prunes the old one. And the installer road outside the
// versioned layout.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dashboard_relay.h"
#include "free_port.h"
#include "https_host.h"
#include "platform/process.h"
#include "process_list.h"
#include "release_signing.h"
#include "scratch_dir.h"
#include "support/file_read.h"
#include "test_files.h"
#include "wait_until.h"
#include "xvfb_display.h"
#include "zip_builder.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::processes_mentioning;
using namespace std::chrono_literals;

constexpr char kRuntimeId[] = "runtime-00000000e2e0";
constexpr char kReleaseTag[] = "e2e-release-tag";
constexpr char kStageTag[] = "e2e-stage-tag";

void copy_program(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Process ids whose executable is program.
std::set<int> processes_running(const fs::path& program) {
  std::set<int> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path exe = fs::read_symlink(entry.path() / "exe", link_error);
    if (!link_error && exe == program) pids.insert(std::stoi(name));
  }
  return pids;
}

// Ends the program the way a user's session would. Its job's watchdog (a fork
// of the program, so the same executable) ignores the signal and then ends the
// stack the program started; SIGKILL to every copy would take the watchdog too.
void end_program(const fs::path& program) {
  for (int pid : processes_running(program)) ::kill(pid, SIGTERM);
}

class UpdateRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "Xvfb did not start";
    host_ = std::make_unique<testing::HttpsHost>(scratch_ / "host");
    auto pem = read_file_bytes(fs::path(VORNELL_TEST_KEYS_DIR) / "test-release-key.pem");
    key_ = *tools::ReleaseSigningKey::from_pem(*pem);
    dashboard_port_ = testing::free_port();
    testing::write_file(scratch_ / "ca.pem", host_->ca_pem());
    fs::create_directories(scratch_ / "tmp");
  }

  // The environment the test builds read their update settings from.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"VORNELL_E2E_UPDATE_BASE_URL", host_->url("drops/")},
            {"VORNELL_E2E_PUBLIC_KEY", key_->public_key_hex()},
            {"VORNELL_E2E_RELEASE_TAG", kReleaseTag},
            {"VORNELL_E2E_STAGE_TAG", kStageTag},
            {"VORNELL_E2E_DASHBOARD_PORT", std::to_string(dashboard_port_)},
            {"VORNELL_E2E_CA_FILE", (scratch_ / "ca.pem").string()},
            {"VORNELL_DATA_DIR", (scratch_ / "data").string()},
            // The installer is downloaded into the temporary folder: one of our own.
            {"TMPDIR", (scratch_ / "tmp").string()}};
  }

  void lay_out_stack(const fs::path& app_dir) {
    fs::create_directories(app_dir);
    fs::copy_file(fs::path(VORNELL_DEMO_STACK) / "stack.py", app_dir / "stack.py");
    fs::copy_file(fs::path(VORNELL_DEMO_STACK) / "nav_web.py", app_dir / "demo_nav_web.py");
    fs::copy_file(fs::path(VORNELL_E2E_FIXTURES) / "nav_web.py", app_dir / "nav_web.py");
  }

  void publish(UpdateManifest manifest) {
    if (!tools::sign_manifest(manifest, *key_, std::string(kReleaseTag) + "\n", std::string(kStageTag) + "\n")) {
      FAIL() << "signing failed";
    }
    host_->put("drops/latest.json", *tools::manifest_json(manifest));
  }

  // Serves bytes under drops/ and describes them as a manifest would.
  std::pair<std::string, tools::ArtifactFacts> serve(const std::string& name, const std::string& bytes) {
    const auto path = host_->put("drops/" + name, bytes);
    return {host_->url("drops/" + name), *tools::describe_artifact(path)};
  }

  std::optional<nlohmann::json> bridge(const std::string& method, const std::string& path) {
    return testing::relayed_bridge_answer(dashboard_port_, method, path);
  }

  // Starts program with the test builds' environment, its output (and that of
  // everything it starts) going to a log the failures show.
  Result<platform::Child> start_logged(const fs::path& program) {
    platform::LaunchOptions start;
    start.program = "/bin/sh";
    start.args = {"-c", "exec \"$0\" >>\"$1\" 2>&1", program.string(), (scratch_ / "programs.log").string()};
    start.env = environment();
    start.stdin_mode = platform::Stdio::null;
    return platform::launch(start);
  }

  std::string programs_log() const { return "programs' output:\n" + testing::read_file(scratch_ / "programs.log"); }

  std::optional<std::string> update_status() {
    auto state = bridge("GET", "/update");
    if (!state) return std::nullopt;
    return state->at("status").get<std::string>();
  }

  testing::XvfbDisplay display_;
  testing::ScratchDir scratch_;
  std::unique_ptr<testing::HttpsHost> host_;
  std::optional<tools::ReleaseSigningKey> key_;
  std::uint16_t dashboard_port_ = 0;
};

TEST_F(UpdateRoadTest, StagesActivatesAndRestartsIntoTheNewVersionThenPrunesTheOld) {
  const fs::path root = scratch_ / "install";
  copy_program(VORNELL_LAUNCHER, root / "vornell");
  testing::write_file(root / "current.txt", "app-0.1.3\n");
  copy_program(VORNELL_APP_0_1_3, root / "app-0.1.3" / "vornell-app");
  lay_out_stack(root / "app-0.1.3" / "app");
  testing::write_file(root / "app-0.1.3" / "runtime.txt", std::string(kRuntimeId) + "\n");
  fs::create_directories(root / kRuntimeId / "bin");
  fs::create_symlink(VORNELL_TEST_PYTHON, root / kRuntimeId / "bin" / "python3");

  // 0.1.4 runs on the same runtime, so only its app bundle is fetched.
  const auto runtime_zip = serve(std::string(kRuntimeId) + ".zip",
                                 testing::build_zip({testing::unix_entry("bin/python3", "", 0100755)}));
  const auto app_zip = serve(
      "app-0.1.4.zip",
      testing::build_zip({testing::unix_entry("vornell-app", testing::read_file(VORNELL_APP_0_1_4), 0100755),
                          testing::unix_entry("app/stack.py", testing::read_file(fs::path(VORNELL_DEMO_STACK) / "stack.py")),
                          testing::unix_entry("app/demo_nav_web.py",
                                              testing::read_file(fs::path(VORNELL_DEMO_STACK) / "nav_web.py")),
                          testing::unix_entry("app/nav_web.py",
                                              testing::read_file(fs::path(VORNELL_E2E_FIXTURES) / "nav_web.py"))}));
  const auto installer = serve("Vornell-0.1.4-Setup", "#!/bin/sh\nexit 0\n");
  UpdateManifest manifest;
  manifest.version = "0.1.4";
  manifest.notes = "The update road works.";
  manifest.url = installer.first;
  manifest.sha256 = installer.second.sha256_hex;
  manifest.bytes = installer.second.bytes;
  manifest.stage = StageBundle{app_zip.first,     app_zip.second.sha256_hex,     app_zip.second.bytes,
                               kRuntimeId,        runtime_zip.first,             runtime_zip.second.sha256_hex,
                               runtime_zip.second.bytes, ""};
  publish(manifest);

  auto launcher = start_logged(root / "vornell");
  ASSERT_TRUE(launcher.ok()) << launcher.error().render();
  EXPECT_EQ(launcher->wait()->text(), "exit code: 0");  // the launcher does not wait for the program

  // The automatic check finds 0.1.4 and stages it in the background.
  ASSERT_TRUE(testing::wait_until([&] { return update_status() == "ready"; }, 90s))
      << "last status: " << update_status().value_or("(no answer)") << "\n" << programs_log();
  EXPECT_TRUE(fs::is_regular_file(root / "app-0.1.4" / "vornell-app"));
  EXPECT_EQ(testing::read_file(root / "app-0.1.4" / "runtime.txt"), std::string(kRuntimeId) + "\n");
  EXPECT_EQ(testing::read_file(root / "current.txt"), "app-0.1.3\n");
  // The program and its job's watchdog (a fork of it) run from the old folder.
  ASSERT_FALSE(processes_running(root / "app-0.1.3" / "vornell-app").empty());

  // Leftovers of an interrupted staging, for the new version's pruning.
  fs::create_directories(root / "app-0.0.9.staging");
  testing::write_file(root / "app-0.0.9.zip.tmp", "partial");

  const auto installing = bridge("POST", "/update/install");
  ASSERT_TRUE(installing.has_value());
  EXPECT_EQ(installing->at("status"), "installing");

  // The old program ends, the relaunch helper starts the launcher, and the new version comes up.
  ASSERT_TRUE(testing::wait_until([&] { return processes_running(root / "app-0.1.3" / "vornell-app").empty(); }, 60s));
  EXPECT_EQ(testing::read_file(root / "current.txt"), "app-0.1.4\n");
  ASSERT_TRUE(testing::wait_until(
      [&] { return !processes_running(root / "app-0.1.4" / "vornell-app").empty(); }, 60s));
  ASSERT_TRUE(testing::wait_until([&] { return update_status() == "idle"; }, 60s));

  // Its prune thread removes the old version and the leftovers.
  EXPECT_TRUE(testing::wait_until([&] { return !fs::exists(root / "app-0.1.3"); }, 60s));
  EXPECT_TRUE(testing::wait_until(
      [&] { return !fs::exists(root / "app-0.0.9.staging") && !fs::exists(root / "app-0.0.9.zip.tmp"); }, 30s));
  EXPECT_TRUE(fs::exists(root / "app-0.1.4"));
  EXPECT_TRUE(fs::exists(root / kRuntimeId));

  end_program(root / "app-0.1.4" / "vornell-app");
  EXPECT_TRUE(testing::wait_until([&] { return processes_mentioning(root.string()).empty(); }, 30s))
      << "the stack outlived the program";
}

TEST_F(UpdateRoadTest, OutsideTheVersionedLayoutTheInstallerRunsSilentlyAndStartsTheLauncher) {
  // Side by side: the interpreter and stack next to the program.
  const fs::path root = scratch_ / "side-by-side";
  copy_program(VORNELL_APP_0_1_3, root / "vornell-app");
  lay_out_stack(root / "app");
  fs::create_directories(root / "runtime" / "bin");
  fs::create_symlink(VORNELL_TEST_PYTHON, root / "runtime" / "bin" / "python3");
  const fs::path launcher_ran = scratch_ / "launcher-ran";
  testing::write_file(root / "vornell", "#!/bin/sh\necho started > '" + launcher_ran.string() + "'\n");
  fs::permissions(root / "vornell", fs::perms::owner_all);

  const fs::path installer_ran = scratch_ / "installer-ran";
  const auto installer =
      serve("Vornell-0.1.4-Setup", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + installer_ran.string() + "'\n");
  UpdateManifest manifest;
  manifest.version = "0.1.4";
  manifest.url = installer.first;
  manifest.sha256 = installer.second.sha256_hex;
  manifest.bytes = installer.second.bytes;
  publish(manifest);

  auto app = start_logged(root / "vornell-app");
  ASSERT_TRUE(app.ok()) << app.error().render();

  ASSERT_TRUE(testing::wait_until([&] { return update_status() == "available"; }, 90s))
      << "last status: " << update_status().value_or("(no answer)") << "\n" << programs_log();
  const auto installing = bridge("POST", "/update/install");
  ASSERT_TRUE(installing.has_value());
  EXPECT_EQ(installing->at("status"), "downloading");

  // The program downloads the installer, starts the helper and exits 0.
  const auto status = app->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->text(), "exit code: 0");

  // The helper runs the installer silently into the install root, then the launcher.
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(launcher_ran); }, 60s));
  EXPECT_EQ(testing::read_file(installer_ran), "/S\n/D=" + root.string() + "\n");
}

}  // namespace
}  // namespace vornell
