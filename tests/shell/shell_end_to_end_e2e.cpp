// The real program (a test build differing only in its dashboard port) on
// an X display of its own with a tray host, against the demo stack: the
// splash page, the move to the dashboard, the page script there, the tray,
// closing, exiting and a second start.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "activation_token.h"
#include "free_port.h"
#include "local_user.h"
#include "process_list.h"
#include "status_notifier_host.h"
#include "spawn_process.h"
#include "shell_test_support.h"
#include "wayland_display.h"
#include "x11_probe.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Rect;
using testing::free_port;
using testing::ScratchDir;
using testing::wait_exit;
using testing::wait_until;
using testing::X11Probe;

constexpr const char* kTitle = "Vornell v0.1.3";
// The selected row of a menu in GTK's default theme (Adwaita).
constexpr unsigned kMenuSelection = 0x3584e4;

// An empty value in env removes that variable.
int spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
          const fs::path& output) {
  testing::SpawnOptions options;
  options.env = env;
  options.output = output;
  return testing::spawn_process(argv, options);
}

bool alive(int pid) { return kill(pid, 0) == 0; }

// Gone, or a zombie that its new parent has yet to reap.
bool ended(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// Whether a thread of process pid has this name, as the kernel keeps it (15 bytes).
bool has_thread_named(int pid, std::string name) {
  name.resize(std::min<std::size_t>(name.size(), 15));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    // A thread may end between the listing and the read: its name then reads as nothing.
    std::FILE* f = std::fopen((task.path() / "comm").c_str(), "r");
    if (!f) continue;
    char comm[32] = {};
    const bool read = std::fgets(comm, sizeof comm, f) != nullptr;
    std::fclose(f);
    if (read && comm == name + "\n") return true;
  }
  return false;
}

// Connects to 127.0.0.1:port, sends bytes and closes.
void send_to_loopback_port(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

void click(int x, int y, int button) {
  const std::string command = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click " +
                              std::to_string(button);
  ASSERT_EQ(std::system(command.c_str()), 0);
}

class ShellEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok());
    if (xembed_tray_) start_xembed_tray();
    // A side-by-side layout: the program, runtime/bin/python3, and app/ with
    // the demo stack and dashboard behind the test's own wrappers.
    root_ = dir_.path() / "install";
    fs::create_directories(root_ / "runtime" / "bin");
    fs::create_directories(root_ / "app");
    fs::create_symlink(VORNELL_TEST_PYTHON, root_ / "runtime" / "bin" / "python3");
    fs::copy_file(VORNELL_SHELL_TEST_APP, root_ / "vornell-app");
    fs::copy_file(VORNELL_DEMO_STACK "/stack.py", root_ / "app" / "demo_stack.py");
    fs::copy_file(VORNELL_DEMO_STACK "/nav_web.py", root_ / "app" / "demo_nav_web.py");
    fs::copy_file(VORNELL_SHELL_FIXTURES "/stack.py", root_ / "app" / "stack.py");
    fs::copy_file(VORNELL_SHELL_FIXTURES "/nav_web.py", root_ / "app" / "nav_web.py");
    data_ = dir_.path() / "data";
    port_ = free_port();
    fs::create_directories(VORNELL_TEST_ARTEFACTS);
  }

  // trayer: an XEmbed system tray at the top right.
  void start_xembed_tray() {
    tray_pid_ = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "48",
                       "--heighttype", "pixel", "--height", "40", "--SetDockType", "false", "--SetPartialStrut",
                       "false"},
                      {}, dir_.path() / "trayer.log");
    // The program meets a tray that is already there, as on a desktop.
    ASSERT_TRUE(wait_until([&] { return x_.has_system_tray(); }, 30s));
  }

  void TearDown() override {
    if (app_pid_ > 0 && alive(app_pid_)) {
      kill(app_pid_, SIGKILL);
      wait_exit(app_pid_, 10s);
    }
    // Sanitizer builds of the program report into its log.
    const std::string log = app_log();
    EXPECT_EQ(log.find("WARNING: ThreadSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
    // Nor does GTK or GLib complain about how we use them.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("-CRITICAL **") == std::string::npos) continue;
      const bool tolerated = std::any_of(tolerated_criticals_.begin(), tolerated_criticals_.end(),
                                         [&](const std::string& t) { return line.find(t) != std::string::npos; });
      EXPECT_TRUE(tolerated) << line << "\n" << log;
    }
    testing::end_processes_mentioning(dir_.path().string());
    // Each run's job, however it ended, leaves no cgroup folder behind.
    for (const auto& folder : job_cgroups(log)) {
      EXPECT_TRUE(wait_until([&] { return !fs::exists(folder); }, 30s)) << folder;
    }
    for (const int pid : {tray_pid_, wm_pid_}) {
      if (pid <= 0) continue;
      kill(pid, SIGTERM);
      wait_exit(pid, 10s);
    }
  }

  // A window manager on the test's display, as every desktop has one.
  void start_window_manager() {
    wm_pid_ = spawn({"openbox", "--sm-disable"}, {}, dir_.path() / "openbox.log");
    ASSERT_TRUE(wait_until([&] { return x_.has_window_manager(); }, 30s));
  }

  // The UI token the running dashboard was given, read from its environment.
  std::string dashboard_token() const {
    for (const int pid : testing::processes_mentioning((root_ / "app" / "nav_web.py").string())) {
      const std::string environ = testing::read_file("/proc/" + std::to_string(pid) + "/environ");
      const std::string key = std::string("VORNELL_UI_TOKEN=");
      for (std::size_t at = 0; at < environ.size(); at = environ.find('\0', at) + 1) {
        if (environ.compare(at, key.size(), key) == 0) return environ.substr(at + key.size(), 32);
        if (environ.find('\0', at) == std::string::npos) break;
      }
    }
    return {};
  }

  // env comes last, so it may override the defaults.
  int start(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {"VORNELL_DATA_DIR", data_.string()},
        {"VORNELL_SHELL_TEST_DASHBOARD_PORT", std::to_string(port_)},
        {"NO_AT_BRIDGE", "1"},
    };
    all.insert(all.end(), env.begin(), env.end());
    return spawn({(root_ / "vornell-app").string()}, all, dir_.path() / "app.log");
  }

  // The environment that puts a stand-in `xdg-open` first on the search
  // path; it records its arguments, one a line after their count, in opened.
  std::vector<std::pair<std::string, std::string>> recording_opener(const fs::path& opened) const {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$VORNELL_TEST_OPENED.tmp\"\n"
                                       "mv \"$VORNELL_TEST_OPENED.tmp\" \"$VORNELL_TEST_OPENED\"\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    return {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"VORNELL_TEST_OPENED", opened.string()}};
  }

  void start_main(std::vector<std::pair<std::string, std::string>> env = {}) {
    app_pid_ = start(std::move(env));
    ASSERT_TRUE(wait_until([&] { return (window_ = x_.find_window(kTitle, "vornell-tray")) != 0; }, 60s))
        << app_log();
    ASSERT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
  }

  std::vector<json> probes(const std::string& kind) const {
    std::vector<json> out;
    std::ifstream in(data_ / "shell-probe.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("kind", "") == kind) out.push_back(j);
    }
    return out;
  }

  bool on_dashboard() const {
    return wait_until([&] { return !probes("page").empty(); }, 60s);
  }

  // The cgroup folders the program's runs announced in the log.
  static std::vector<fs::path> job_cgroups(const std::string& log) {
    static const std::string kMark = "Vornell job: cgroup ";
    std::vector<fs::path> folders;
    for (auto at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at + 1)) {
      const auto begin = at + kMark.size();
      folders.emplace_back(log.substr(begin, log.find('\n', begin) - begin));
    }
    return folders;
  }

  std::string app_log() const {
    return testing::read_file(dir_.path() / "app.log");
  }

  Rect tray_icon() {
    std::optional<Rect> icon;
    EXPECT_TRUE(wait_until([&] { return (icon = x_.embedded_icon("vornell-tray")).has_value(); }, 30s));
    return icon.value_or(Rect{});
  }

  void screenshot(const std::string& name) {
    const std::string command = "import -window root '" + std::string(VORNELL_TEST_ARTEFACTS) + "/" + name + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Opens the tray menu with a right click and picks the entry at index
  // (0 for the first) by moving down to it with the keyboard, as a user may.
  void choose_from_tray_menu(int index) {
    const Rect icon = tray_icon();
    click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
    std::optional<Rect> menu;
    ASSERT_TRUE(wait_until([&] { return (menu = x_.popup("Vornell")).has_value(); }, 30s));
    // GTK maps the menu before it takes the keyboard, and keys sent in between
    // are lost. Home selects the first entry however often it arrives, so it
    // goes again until the menu shows a selection (a row in the theme's
    // selection colour); the keys after that all count.
    const auto selected = [&] { return x_.count_colour(*menu, kMenuSelection) > menu->width * 8; };
    ASSERT_TRUE(wait_until([&] {
      if (std::system("xdotool key Home") != 0) return false;
      return wait_until(selected, 1s);
    }, 60s));
    std::string keys = "xdotool key";
    for (int i = 0; i < index; ++i) keys += " Down";
    keys += " Return";
    ASSERT_EQ(std::system(keys.c_str()), 0);
  }

  json settings_file() const {
    std::ifstream in(data_ / "settings.json");
    return json::parse(in, nullptr, false);
  }

  int stack_services_pid() const {
    int pid = 0;
    std::ifstream(data_ / "stack-services.pid") >> pid;
    return pid;
  }

  // False: the display has no XEmbed system tray.
  bool xembed_tray_ = true;
  // GTK complaints that come from the display, not from us.
  std::vector<std::string> tolerated_criticals_;
  ScratchDir dir_;
  X11Probe x_;
  fs::path root_;
  fs::path data_;
  int port_ = 0;
  int tray_pid_ = -1;
  int wm_pid_ = -1;
  int app_pid_ = -1;
  unsigned long window_ = 0;
};

