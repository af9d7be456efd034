// The real program living through half a minute of ordinary use: the splash
// page, the dashboard, an update check and a dismiss through the updater
// bridge, then "Exit Vornell" from the tray. Some faults show only once the
// program has run a while (the web engine tears parts of itself down some
// seconds after the start); a sanitizer build that aborts then fails here.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>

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
#include "x11_probe.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::processes_mentioning;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The signature covers each tag plus "\n". The test build appends that "\n" to the environment
// value, so the unadorned tag is passed in start().
constexpr char kReleaseTag[] = "long-run-release-tag";
constexpr char kStageTag[] = "long-run-stage-tag";
// The title that find_window looks for; its version matches the 0.1.3 build that SetUp copies in.
constexpr char kTitle[] = "Vornell v0.1.3";
// Well past the web engine's teardown some twelve seconds after a start.
constexpr auto kLife = 30s;

// Owns the X display, the HTTPS update host, the signing key, the tray and the program. TearDown
// ends the program, then its stack, then the tray.
class LongRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!display_.ok()) GTEST_SKIP() << "Xvfb did not start";
    // The probe is created only after the display has started.
    x_.emplace();
    ASSERT_TRUE(x_->ok());
    // The host serves files from scratch/host. Its CA goes into ca.pem, which reaches the program
    // as VORNELL_E2E_CA_FILE.
    host_ = std::make_unique<testing::HttpsHost>(scratch_ / "host");
    auto pem = read_file_bytes(fs::path(VORNELL_TEST_KEYS_DIR) / "test-release-key.pem");
    ASSERT_TRUE(pem.ok());
    key_ = *tools::ReleaseSigningKey::from_pem(*pem);
    // The same port goes to the program through its environment and to every bridge() relay.
    dashboard_port_ = testing::free_port();
    testing::write_file(scratch_ / "ca.pem", host_->ca_pem());

    platform::LaunchOptions tray;
    // trayer provides a small tray, 48 by 40 pixels at the top right, for the program's icon; the
    // test clicks that icon at the end.
    tray.program = "trayer";
    tray.args = {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "48", "--heighttype",
                 "pixel", "--height", "40", "--SetDockType", "false", "--SetPartialStrut", "false"};
    tray.stdin_mode = tray.stdout_mode = tray.stderr_mode = platform::Stdio::null;
    auto started = platform::launch(tray);
    ASSERT_TRUE(started.ok()) << started.error().render();
    tray_.emplace(std::move(*started));

    // Side by side: the interpreter and the stack next to the program. The
    // stack waits for the gate so that the splash page stays in view.
    root_ = scratch_ / "install";
    // runtime/bin/python3 is a link to the test interpreter. The stack scripts go under app/, next
    // to the program.
    fs::create_directories(root_ / "runtime" / "bin");
    fs::create_symlink(VORNELL_TEST_PYTHON, root_ / "runtime" / "bin" / "python3");
    fs::copy_file(VORNELL_APP_0_1_3, root_ / "vornell-app");
    const fs::path app = root_ / "app";
    fs::create_directories(app);
    fs::copy_file(fs::path(VORNELL_SHELL_FIXTURES) / "stack.py", app / "stack.py");
    fs::copy_file(fs::path(VORNELL_DEMO_STACK) / "stack.py", app / "demo_stack.py");
    fs::copy_file(fs::path(VORNELL_E2E_FIXTURES) / "probe_nav_web.py", app / "nav_web.py");
    fs::copy_file(fs::path(VORNELL_E2E_FIXTURES) / "nav_web.py", app / "relay_nav_web.py");
    fs::copy_file(fs::path(VORNELL_DEMO_STACK) / "nav_web.py", app / "demo_nav_web.py");
  }

  void TearDown() override {
    // The program is killed only if running() has not already reaped it; wait() then reaps it.
    if (app_ && !ended_) {
      (void)app_->kill();
      (void)app_->wait();
    }
    if (!root_.empty()) {
      // Ends leftovers whose command line mentions the install root, such as the stack started
      // under it.
      testing::end_processes_mentioning(root_.string());
    }
    if (tray_) {
      (void)tray_->kill();
      (void)tray_->wait();
    }
  }

  // A newer version for the program's checks to find.
  void publish_newer_version() {
    // A trivial script stands as the installer. Its hash and size from describe_artifact must
    // match the manifest.
    const auto path = host_->put("drops/Vornell-0.1.4-Setup", "#!/bin/sh\nexit 0\n");
    const auto facts = tools::describe_artifact(path);
    ASSERT_TRUE(facts.ok());
    UpdateManifest manifest;
    manifest.version = "0.1.4";
    manifest.url = host_->url("drops/Vornell-0.1.4-Setup");
    manifest.sha256 = facts->sha256_hex;
    manifest.bytes = facts->bytes;
    ASSERT_TRUE(tools::sign_manifest(manifest, *key_, std::string(kReleaseTag) + "\n", std::string(kStageTag) + "\n"));
    host_->put("drops/latest.json", *tools::manifest_json(manifest));
  }

  void start(const fs::path& gate) {
    platform::LaunchOptions start;
    start.program = "/bin/sh";
    // In sh -c the words after the script become $0 (the program) and $1 (the log). exec replaces
    // the shell, so app_ is the program itself, with its output appended to the log.
    start.args = {"-c", "exec \"$0\" >>\"$1\" 2>&1", (root_ / "vornell-app").string(),
                  (scratch_ / "program.log").string()};
    // These match the variables the test build requires; any one missing makes it exit with 2. The
    // bus address points nowhere, so no session bus is reached.
    start.env = {{"VORNELL_E2E_UPDATE_BASE_URL", host_->url("drops/")},
                 {"VORNELL_E2E_PUBLIC_KEY", key_->public_key_hex()},
                 {"VORNELL_E2E_RELEASE_TAG", kReleaseTag},
                 {"VORNELL_E2E_STAGE_TAG", kStageTag},
                 {"VORNELL_E2E_DASHBOARD_PORT", std::to_string(dashboard_port_)},
                 {"VORNELL_E2E_CA_FILE", (scratch_ / "ca.pem").string()},
                 {"VORNELL_DATA_DIR", data().string()},
                 {"VORNELL_TEST_STACK_GATE", gate.string()},
                 {"NO_AT_BRIDGE", "1"},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornell-test-bus"}};
    start.stdin_mode = platform::Stdio::null;
    auto child = platform::launch(start);
    ASSERT_TRUE(child.ok()) << child.error().render();
    app_.emplace(std::move(*child));
  }

  bool running() {
    if (ended_) return false;
    // A non-blocking poll. A failed poll counts as still running. Once an exit status is stored,
    // later calls return false without polling again.
    auto status = app_->try_wait();
    if (status.ok() && status->has_value()) ended_ = **status;
    return !ended_;
  }

  fs::path data() const { return scratch_ / "data"; }
  std::string program_log() const { return "program's output:\n" + testing::read_file(scratch_ / "program.log"); }

  std::vector<nlohmann::json> page_probes() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(data() / "dashboard-probe.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions: a malformed line, such as one still being written, gives a
      // non-object and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  std::optional<nlohmann::json> bridge(const std::string& method, const std::string& path) {
    return testing::relayed_bridge_answer(dashboard_port_, method, path);
  }

  std::optional<std::string> update_status() {
    auto state = bridge("GET", "/update");
    // None when the relay fails or the answer has no "status".
    if (!state || !state->contains("status")) return std::nullopt;
    return state->at("status").get<std::string>();
  }

  long checks_served() const {
    const auto requests = host_->requests();
    // Counts the manifest fetches: requests whose path starts with /drops/latest.json, query
    // strings included.
    return std::count_if(requests.begin(), requests.end(),
                         [](const std::string& r) { return r.rfind("/drops/latest.json", 0) == 0; });
  }

  testing::XvfbDisplay display_;
  std::optional<testing::X11Probe> x_;
  testing::ScratchDir scratch_;
  std::unique_ptr<testing::HttpsHost> host_;
  std::optional<tools::ReleaseSigningKey> key_;
  std::uint16_t dashboard_port_ = 0;
  fs::path root_;
  std::optional<platform::Child> tray_;
  std::optional<platform::Child> app_;
  std::optional<platform::ExitStatus> ended_;
};