TEST_F(ShellEndToEnd, OpensOnTheSplashChecklistThenShowsTheDashboardWithThePageScript) {
  // The stack starts only once the rows are counted, however slowly the
  // splash page comes up on a busy machine.
  const fs::path gate = dir_.path() / "stack-gate";
  start_main({{"VORNELL_TEST_STACK_GATE", gate.string()}});
  const auto frame = x_.geometry(window_);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->width, 1160);
  EXPECT_EQ(frame->height, 740);

  // Six checklist rows: walk down the card's middle and count the bands of
  // row colour (pending #12171f, starting #1a222d).
  int rows = 0;
  wait_until([&] {
    rows = 0;
    bool in_row = false;
    for (unsigned rgb : x_.pixels({frame->x + frame->width / 2 + 70, frame->y, 1, frame->height})) {
      const bool row = rgb == 0x12171f || rgb == 0x1a222d;
      if (row && !in_row) ++rows;
      in_row = row;
    }
    return rows == 6;
  }, 60s);
  screenshot("shell-e2e-splash.png");
  EXPECT_EQ(rows, 6);
  EXPECT_TRUE(probes("page").empty());  // still on the splash page
  testing::write_file(gate, "");

  ASSERT_TRUE(on_dashboard()) << app_log();
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  json page = probes("page").at(0);
  EXPECT_EQ(page["origin"], origin);
  EXPECT_EQ(page["href"], origin + "/");
  EXPECT_EQ(page["history"], 1);  // the splash page was replaced, not kept
  EXPECT_EQ(page["updater"], "object");
  EXPECT_EQ(page["pywebview"], "object");
  EXPECT_EQ(page["host"], "object");
  EXPECT_EQ(page["state"], (json{{"status", "idle"}, {"token_matches", true}}));
  ASSERT_EQ(probes("update").size(), 1u);
  EXPECT_EQ(probes("update")[0], (json{{"kind", "update"}, {"token_matches", true}, {"token_well_formed", true}}));
  // The test dashboard is an unstyled page: mostly white once it is drawn.
  EXPECT_TRUE(wait_until([&] { return x_.count_colour(*frame, 0xffffff) > frame->width * frame->height / 2; }, 30s));
  screenshot("shell-e2e-dashboard.png");
}

TEST_F(ShellEndToEnd, ALeftClickOnTheTrayIconTogglesTheWindowAndASecondStartShowsIt) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  const Rect icon = tray_icon();
  const int cx = icon.x + icon.width / 2, cy = icon.y + icon.height / 2;

  // The press alone does nothing; the release toggles. The answer to a ping
  // sent after the press shows that the program has handled the press.
  ASSERT_EQ(std::system(("xdotool mousemove " + std::to_string(cx) + " " + std::to_string(cy) + " mousedown 1").c_str()), 0);
  ASSERT_TRUE(x_.answers_ping(window_, 30s));
  EXPECT_TRUE(x_.is_viewable(window_));
  ASSERT_EQ(std::system("xdotool mouseup 1"), 0);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  click(cx, cy, 1);
  EXPECT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
  click(cx, cy, 1);
  ASSERT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  // A left click opens no menu.
  EXPECT_FALSE(x_.popup("Vornell"));

  const int second = start({{"VORNELL_TEST_ARGUMENT", "ignored"}});
  EXPECT_EQ(wait_exit(second, 60s), 0);
  EXPECT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
  EXPECT_TRUE(alive(app_pid_));
  EXPECT_EQ(x_.find_window(kTitle, "vornell-tray"), window_);
}

TEST_F(ShellEndToEnd, TheWindowSharesItsGroupLeadersClassHasAMinimumSizeAndStartsWithoutCriticals) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  tray_icon();  // embedded by the tray host, named "vornell-tray": when GTK used to complain
  const std::string window_class = x_.wm_class(window_);
  EXPECT_FALSE(window_class.empty());
  const unsigned long leader = x_.group_leader(window_);
  ASSERT_NE(leader, 0u);
  EXPECT_EQ(x_.wm_class(leader), window_class);
  const auto min = x_.min_size(window_);
  ASSERT_TRUE(min);
  // The splash card (410 px wide with 16 px either side, six rows) fits.
  EXPECT_GE(min->first, 442);
  EXPECT_GE(min->second, 450);
  EXPECT_LE(min->first, 1160);
  EXPECT_LE(min->second, 740);
  EXPECT_EQ(app_log().find("-CRITICAL"), std::string::npos) << app_log();
}

TEST_F(ShellEndToEnd, UnderAWindowManagerTheWindowComesBackWhereItWasAfterCloseToTrayAndASecondStart) {
  start_window_manager();
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_EQ(std::system(("xdotool windowmove " + std::to_string(window_) + " 321 187").c_str()), 0);
  std::optional<Rect> moved;
  ASSERT_TRUE(wait_until([&] {
    moved = x_.geometry(window_);
    return moved && moved->x >= 321 && moved->y >= 187;
  }, 30s));

  x_.request_close(window_);
  ASSERT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  const int second = start();
  EXPECT_EQ(wait_exit(second, 60s), 0);
  ASSERT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
  std::optional<Rect> shown;
  EXPECT_TRUE(wait_until([&] {
    shown = x_.geometry(window_);
    return shown && shown->x == moved->x && shown->y == moved->y;
  }, 30s)) << "left at " << moved->x << "," << moved->y << ", shown at " << shown->x << "," << shown->y << "\n"
                << app_log();
}

TEST_F(ShellEndToEnd, WebsiteDataLastsFromStartToStartAndNeverHoldsTheUiToken) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  EXPECT_EQ(probes("page").at(0)["kept"], (json{{"local", 0}, {"cookie", 0}, {"indexed", 0}}));
  std::vector<std::string> tokens = {dashboard_token()};
  ASSERT_EQ(kill(app_pid_, SIGTERM), 0);
  ASSERT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();

  start_main();
  ASSERT_TRUE(wait_until([&] { return probes("page").size() == 2; }, 60s)) << app_log();
  EXPECT_EQ(probes("page").at(1)["kept"], (json{{"local", 1}, {"cookie", 1}, {"indexed", 1}}));
  tokens.push_back(dashboard_token());
  ASSERT_EQ(kill(app_pid_, SIGTERM), 0);
  ASSERT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();

  EXPECT_TRUE(fs::is_directory(data_ / "webview"));
  for (const auto& token : tokens) {
    ASSERT_EQ(token.size(), 32u);
    for (const auto& entry : fs::recursive_directory_iterator(data_)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(testing::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }
  }
}

// The pages' cookies and stored values are the user's alone: another local
// user reads nothing of the data folder, also where an earlier version left
// it and its website data open to everyone.
TEST_F(ShellEndToEnd, AnotherLocalUserReadsNothingOfTheWebsiteData) {
  testing::LocalUser other;
  if (!other.ok()) GTEST_SKIP() << "needs root to make a second local user";
  const fs::path earlier = data_ / "webview" / "localstorage";
  fs::create_directories(earlier);
  testing::write_file(earlier / "earlier.localstorage", "stored by an earlier version");
  testing::write_file(data_ / "webview" / "earlier-cookies.sqlite", "kept by an earlier version");
  for (const fs::path& folder : {dir_.path(), data_, data_ / "webview", earlier}) fs::permissions(folder, fs::perms(0755));
  for (const fs::path& file : {earlier / "earlier.localstorage", data_ / "webview" / "earlier-cookies.sqlite"}) {
    fs::permissions(file, fs::perms(0644));
  }
  if (!testing::others_may_enter(data_)) GTEST_SKIP() << "other users cannot reach " << data_;
  ASSERT_TRUE(other.can_read(earlier / "earlier.localstorage"));

  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_EQ(kill(app_pid_, SIGTERM), 0);
  ASSERT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();

  ASSERT_TRUE(fs::is_regular_file(data_ / "webview" / "cookies.sqlite"));
  std::vector<fs::path> everything = {data_};
  for (const auto& entry : fs::recursive_directory_iterator(data_)) everything.push_back(entry.path());
  for (const fs::path& path : everything) EXPECT_FALSE(other.can_read(path)) << path;
  // What the earlier version left is closed too, should a folder above it open again.
  for (const fs::path& folder : {data_, data_ / "webview", earlier}) {
    EXPECT_EQ(fs::symlink_status(folder).permissions(), fs::perms(0700)) << folder;
  }
  for (const fs::path& file : {earlier / "earlier.localstorage", data_ / "webview" / "earlier-cookies.sqlite"}) {
    EXPECT_EQ(fs::symlink_status(file).permissions(), fs::perms(0600)) << file;
  }
}

// A start from a launcher carries a launch id; the desktop raises the window
// only for the id of a start the user made, so it must reach the window.
TEST_F(ShellEndToEnd, ASecondStartHandsItsLaunchIdToTheWindow) {
  start_main();
  const std::string id = "vornell-second-start-" + std::to_string(getpid()) + "_TIME4242";
  const int second = start({{"DESKTOP_STARTUP_ID", id}});
  EXPECT_EQ(wait_exit(second, 60s), 0);
  EXPECT_TRUE(wait_until([&] { return x_.text_property(window_, "_NET_STARTUP_ID") == id; }, 30s))
      << x_.text_property(window_, "_NET_STARTUP_ID");
  EXPECT_TRUE(x_.is_viewable(window_));
}

TEST_F(ShellEndToEnd, AStartWithAnotherDataFolderIsAnInstanceOfItsOwn) {
  start_main();
  const fs::path other = dir_.path() / "other-data";
  const int second = start({{"VORNELL_DATA_DIR", other.string()}});
  // An instance of its own writes its own settings and runs its own setup,
  // which starts the updater bridge's thread; a hand-over does neither and ends.
  EXPECT_TRUE(wait_until([&] { return fs::exists(other / "settings.json"); }, 60s)) << app_log();
  EXPECT_TRUE(wait_until([&] { return has_thread_named(second, "vornell-updater-bridge"); }, 60s)) << app_log();
  EXPECT_TRUE(alive(second));
  kill(second, SIGKILL);
  wait_exit(second, 10s);
}

TEST_F(ShellEndToEnd, CloseHidesToTheTrayAndExitVornellEndsTheProgramAndTheStack) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  const int services = stack_services_pid();
  ASSERT_GT(services, 0);
  ASSERT_TRUE(alive(services));

  x_.request_close(window_);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  // Still answering after it has handled the close: it hid, and stays.
  EXPECT_TRUE(x_.answers_ping(window_, 30s));
  EXPECT_TRUE(alive(app_pid_));

  const Rect icon = tray_icon();
  click(icon.x + icon.width / 2, icon.y + icon.height / 2, 3);
  std::optional<Rect> menu;
  ASSERT_TRUE(wait_until([&] { return (menu = x_.popup("Vornell")).has_value(); }, 30s));
  screenshot("shell-e2e-tray-menu.png");
  // "Exit Vornell" is the last entry.
  click(menu->x + 40, menu->y + menu->height - 14, 1);

  EXPECT_EQ(wait_exit(app_pid_, 60s), 0);
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));  // removed by the services on "stack.py stop"
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

// `pkill -9 vornell` ends the program and its job's watchdog at once, and
// the stack runs on; the next start ends it instead of failing on its port.
TEST_F(ShellEndToEnd, AStackLeftByAProgramKilledWithItsWatchdogIsEndedByTheNextStart) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  const int services = stack_services_pid();
  ASSERT_GT(services, 0);
  const auto watchdogs = testing::job_watchdogs_of(app_pid_);
  ASSERT_EQ(watchdogs.size(), 1u);
  // Stopped first, so that it cannot replace the watchdog before it dies.
  kill(app_pid_, SIGSTOP);
  for (const int pid : watchdogs) kill(pid, SIGKILL);
  kill(app_pid_, SIGKILL);
  wait_exit(app_pid_, 10s);
  ASSERT_TRUE(wait_until([&] { return x_.find_window(kTitle, "vornell-tray") == 0; }, 30s));
  ASSERT_FALSE(ended(services)) << "nothing was left running";
  const std::size_t pages = probes("page").size();

  start_main();
  EXPECT_TRUE(wait_until([&] { return probes("page").size() > pages; }, 60s)) << app_log();
  EXPECT_TRUE(wait_until([&] { return ended(services); }, 30s)) << "the old stack still runs";
}