TEST_F(LongRunTest, LivesThroughSplashDashboardUpdateCheckAndDismissThenExitsFromTheTray) {
  // Published before the start, so the automatic check already finds 0.1.4.
  publish_newer_version();
  const fs::path gate = scratch_ / "stack-gate";
  // kLife is measured from here, before the launch.
  const auto started = Clock::now();
  start(gate);

  // The splash page, its checklist rows drawn (pending #12171f, starting #1a222d).
  unsigned long window = 0;
  // The lambda stores the window it found, for the waits below.
  ASSERT_TRUE(testing::wait_until([&] { return (window = x_->find_window(kTitle, "vornell-tray")) != 0; }, 90s))
      << program_log();
  std::optional<testing::Rect> frame;
  ASSERT_TRUE(testing::wait_until([&] { return x_->is_viewable(window) && (frame = x_->geometry(window)); }, 30s));
  EXPECT_TRUE(testing::wait_until([&] {
    const auto pixels = x_->pixels(*frame);
    return std::any_of(pixels.begin(), pixels.end(), [](unsigned rgb) { return rgb == 0x12171f || rgb == 0x1a222d; });
  }, 60s)) << program_log();
  // While the gate file is missing, the stack waits and no dashboard page has reported yet.
  EXPECT_TRUE(page_probes().empty());
  // Creating the gate file lets the stack go on.
  testing::write_file(gate, "");

  // The dashboard, with the page script's updater.
  ASSERT_TRUE(testing::wait_until([&] { return !page_probes().empty(); }, 90s)) << program_log();
  // "object" is what the probe recorded for the page script's updater.
  EXPECT_EQ(page_probes().at(0).value("updater", ""), "object");

  // The automatic check finds the newer version; a check asked for through the
  // bridge fetches the manifest again and finds it too.
  ASSERT_TRUE(testing::wait_until([&] { return update_status() == "available"; }, 90s))
      << "last status: " << update_status().value_or("(no answer)") << "\n" << program_log();
  // Snapshot taken before the request, so the wait below sees only a fetch made after it.
  const long served = checks_served();
  const auto checking = bridge("POST", "/update/check");
  ASSERT_TRUE(checking.has_value()) << program_log();
  EXPECT_TRUE(testing::wait_until([&] { return checks_served() > served; }, 60s));
  EXPECT_TRUE(testing::wait_until([&] { return update_status() == "available"; }, 60s));

  const auto dismissed = bridge("POST", "/update/dismiss");
  ASSERT_TRUE(dismissed.has_value()) << program_log();
  EXPECT_TRUE(dismissed->contains("status"));

  // Half a minute of life in all, the program answering throughout.
  ASSERT_TRUE(testing::wait_until([&] { return !running() || Clock::now() - started >= kLife; }, kLife + 60s));
  ASSERT_TRUE(running()) << "ended with " << ended_->text() << "\n" << program_log();
  // The dismiss does not change the status reported afterwards.
  EXPECT_EQ(update_status(), "available") << program_log();

  // "Exit Vornell", the tray menu's last entry.
  std::optional<testing::Rect> icon;
  ASSERT_TRUE(testing::wait_until([&] { return (icon = x_->embedded_icon("vornell-tray")).has_value(); }, 30s));
  // Right button (3) on the icon's centre opens the tray menu.
  const std::string open_menu = "xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
                                std::to_string(icon->y + icon->height / 2) + " click 3";
  ASSERT_EQ(std::system(open_menu.c_str()), 0);
  std::optional<testing::Rect> menu;
  ASSERT_TRUE(testing::wait_until([&] { return (menu = x_->popup("Vornell")).has_value(); }, 30s));
  // 40 px in from the left and 14 px above the bottom edge; a menu at y 100 and 80 tall gets its
  // click at y 166.
  const std::string choose_exit = "xdotool mousemove " + std::to_string(menu->x + 40) + " " +
                                  std::to_string(menu->y + menu->height - 14) + " click 1";
  ASSERT_EQ(std::system(choose_exit.c_str()), 0);

  ASSERT_TRUE(testing::wait_until([&] { return !running(); }, 60s)) << program_log();
  // Leaving through the tray must give a clean exit code of 0.
  EXPECT_EQ(ended_->text(), "exit code: 0") << program_log();
  EXPECT_TRUE(testing::wait_until([&] { return processes_mentioning(root_.string()).empty(); }, 30s))
      << "the stack outlived the program";
  // A sanitizer build reports into the program's output, also when it recovers.
  const std::string log = program_log();
  // Sanitizers print these markers even when they recover and let the program go on, so the log is
  // searched for them.
  EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
  EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
  EXPECT_EQ(log.find("WARNING: ThreadSanitizer"), std::string::npos) << log;
}

}  // namespace
}  // namespace vornell