// A start killed with its watchdog before its stack ran (`pkill -9` during
// start-up) leaves its empty cgroup; one that never reaches its boot thread
// never ended the others either, so they piled up. The next start removes
// them once it holds the data folder, before it even opens the display; a
// leftover cgroup that still holds a process is ended later, by its boot
// thread, as before.
TEST_F(ShellEndToEnd, EmptyCgroupsOfStartsKilledEarlyGoOnceTheNextStartHoldsTheDataFolder) {
  // A display of the program's own that does not answer yet: the program
  // waits there, before its window and its boot thread.
  testing::XvfbDisplay display("1280x800x24", false);
  ASSERT_TRUE(display.ok());
  kill(display.pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{display.pid()};

  app_pid_ = start({{"DISPLAY", display.name()}});
  std::vector<fs::path> announced;
  ASSERT_TRUE(wait_until([&] { return !(announced = job_cgroups(app_log())).empty(); }, 60s)) << app_log();
  const fs::path first = announced.front();
  const std::string name = first.filename().string();
  const std::string prefix = "vornell-job-";
  // vornell-job-<owner>-<pid>-<random>
  const std::string owner = name.substr(prefix.size(), name.find('-', prefix.size()) - prefix.size());
  ASSERT_EQ(owner.size(), 16u) << name;
  // The watchdog names itself once it runs, which a busy machine may delay.
  std::set<int> watchdogs;
  ASSERT_TRUE(wait_until([&] { return (watchdogs = testing::job_watchdogs_of(app_pid_)).size() == 1; }, 60s))
      << watchdogs.size() << " watchdogs";
  kill(app_pid_, SIGSTOP);
  for (const int pid : watchdogs) kill(pid, SIGKILL);
  kill(app_pid_, SIGKILL);
  wait_exit(app_pid_, 10s);
  ASSERT_TRUE(fs::exists(first)) << "the killed start left no cgroup";

  // More of the same, and one that still holds a process of the stack.
  std::vector<fs::path> empty{first};
  for (int i = 0; i < 3; ++i) {
    empty.push_back(first.parent_path() / (prefix + owner + "-1-left" + std::to_string(i)));
    ASSERT_EQ(mkdir(empty.back().c_str(), 0755), 0) << strerror(errno);
  }
  const fs::path held = first.parent_path() / (prefix + owner + "-1-held");
  ASSERT_EQ(mkdir(held.c_str(), 0755), 0) << strerror(errno);
  const int left_running = spawn({"sleep", "600"}, {}, dir_.path() / "left.log");
  std::ofstream(held / "cgroup.procs") << left_running << std::flush;

  app_pid_ = start({{"DISPLAY", display.name()}});
  EXPECT_TRUE(wait_until([&] {
    return std::none_of(empty.begin(), empty.end(), [](const fs::path& folder) { return fs::exists(folder); });
  }, 60s)) << "empty cgroups left while the start waits for its display\n" << app_log();
  EXPECT_FALSE(ended(left_running)) << "ended before the start's boot thread ran";

  kill(display.pid(), SIGCONT);
  EXPECT_TRUE(wait_until([&] { return ended(left_running) && !fs::exists(held); }, 60s)) << app_log();
  kill(app_pid_, SIGTERM);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  if (!ended(left_running)) kill(left_running, SIGKILL);
  waitpid(left_running, nullptr, 0);
  rmdir(held.c_str());
}

TEST_F(ShellEndToEnd, CloseWithCloseToTrayOffStopsTheStackAndExits) {
  fs::create_directories(data_);
  std::ofstream(data_ / "settings.json") << "{\n  \"close_to_tray\": false\n}\n";
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_GT(stack_services_pid(), 0);

  x_.request_close(window_);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0);
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

TEST_F(ShellEndToEnd, AFailedStartShowsTheErrorBoxAndStaysOnTheSplashPage) {
  start_main({{"VORNELL_TEST_STACK_FAIL", "1"}});
  const auto frame = x_.geometry(window_);
  ASSERT_TRUE(frame);
  // The error box's background and the failed row's red box appear.
  EXPECT_TRUE(wait_until([&] { return x_.count_colour(*frame, 0x241316) > 500; }, 90s));
  EXPECT_TRUE(wait_until([&] { return x_.count_colour(*frame, 0xff6b6b) > 50; }, 30s));
  screenshot("shell-e2e-failed-start.png");
  // The page shows the failure only from a reply that ends its polling, so
  // it can no longer move to the dashboard; the program runs on.
  EXPECT_TRUE(probes("page").empty());
  EXPECT_TRUE(x_.answers_ping(window_, 30s));
  EXPECT_TRUE(alive(app_pid_));
}

TEST_F(ShellEndToEnd, TheCheckItemsSaveTheirSettingAndTheNextCloseFollowsIt) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_EQ(settings_file().value("close_to_tray", false), true);

  choose_from_tray_menu(2);  // "Persist Logs (on next start)"
  EXPECT_TRUE(wait_until([&] { return settings_file().value("persist_logs", false); }, 30s));
  choose_from_tray_menu(1);  // "Close to Tray"
  EXPECT_TRUE(wait_until([&] { return !settings_file().value("close_to_tray", true); }, 30s));
  const json saved = settings_file();
  EXPECT_EQ(saved["close_to_tray"], false);
  EXPECT_EQ(saved["persist_logs"], true);
  EXPECT_EQ(saved["last_seen_version"], "0.1.3");

  // Unchecked: a close request now ends the program.
  x_.request_close(window_);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0);
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));
}

TEST_F(ShellEndToEnd, OpenDataFolderHandsTheFolderToTheDesktopOpener) {
  const fs::path opened = dir_.path() / "opened.txt";
  start_main(recording_opener(opened));
  ASSERT_TRUE(on_dashboard()) << app_log();

  choose_from_tray_menu(3);  // "Open Data Folder"
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 30s));
  const std::string text = testing::read_file(opened);
  EXPECT_EQ(text, "1\n" + data_.string() + "\n");
  EXPECT_TRUE(alive(app_pid_));
}

TEST_F(ShellEndToEnd, WithoutADisplayTheProgramEndsWithStatus101AndItsMessage) {
  const int pid = start({{"DISPLAY", ""}});
  EXPECT_EQ(wait_exit(pid, 60s), 101);
  const std::string log = app_log();
  const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
  EXPECT_EQ(last, "error running Vornell launcher: failed to open the display\n") << log;
}

// A session logout sends SIGTERM (SIGHUP for a terminal, SIGINT for ^C):
// each takes the same road as "Exit Vornell".
class ShellQuitSignal : public ShellEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ShellQuitSignal, StopsTheStackAndExitsWithStatus0) {
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_GT(stack_services_pid(), 0);

  ASSERT_EQ(kill(app_pid_, GetParam()), 0);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));  // removed by the services on "stack.py stop"
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Signals, ShellQuitSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

// The same signals during start-up, from the program's first moments on.
enum class StartPoint {
  before_the_loop,  // the job is made; no window or loop yet
  stack_starting,   // "stack.py start" runs, held at its gate
  services_up,      // the stack's services run
};

struct SignalDuringStart {
  StartPoint point;
  int signal;
};

std::string signal_during_start_name(const ::testing::TestParamInfo<SignalDuringStart>& info) {
  static const char* const kPoints[] = {"BeforeTheLoop", "StackStarting", "ServicesUp"};
  return std::string(kPoints[static_cast<int>(info.param.point)]) + sigabbrev_np(info.param.signal);
}

class ShellSignalDuringStart : public ShellEndToEnd, public ::testing::WithParamInterface<SignalDuringStart> {};

TEST_P(ShellSignalDuringStart, EndsInOrderWithStatus0) {
  const fs::path gate = dir_.path() / "stack-gate";
  app_pid_ = start({{"VORNELL_TEST_STACK_GATE", gate.string()}});
  switch (GetParam().point) {
    case StartPoint::before_the_loop:
      ASSERT_TRUE(wait_until([&] { return app_log().find("Vornell job: ") != std::string::npos; }, 60s));
      break;
    case StartPoint::stack_starting: {
      const std::string stack_start = (root_ / "app" / "stack.py").string() + std::string("\0start", 6);
      ASSERT_TRUE(wait_until([&] { return !testing::processes_mentioning(stack_start).empty(); }, 60s)) << app_log();
      break;
    }
    case StartPoint::services_up:
      testing::write_file(gate, "");
      ASSERT_TRUE(wait_until([&] { return stack_services_pid() > 0; }, 60s)) << app_log();
      break;
  }
  ASSERT_EQ(kill(app_pid_, GetParam().signal), 0);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  // Never written, or removed by the services on "stack.py stop".
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(
    Points, ShellSignalDuringStart,
    ::testing::Values(SignalDuringStart{StartPoint::before_the_loop, SIGTERM},
                      SignalDuringStart{StartPoint::before_the_loop, SIGINT},
                      SignalDuringStart{StartPoint::before_the_loop, SIGHUP},
                      SignalDuringStart{StartPoint::stack_starting, SIGTERM},
                      SignalDuringStart{StartPoint::services_up, SIGHUP}),
    signal_during_start_name);

// The display server goes away under the running program (it crashed, or
// the session ended): the same road as "Exit Vornell".
class ShellLostDisplay : public ShellEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(ShellLostDisplay, StopsTheStackAndExitsWithStatus0) {
  // A display of the program's own, so that ending it leaves the test's.
  testing::XvfbDisplay display("1280x800x24", false);
  ASSERT_TRUE(display.ok());
  app_pid_ = start({{"DISPLAY", display.name()}});
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_GT(stack_services_pid(), 0);

  display.end_server(GetParam());
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));  // removed by the services on "stack.py stop"
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(ServerEnds, ShellLostDisplay, ::testing::Values(SIGKILL, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) { return std::string(sigabbrev_np(info.param)); });

TEST_F(ShellEndToEnd, AnotherProgramOnTheDashboardPortGetsNeitherTheWindowNorTheToken) {
  // Records every byte that anyone sends it; answers nothing.
  const fs::path received = dir_.path() / "foreign-received";
  const fs::path listening = dir_.path() / "foreign-listening";
  const std::string foreign =
      "import socket, sys\n"
      "s = socket.socket()\n"
      "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
      "s.listen(16)\n"
      "open(sys.argv[3], 'w').close()\n"
      "while True:\n"
      "    c, _ = s.accept()\n"
      "    c.settimeout(1.0)\n"
      "    try:\n"
      "        data = c.recv(65536)\n"
      "    except OSError:\n"
      "        data = b''\n"
      "    with open(sys.argv[2], 'ab') as f:\n"
      "        f.write(data)\n"
      "    c.close()\n";
  spawn({VORNELL_TEST_PYTHON, "-c", foreign, std::to_string(port_), received.string(), listening.string()}, {},
        dir_.path() / "foreign.log");
  ASSERT_TRUE(wait_until([&] { return fs::exists(listening); }, 30s));

  start_main();
  const auto frame = x_.geometry(window_);
  ASSERT_TRUE(frame);
  // Our dashboard cannot bind and ends: the splash page shows the error box.
  EXPECT_TRUE(wait_until([&] { return x_.count_colour(*frame, 0x241316) > 500; }, 60s)) << app_log();
  EXPECT_TRUE(probes("page").empty());
  // The foreign program takes one connection after another: once it has
  // recorded ours, it has recorded whatever the program sent it before.
  const std::string mark = "sent by the test last";
  send_to_loopback_port(port_, mark);
  EXPECT_TRUE(wait_until([&] { return testing::read_file(received).ends_with(mark); }, 30s));
  EXPECT_EQ(testing::read_file(received), mark);
  EXPECT_TRUE(x_.answers_ping(window_, 30s));
  EXPECT_TRUE(alive(app_pid_));
}

// The middle of the pixels of exactly this colour inside rect, if any.
std::optional<std::pair<int, int>> colour_centre(const X11Probe& x, const Rect& rect, unsigned rgb) {
  const auto pixels = x.pixels(rect);
  long sx = 0, sy = 0, n = 0;
  for (int y = 0; y < rect.height && !pixels.empty(); ++y) {
    for (int px = 0; px < rect.width; ++px) {
      if (pixels[static_cast<std::size_t>(y) * rect.width + px] != rgb) continue;
      sx += px;
      sy += y;
      ++n;
    }
  }
  if (n < 200) return std::nullopt;
  return std::pair{rect.x + static_cast<int>(sx / n), rect.y + static_cast<int>(sy / n)};
}

// WCAG's contrast ratio of two 0xRRGGBB colours.
double contrast(std::uint32_t a, std::uint32_t b) {
  auto luminance = [](std::uint32_t rgb) {
    auto channel = [](std::uint32_t value) {
      const double c = value / 255.0;
      return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel((rgb >> 16) & 0xff) + 0.7152 * channel((rgb >> 8) & 0xff) + 0.0722 * channel(rgb & 0xff);
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The dashboard ends while its page, which holds the UI token, is in the
// window and keeps asking for the update state; another local user takes the
// port. The window leaves the dashboard at once for a page of ours, and no
// later try brings it to that user's server.
TEST_F(ShellEndToEnd, ADashboardThatEndsIsLeftAtOnceAndWhoeverTakesItsPortGetsNothing) {
  constexpr unsigned kCard = 0x151b24;       // the dashboard-stopped page's card
  constexpr unsigned kRetry = 0x1a222d;      // its "try again" button
  constexpr unsigned kRefusedBox = 0x241316;  // the box it shows after a refusal
  start_main({{"VORNELL_TEST_DASHBOARD_POLL", "1"}});
  ASSERT_TRUE(on_dashboard()) << app_log();
  ASSERT_TRUE(wait_until([&] { return probes("update").size() >= 3; }, 60s)) << "the page does not poll";
  const auto frame = x_.geometry(window_);
  ASSERT_TRUE(frame);

  const auto dashboard = testing::processes_mentioning((root_ / "app" / "nav_web.py").string());
  ASSERT_FALSE(dashboard.empty());
  for (const int pid : dashboard) kill(pid, SIGKILL);
  ASSERT_TRUE(wait_until([&] { return std::all_of(dashboard.begin(), dashboard.end(), ended); }, 30s));

  // Takes the port and records every connection and request; its own page
  // is magenta, so the window would show it plainly.
  const std::string foreign =
      "import http.server, sys\n"
      "class Handler(http.server.BaseHTTPRequestHandler):\n"
      "    def log_message(self, *args):\n"
      "        pass\n"
      "    def answer(self):\n"
      "        token = 'token' if self.headers.get('X-Vornell-Token') else 'no-token'\n"
      "        print('request', self.command, self.path, token, flush=True)\n"
      "        body = b'<!doctype html><body style=\"background:#ff00ff\">not ours</body>'\n"
      "        self.send_response(200)\n"
      "        self.send_header('Content-Type', 'text/html')\n"
      "        self.send_header('Content-Length', str(len(body)))\n"
      "        self.end_headers()\n"
      "        self.wfile.write(body)\n"
      "    do_GET = do_POST = answer\n"
      "class Server(http.server.ThreadingHTTPServer):\n"
      "    allow_reuse_address = True\n"
      "    def get_request(self):\n"
      "        request = super().get_request()\n"
      "        print('connection', flush=True)\n"
      "        return request\n"
      "server = Server(('127.0.0.1', int(sys.argv[1])), Handler)\n"
      "print('listening', flush=True)\n"
      "server.serve_forever()\n";
  testing::LocalUser user;
  std::vector<std::string> taker_argv = {VORNELL_TEST_PYTHON, "-c", foreign, std::to_string(port_)};
  if (user.ok()) {
    taker_argv = user.command(taker_argv);
  } else {
    std::fprintf(stderr, "no second user could be made; the port's taker runs as the test\n");
  }
  const fs::path foreign_log = dir_.path() / "foreign.log";
  const int taker = spawn(taker_argv, {}, foreign_log);
  const auto foreign_lines = [&] { return testing::read_file(foreign_log); };
  ASSERT_TRUE(wait_until([&] { return foreign_lines().find("listening") != std::string::npos; }, 30s))
      << foreign_lines();

  // Our page in its place: the card on the dark fill, with text that reads.
  ASSERT_TRUE(wait_until([&] { return x_.count_colour(*frame, kCard) > 20000; }, 60s))
      << "the window stayed on the dashboard\n" << foreign_lines();
  long readable = 0;
  EXPECT_TRUE(wait_until([&] {
    const auto pixels = x_.pixels(*frame);
    readable = std::count_if(pixels.begin(), pixels.end(), [&](std::uint32_t p) { return contrast(p, kCard) >= 4.5; });
    return readable > 400;
  }, 30s)) << readable;
  screenshot("shell-e2e-dashboard-stopped.png");

  // The page's own way back: the window asks who serves the port first.
  std::optional<std::pair<int, int>> retry;
  ASSERT_TRUE(wait_until([&] { return (retry = colour_centre(x_, *frame, kRetry)).has_value(); }, 30s));
  click(retry->first, retry->second, 1);
  EXPECT_TRUE(wait_until([&] { return foreign_lines().find("connection") != std::string::npos; }, 60s));
  EXPECT_TRUE(wait_until([&] { return x_.count_colour(*frame, kRefusedBox) > 500; }, 60s)) << app_log();
  screenshot("shell-e2e-dashboard-refused.png");

  EXPECT_EQ(foreign_lines().find("request"), std::string::npos) << foreign_lines();
  EXPECT_EQ(x_.count_colour(*frame, 0xff00ff), 0);
  EXPECT_TRUE(alive(app_pid_));
  kill(taker, SIGKILL);
  wait_exit(taker, 10s);
}

// A link on the dashboard to another origin opens in the desktop's browser;
// the window stays on the dashboard.
TEST_F(ShellEndToEnd, ALinkToAnotherOriginGoesToTheDesktopOpener) {
  const fs::path opened = dir_.path() / "opened.txt";
  testing::PageServer away;
  away.write("page.html", "<!doctype html><body style=\"background:#00ff00\">elsewhere</body>");
  const std::string link = away.url("127.0.0.1", "/page.html");
  auto env = recording_opener(opened);
  env.emplace_back("VORNELL_TEST_DASHBOARD_LINK", link);
  start_main(env);
  ASSERT_TRUE(on_dashboard()) << app_log();
  const auto frame = x_.geometry(window_);
  ASSERT_TRUE(frame);
  // The link covers the page once it is drawn.
  ASSERT_TRUE(wait_until([&] { return x_.count_colour(*frame, 0xff00ff) > frame->width * frame->height / 2; }, 60s));
  click(frame->x + frame->width / 2, frame->y + frame->height / 2, 1);

  ASSERT_TRUE(wait_until([&] { return fs::exists(opened); }, 30s)) << app_log();
  EXPECT_EQ(testing::read_file(opened), "1\n" + link + "\n");
  EXPECT_TRUE(x_.answers_ping(window_, 30s));
  EXPECT_GT(x_.count_colour(*frame, 0xff00ff), frame->width * frame->height / 2);
  EXPECT_EQ(x_.count_colour(*frame, 0x00ff00), 0);
  EXPECT_EQ(probes("page").size(), 1u);
}

TEST_F(ShellEndToEnd, AStartRemovesTheTemporaryFileOfASaveThatACrashCutShort) {
  fs::create_directories(data_);
  // Already seen this version: the start itself saves nothing.
  const std::string settings =
      "{\n  \"close_to_tray\": true,\n  \"persist_logs\": false,\n  \"wow_dir\": null,\n"
      "  \"last_seen_version\": \"0.1.3\"\n}";
  testing::write_file(data_ / "settings.json", settings);
  testing::write_file(data_ / "settings.json.tmp", "{\n  \"close_to_tray\": fal");
  start_main();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data_ / "settings.json.tmp"); }, 30s));
  EXPECT_EQ(testing::read_file(data_ / "settings.json"), settings);
}

// The same program on a headless Wayland compositor of its own, with no X
// display to fall back on: GTK takes Wayland whenever it is offered.
class ShellOnWayland : public ShellEndToEnd {
 protected:
  explicit ShellOnWayland(testing::Compositor compositor = testing::Compositor::weston) : wayland_(compositor) {}

  void SetUp() override {
    ShellEndToEnd::SetUp();
    ASSERT_TRUE(wayland_.ok()) << wayland_.log();
    // A headless compositor has no seat, so no keyboard for GTK and WebKit to ask for.
    tolerated_criticals_ = {"gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed"};
  }

  int start_on_wayland(std::vector<std::pair<std::string, std::string>> env = {}) {
    auto all = wayland_.client_env();
    all.insert(all.end(), env.begin(), env.end());
    return start(all);
  }

  testing::WaylandDisplay wayland_;
};

// The app id the window announces to the compositor, from the program's
// protocol trace; empty when there is none.
std::string announced_app_id(const std::string& log) {
  static const std::string kMark = ".set_app_id(\"";
  const auto at = log.find(kMark);
  if (at == std::string::npos) return {};
  const auto begin = at + kMark.size();
  return log.substr(begin, log.find('"', begin) - begin);
}

std::string desktop_entry_value(const std::string& entry, const std::string& key) {
  const auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const auto begin = at + key.size() + 2;
  return entry.substr(begin, entry.find('\n', begin) - begin);
}

TEST_F(ShellOnWayland, ShowsTheDashboardTakesASecondStartAndEndsInOrderOnSigterm) {
  app_pid_ = start_on_wayland({{"WAYLAND_DEBUG", "client"}});
  ASSERT_TRUE(on_dashboard()) << app_log() << wayland_.log();
  EXPECT_EQ(probes("page").at(0)["href"], "http://127.0.0.1:" + std::to_string(port_) + "/");
  ASSERT_GT(stack_services_pid(), 0);

  // A dock shows the icon of the desktop entry named after the window's app
  // id; on X11 the entry's StartupWMClass is matched with the WM class.
  const std::string app_id = announced_app_id(app_log());
  ASSERT_FALSE(app_id.empty());
  const fs::path entry_file = fs::path(VORNELL_DESKTOP_ENTRY_DIR) / (app_id + ".desktop.in");
  ASSERT_TRUE(fs::exists(entry_file)) << entry_file;
  const std::string entry = testing::read_file(entry_file);
  EXPECT_EQ(desktop_entry_value(entry, "StartupWMClass"), app_id);
  EXPECT_EQ(desktop_entry_value(entry, "Icon"), "vornell");
  EXPECT_EQ(desktop_entry_value(entry, "Type"), "Application");

  const int second = start_on_wayland({{"XDG_ACTIVATION_TOKEN", "vornell-test-token"}});
  EXPECT_EQ(wait_exit(second, 60s), 0) << app_log();
  EXPECT_TRUE(alive(app_pid_));

  ASSERT_EQ(kill(app_pid_, SIGTERM), 0);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));  // removed by the services on "stack.py stop"
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

// A logout or a crash of the desktop shell takes the compositor away: the
// same orderly end as "Exit Vornell".
TEST_F(ShellOnWayland, ALostCompositorStopsTheStackAndExitsWithStatus0) {
  app_pid_ = start_on_wayland();
  ASSERT_TRUE(on_dashboard()) << app_log() << wayland_.log();
  ASSERT_GT(stack_services_pid(), 0);

  wayland_.crash();
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

// sway lets a window come to the front only with an activation token that a
// launcher got from it, and tells which window has the focus.
class ShellOnSway : public ShellOnWayland {
 protected:
  ShellOnSway() : ShellOnWayland(testing::Compositor::sway) {}

  void SetUp() override {
    // Installed by the setup script wherever the suite runs as root.
    if (geteuid() != 0 && !testing::WaylandDisplay::installed(testing::Compositor::sway)) {
      GTEST_SKIP() << "sway is not installed";
    }
    ShellOnWayland::SetUp();
  }

  void TearDown() override {
    testing::end_process(other_window_pid_);
    ShellOnWayland::TearDown();
  }

  // The window titled title in the compositor's tree; null when it has none.
  json window(const std::string& title) const {
    json found;
    const std::function<void(const json&)> visit = [&](const json& node) {
      if (!node.is_object()) return;
      if (node.value("name", json()) == title && node.contains("pid")) found = node;
      for (const char* children : {"nodes", "floating_nodes"}) {
        for (const auto& child : node.value(children, json::array())) visit(child);
      }
    };
    visit(json::parse(wayland_.sway_message(testing::SwayMessage::get_tree), nullptr, false));
    return found;
  }

  bool in_front(const std::string& title) const {
    const json found = window(title);
    return found.is_object() && found.value("focused", false) && found.value("visible", false);
  }
  bool away(const std::string& title) const {
    const json found = window(title);
    return found.is_object() && !found.value("focused", true) && !found.value("visible", true);
  }

  void run(const std::string& command) {
    const json reply = json::parse(wayland_.sway_message(testing::SwayMessage::run_command, command), nullptr, false);
    ASSERT_TRUE(reply.is_array() && !reply.empty() && reply[0].value("success", false)) << command << ": " << reply;
  }

  int other_window_pid_ = -1;
};

// wlroots' own debug lines for a token request and an activation that it
// turned down. A window asked to come forward without a launcher's token gets
// one for itself from GTK, tied to an input event the program never had, and
// both are refused.
constexpr const char* kTokenRefused = "Rejecting token commit request";
constexpr const char* kActivationRefused = "Rejecting activate request";

std::size_t count_of(const std::string& text, const std::string& mark) {
  std::size_t count = 0;
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) ++count;
  return count;
}

// Whether the compositor has turned down the activation that followed its
// (refused + 1)-th refused token request: the program's own requests reach it
// in order, so that is the activation of the start that came without a token.
bool refused_activation_after(const std::string& log, std::size_t refused) {
  std::size_t at = 0;
  for (std::size_t seen = 0; seen <= refused; ++seen) {
    at = log.find(kTokenRefused, seen == 0 ? 0 : at + 1);
    if (at == std::string::npos) return false;
  }
  return log.find(kActivationRefused, at) != std::string::npos;
}

TEST_F(ShellOnSway, ASecondStartWithALaunchersTokenBringsTheWindowToTheFrontAndFocusesIt) {
  app_pid_ = start_on_wayland();
  ASSERT_TRUE(wait_until([&] { return in_front(kTitle); }, 60s)) << app_log() << wayland_.log();
  const std::string window_id = std::to_string(window(kTitle)["id"].get<long long>());
  // Another program's window opens later and covers ours as the focused tab.
  other_window_pid_ = spawn({"weston-flower"}, wayland_.client_env(), dir_.path() / "flower.log");
  ASSERT_TRUE(wait_until([&] { return in_front("Flower"); }, 60s)) << wayland_.log();

  struct Away {
    const char* where;
    std::string command;
  };
  for (const Away& away_case : {Away{"behind another window", "[title=\"^Flower$\"] focus"},
                                Away{"on another workspace", "[con_id=" + window_id + "] move container to workspace 2"}}) {
    SCOPED_TRACE(away_case.where);
    run(away_case.command);
    ASSERT_TRUE(wait_until([&] { return away(kTitle); }, 30s));

    // Without a token the window may not take the focus from another program.
    const std::size_t refused = count_of(wayland_.log(), kTokenRefused);
    EXPECT_EQ(wait_exit(start_on_wayland(), 60s), 0) << app_log();
    ASSERT_TRUE(wait_until([&] { return refused_activation_after(wayland_.log(), refused); }, 60s))
        << app_log() << wayland_.log();
    EXPECT_TRUE(away(kTitle));

    // A launcher's token, handed over by the second start, brings it forward.
    // Asked for just before that start: wlroots drops a token unused for 30 s.
    const std::string token = testing::request_activation_token(wayland_.socket_path());
    ASSERT_FALSE(token.empty()) << wayland_.log();
    EXPECT_EQ(wait_exit(start_on_wayland({{"XDG_ACTIVATION_TOKEN", token}}), 60s), 0) << app_log();
    EXPECT_TRUE(wait_until([&] { return in_front(kTitle); }, 60s)) << app_log() << wayland_.log();
  }
  EXPECT_TRUE(alive(app_pid_));
}

// settings.json that is not the program's to read or write.
enum class OddSettings { pipe, link_to_another_file };

class ShellOddSettings : public ShellEndToEnd, public ::testing::WithParamInterface<OddSettings> {};

TEST_P(ShellOddSettings, TheProgramStartsAndNeverWritesThroughIt) {
  fs::create_directories(data_);
  const fs::path settings = data_ / "settings.json";
  const fs::path other = dir_.path() / "passwd-copy";
  const std::string other_text = testing::read_file("/etc/passwd");
  if (GetParam() == OddSettings::pipe) {
    ASSERT_EQ(mkfifo(settings.c_str(), 0600), 0);
  } else {
    testing::write_file(other, other_text);
    fs::create_symlink(other, settings);
  }
  start_main();
  ASSERT_TRUE(on_dashboard()) << app_log();

  choose_from_tray_menu(2);  // "Persist Logs (on next start)": a save
  // A settings file of our own has taken its place.
  EXPECT_TRUE(wait_until([&] {
    return fs::is_regular_file(fs::symlink_status(settings)) && settings_file().is_object() &&
           settings_file().value("persist_logs", false);
  }, 30s));
  if (GetParam() == OddSettings::link_to_another_file) {
    EXPECT_EQ(testing::read_file(other), other_text);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, ShellOddSettings,
                         ::testing::Values(OddSettings::pipe, OddSettings::link_to_another_file),
                         [](const ::testing::TestParamInfo<OddSettings>& info) {
                           return std::string(info.param == OddSettings::pipe ? "NamedPipe" : "LinkToAnotherFile");
                         });

// The tray as a StatusNotifierItem, under a private session bus with a
// watcher of the test's own; the display has an XEmbed tray only where a
// test asks for one.
class ShellStatusNotifier : public ShellEndToEnd {
 protected:
  ShellStatusNotifier() { xembed_tray_ = false; }

  void SetUp() override {
    ShellEndToEnd::SetUp();
    ASSERT_TRUE(host_.ok());
  }

  json item(std::size_t n) const {
    auto found = host_.item(n);
    EXPECT_TRUE(found) << app_log() << host_.output();
    return found.value_or(json::object());
  }

  void activate(const json& item) { ASSERT_TRUE(host_.activate(item)) << host_.output(); }
  void click_menu(const json& item, const std::string& label) {
    ASSERT_TRUE(host_.click_menu(item, label)) << label << " in " << item.dump() << host_.output();
  }

  testing::StatusNotifierHost host_{dir_.path()};
};

TEST_F(ShellStatusNotifier, AWatcherGetsTheTrayItemWhoseClicksAndMenuReachTheProgram) {
  ASSERT_TRUE(host_.start_watcher()) << host_.output();
  start_main({host_.bus_env()});
  ASSERT_TRUE(on_dashboard()) << app_log();
  const json first = item(1);
  ASSERT_TRUE(first.contains("props"));
  const json& props = first["props"];
  EXPECT_EQ(props["Id"], "vornell-tray");
  EXPECT_EQ(props["Title"], kTitle);
  EXPECT_EQ(props["ToolTipTitle"], kTitle);
  EXPECT_EQ(props["Category"], "ApplicationStatus");
  EXPECT_EQ(props["Status"], "Active");
  EXPECT_EQ(props["ItemIsMenu"], false);  // a left click toggles the window
  // The embedded 256-pixel icon, with smaller copies for panels.
  std::vector<int> sizes;
  for (const auto& pixmap : props["IconPixmap"]) {
    sizes.push_back(pixmap["width"]);
    EXPECT_EQ(pixmap["height"], pixmap["width"]);
    EXPECT_EQ(pixmap["argb"].get<std::string>().size(), pixmap["width"].get<std::size_t>() * pixmap["height"].get<std::size_t>() * 8);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 48, 64, 256}));
  EXPECT_EQ(testing::shown_menu(first["menu"]),
            (std::vector<std::string>{"Show / Hide Vornell", "Close to Tray [x]", "Persist Logs (on next start) [ ]",
                                      "Open Data Folder", "Check for Updates (v0.1.3)", "-", "Exit Vornell"}));

  // On X11 a host may have the item open its own menu: the menu grabs the
  // pointer, so a click elsewhere closes it. The click may come before the
  // grab and be lost; it is repeated until the menu goes.
  ASSERT_TRUE(host_.context_menu(first)) << host_.output();
  ASSERT_TRUE(wait_until([&] { return x_.popup("Vornell").has_value(); }, 30s)) << app_log();
  EXPECT_TRUE(wait_until([&] {
    click(1, 1, 1);
    return wait_until([&] { return !x_.popup("Vornell"); }, 1s);
  }, 60s));

  // The host's click toggles the window; with the icon on show, a close hides it.
  activate(first);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  activate(first);
  EXPECT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
  x_.request_close(window_);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  EXPECT_TRUE(alive(app_pid_));
  click_menu(first, "Show / Hide Vornell");
  EXPECT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));

  // A check item: the setting is saved and the host is told the new mark.
  click_menu(first, "Close to Tray");
  EXPECT_TRUE(wait_until([&] { return !settings_file().value("close_to_tray", true); }, 30s));
  std::vector<json> updates;
  EXPECT_TRUE(wait_until([&] {
    updates = host_.records("menu");
    return !updates.empty() && testing::shown_menu(updates.back()["menu"]).at(1) == "Close to Tray [ ]";
  }, 30s));

  click_menu(first, "Exit Vornell");
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0);
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));  // removed by the services on "stack.py stop"
}

TEST_F(ShellStatusNotifier, TheTrayFollowsTheWatcherAndTheBusAndFallsBackToTheXEmbedIcon) {
  start_xembed_tray();
  start_main({host_.bus_env()});
  // No watcher yet: the XEmbed tray shows the icon.
  tray_icon();

  ASSERT_TRUE(host_.start_watcher()) << host_.output();
  item(1);
  // One icon, never two: the XEmbed one goes while the watcher has the item.
  EXPECT_TRUE(wait_until([&] { return !x_.embedded_icon("vornell-tray"); }, 30s));

  EXPECT_TRUE(host_.stop_watcher());
  tray_icon();
  ASSERT_TRUE(host_.start_watcher()) << host_.output();
  const json again = item(2);  // registered anew
  ASSERT_TRUE(again.contains("props"));
  EXPECT_EQ(again["props"]["Id"], "vornell-tray");
  EXPECT_TRUE(wait_until([&] { return !x_.embedded_icon("vornell-tray"); }, 30s));

  // A lost session bus takes the tray back to the XEmbed icon; the program
  // goes on and its icon still answers.
  ASSERT_TRUE(on_dashboard()) << app_log();
  host_.end_bus();
  const Rect icon = tray_icon();
  click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  EXPECT_TRUE(alive(app_pid_));
  EXPECT_TRUE(fs::exists(data_ / "stack-services.pid"));
}

// A watcher daemon with no panel, or one whose panel crashed, holds items
// that nobody draws: the XEmbed tray shows the icon until a host registers.
TEST_F(ShellStatusNotifier, AWatcherWithoutAHostLeavesTheIconToTheXEmbedTrayUntilAHostComes) {
  start_xembed_tray();
  ASSERT_TRUE(host_.start_watcher(testing::WatcherHosts::registered_by_signal)) << host_.output();
  start_main({host_.bus_env()});
  item(1);
  tray_icon();

  ASSERT_TRUE(host_.start_host()) << host_.output();
  EXPECT_TRUE(wait_until([&] { return !x_.embedded_icon("vornell-tray"); }, 30s));
  // The host has the icon: a close hides the window.
  ASSERT_TRUE(on_dashboard()) << app_log();
  x_.request_close(window_);
  EXPECT_TRUE(wait_until([&] { return !x_.is_viewable(window_); }, 30s));
  EXPECT_TRUE(alive(app_pid_));

  // The panel goes, its watcher stays: the XEmbed icon is back and brings the window back.
  ASSERT_TRUE(host_.stop_host()) << host_.output();
  const Rect icon = tray_icon();
  click(icon.x + icon.width / 2, icon.y + icon.height / 2, 1);
  EXPECT_TRUE(wait_until([&] { return x_.is_viewable(window_); }, 30s));
}

// A Wayland bar's tray: it draws the exported menu itself. A menu the
// program opened on its own request would have no parent to hang from, and
// would float as a window of its own that a click elsewhere leaves open.
class ShellStatusNotifierOnWayland : public ShellOnWayland {
 protected:
  void SetUp() override {
    ShellOnWayland::SetUp();
    ASSERT_TRUE(host_.ok());
  }
  testing::StatusNotifierHost host_{dir_.path()};
};

TEST_F(ShellStatusNotifierOnWayland, AHostAskingTheItemForItsMenuIsToldToUseTheExportedOne) {
  ASSERT_TRUE(host_.start_watcher()) << host_.output();
  app_pid_ = start_on_wayland({host_.bus_env()});
  ASSERT_TRUE(on_dashboard()) << app_log() << wayland_.log();
  const auto first = host_.item(1);
  ASSERT_TRUE(first) << app_log() << host_.output();
  EXPECT_NE((*first)["props"]["Menu"], "/");

  EXPECT_FALSE(host_.context_menu(*first));
  EXPECT_NE(host_.output().find("org.freedesktop.DBus.Error.NotSupported"), std::string::npos) << host_.output();
  // The item still answers a host's click, and its menu's.
  ASSERT_TRUE(host_.click_menu(*first, "Exit Vornell")) << host_.output();
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
}

// Closing with close-to-tray on, where no tray shows the icon: hidden, the
// window could never be brought back, so the close ends the program.
enum class NoTray { no_session_bus, bus_without_watcher, watcher_without_host };

class ShellWithoutTray : public ShellStatusNotifier, public ::testing::WithParamInterface<NoTray> {};

TEST_P(ShellWithoutTray, ACloseStopsTheStackAndExits) {
  std::vector<std::pair<std::string, std::string>> env;
  if (GetParam() != NoTray::no_session_bus) env.push_back(host_.bus_env());
  if (GetParam() == NoTray::watcher_without_host) {
    ASSERT_TRUE(host_.start_watcher(testing::WatcherHosts::registered_by_signal)) << host_.output();
  }
  start_main(env);
  ASSERT_TRUE(on_dashboard()) << app_log();
  // The watcher holds the item before the close.
  if (GetParam() == NoTray::watcher_without_host) item(1);
  ASSERT_GT(stack_services_pid(), 0);
  ASSERT_EQ(settings_file().value("close_to_tray", false), true);

  x_.request_close(window_);
  EXPECT_EQ(wait_exit(app_pid_, 60s), 0) << app_log();
  EXPECT_FALSE(fs::exists(data_ / "stack-services.pid"));
  // The watcher is the test's, logging into the same folder.
  if (GetParam() == NoTray::watcher_without_host) {
    EXPECT_TRUE(host_.stop_watcher());
  }
  EXPECT_TRUE(wait_until([&] { return testing::processes_mentioning(dir_.path().string()).empty(); }, 30s));
}

INSTANTIATE_TEST_SUITE_P(Desktops, ShellWithoutTray,
                         ::testing::Values(NoTray::no_session_bus, NoTray::bus_without_watcher,
                                           NoTray::watcher_without_host),
                         [](const ::testing::TestParamInfo<NoTray>& info) {
                           switch (info.param) {
                             case NoTray::no_session_bus: return std::string("NoSessionBus");
                             case NoTray::bus_without_watcher: return std::string("BusWithoutWatcher");
                             case NoTray::watcher_without_host: return std::string("WatcherWithoutHost");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace vornell
