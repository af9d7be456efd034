// Prints figures of the program's window against a floor; asserts nothing.
//
// The program (the test build, which differs only in taking its dashboard
// port from the environment) runs on an Xvfb display of this benchmark's own
// (a free display number that Xvfb picks itself, so runs side by side never
// share one) against the demo stack; the floor is floor_window, a bare GTK +
// WebKitGTK window with the program's website-data and compositing settings
// showing the same dashboard. Both run in turn, round by round, the order
// swapped every round. For each run:
//   mapped     time from start to the window's first map
//   dark       time from start to the first grabbed frame that is dark
//   ready      time from start to the dashboard's port accepting connections
//              (the floor's server is started once its window is up)
//   dashboard  time from that readiness to the dashboard filling the window:
//              what the window adds, not the stack's own start
//   memory     proportional set size (pages counted once) of the program and
//              its WebKit processes after it has idled on the dashboard
// and for the program alone, in a run whose stack holds back its start:
//   splash CPU the web process's CPU time over a stretch of the splash page
//              (its checklist's poll and the ring of the starting step),
// beside the same in a run whose stack fails at once, so that the splash
// page stands still with its error shown:
//   idle page  the web process's CPU time over a stretch of that page, an
//              asset page of ours that does nothing: what WebKit costs alone.
//
//   window_bench [--rounds N] [--idle-seconds S] [--splash-seconds S] [--program PATH]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_setting.h"
#include "frame_watch.h"
#include "free_port.h"
#include "scratch_dir.h"
#include "spawn_process.h"
#include "wait_until.h"
#include "xvfb_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vornell::testing::Frame;
using vornell::testing::FrameClock;
using vornell::testing::FrameWatch;
using vornell::testing::ScratchDir;
using vornell::testing::wait_until;

namespace {

constexpr std::uint32_t kDashboardBackground = 0x15181d;  // the demo dashboard's page colour
constexpr std::uint32_t kSplashCard = 0x151b24;
constexpr std::uint32_t kSplashErrorBox = 0x241316;
constexpr double kSplashCpuGoal = 0.05;                   // of one core
constexpr double kMemoryGoal = 1.10;                      // times the floor

struct Options {
  int rounds = 3;
  int idle_seconds = 30;
  int splash_seconds = 10;
  // Another build of the program, to compare variants.
  std::string program = VORNELL_BENCH_PROGRAM;
};

void die(const std::string& what) {
  std::fprintf(stderr, "window_bench: %s\n", what.c_str());
  std::exit(1);
}

// A child in a process group of its own, output to log, env added to ours.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
            const fs::path& log) {
  vornell::testing::SpawnOptions options;
  options.env = env;
  options.output = log;
  options.own_group = true;
  options.parent_death_signal = SIGKILL;
  return vornell::testing::spawn_process(argv, options);
}

bool reaped(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
  long long cpu_ticks = 0;  // user + system
  char state = '?';
};

std::optional<ProcInfo> proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  info.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields from the third on: state, ppid, ..., utime (14th), stime (15th).
  if (fields.size() < 13) return std::nullopt;
  info.state = fields[0][0];
  info.parent = std::stoi(fields[1]);
  info.cpu_ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  return info;
}

// The process and every living descendant.
std::vector<ProcInfo> process_tree(pid_t root) {
  std::map<pid_t, std::vector<ProcInfo>> children;
  std::optional<ProcInfo> top;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto info = proc_info(std::stoi(name));
    if (!info || info->state == 'Z') continue;
    if (info->pid == root) top = info;
    children[info->parent].push_back(*info);
  }
  std::vector<ProcInfo> out;
  if (!top) return out;
  out.push_back(*top);
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& c : children[out[i].pid]) out.push_back(c);
  }
  return out;
}

bool is_webkit(const ProcInfo& p) { return p.name.rfind("WebKit", 0) == 0; }

long long kib_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return 0;
}

struct Memory {
  double pss_mib = 0;
  double anon_mib = 0;
  std::string parts;  // per process
};

// The program and its WebKit processes, not the Python stack it started.
Memory memory_of(pid_t program) {
  Memory m;
  for (const auto& p : process_tree(program)) {
    if (p.pid != program && !is_webkit(p)) continue;
    const double pss = kib_field(p.pid, "Pss") / 1024.0;
    m.pss_mib += pss;
    m.anon_mib += kib_field(p.pid, "Pss_Anon") / 1024.0;
    char part[96];
    std::snprintf(part, sizeof part, "%s%s %.0f", m.parts.empty() ? "" : ", ", p.name.c_str(), pss);
    m.parts += part;
  }
  return m;
}

long long web_process_ticks(pid_t program) {
  long long ticks = 0;
  for (const auto& p : process_tree(program)) {
    if (p.name.rfind("WebKitWebProces", 0) == 0) ticks += p.cpu_ticks;
  }
  return ticks;
}

bool shows_dashboard(const Frame& f) { return vornell::testing::colour_share(f, kDashboardBackground) > 0.5; }

struct RunFigures {
  double mapped_ms = -1;
  double dark_ms = -1;
  double ready_ms = -1;      // from start
  double dashboard_ms = -1;  // from readiness
  bool first_frame_dark = false;
  int light_frames = 0;  // grabbed frames that were not dark
  bool dark_throughout() const { return first_frame_dark && light_frames == 0; }
  Memory memory;
  double splash_cpu = -1;  // share of one core
};

// What a program run shows while it is measured.
enum class Showing {
  dashboard,  // first frames up to the dashboard, then memory after idling there
  splash,     // the splash page while the stack holds back its start: its CPU
  idle_page,  // the splash page standing still on a failed start: its CPU
};

double ms_between(FrameClock::time_point a, FrameClock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// Notes the first moment a loopback port accepts, from a thread of its own.
class ReadinessWatch {
 public:
  explicit ReadinessWatch(int port)
      : thread_([this, port] {
          while (!stop_) {
            if (port_accepts(port)) {
              ready_at_ = FrameClock::now();
              ready_ = true;
              return;
            }
            std::this_thread::sleep_for(2ms);
          }
        }) {}
  ~ReadinessWatch() {
    stop_ = true;
    thread_.join();
  }
  std::optional<FrameClock::time_point> ready_at() const {
    if (!ready_) return std::nullopt;
    return ready_at_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  FrameClock::time_point ready_at_;
  std::thread thread_;
};

// Ends a run: SIGTERM to the group for an orderly exit, SIGKILL after a while.
void stop_group(pid_t pid) {
  kill(-pid, SIGTERM);
  if (!wait_until([&] { return reaped(pid); }, 15s)) {
    kill(-pid, SIGKILL);
    wait_until([&] { return reaped(pid); }, 10s);
  }
  kill(-pid, SIGKILL);  // whatever of the group is left
}

// A loaded server may turn a connection away for a moment; try for a while.
std::unique_ptr<FrameWatch> open_watch() {
  std::unique_ptr<FrameWatch> watch;
  wait_until([&] { return (watch = std::make_unique<FrameWatch>())->ok(); }, 20s);
  if (!watch->ok()) die(std::string("cannot open display ") + std::getenv("DISPLAY"));
  return watch;
}

class Bench {
 public:
  explicit Bench(Options options) : options_(options) {
    root_ = work_ / "install";
    fs::create_directories(root_ / "runtime" / "bin");
    fs::create_directories(root_ / "app");
    fs::create_symlink(VORNELL_BENCH_PYTHON, root_ / "runtime" / "bin" / "python3");
    fs::copy_file(options_.program, root_ / "vornell-app");
    fs::copy_file(VORNELL_DEMO_STACK "/stack.py", root_ / "app" / "demo_stack.py");
    fs::copy_file(VORNELL_DEMO_STACK "/nav_web.py", root_ / "app" / "nav_web.py");
    fs::copy_file(VORNELL_SHELL_FIXTURES "/stack.py", root_ / "app" / "stack.py");
  }

  RunFigures program(int run, Showing showing) {
    const bool hold_splash = showing != Showing::dashboard;
    const int port = vornell::testing::free_port();
    const fs::path data = work_ / ("data-" + std::to_string(run));
    const auto watch_held = open_watch();
    FrameWatch& watch = *watch_held;
    const auto start = FrameClock::now();
    ReadinessWatch readiness(port);
    const pid_t pid =
        spawn({(root_ / "vornell-app").string()},
              {{"VORNELL_DATA_DIR", data.string()},
               {"VORNELL_SHELL_TEST_DASHBOARD_PORT", std::to_string(port)},
               {"VORNELL_TEST_STACK_DELAY", showing == Showing::splash ? std::to_string(options_.splash_seconds + 3) : "0"},
               {"VORNELL_TEST_STACK_FAIL", showing == Showing::idle_page ? "1" : ""}},
              work_ / "program.log");
    RunFigures figures = watch_window(watch, start, !hold_splash, readiness);
    if (showing == Showing::idle_page) {
      // Still once the failure shows: no poll, no ring, no transition left.
      const bool failed = wait_until([&] {
        const std::optional<Frame> frame = watch.grab(watch_window_id_);
        return frame && vornell::testing::colour_share(*frame, kSplashErrorBox) > 0.001;
      }, 60s);
      if (!failed) die("the failed start never showed its error; see the logs in " + work_.path().string());
      std::this_thread::sleep_for(1s);  // the last transitions (180 ms) end
    }
    if (hold_splash) {
      // The first frames are past; measure the page as it is.
      const long long before = web_process_ticks(pid);
      std::this_thread::sleep_for(std::chrono::seconds(options_.splash_seconds));
      const long long after = web_process_ticks(pid);
      figures.splash_cpu = static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                           options_.splash_seconds;
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(options_.idle_seconds));
      figures.memory = memory_of(pid);
    }
    stop_group(pid);
    return figures;
  }

  RunFigures floor(int run) {
    const int port = vornell::testing::free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    const auto watch_held = open_watch();
    FrameWatch& watch = *watch_held;
    const auto start = FrameClock::now();
    ReadinessWatch readiness(port);
    const pid_t pid = spawn({VORNELL_BENCH_FLOOR, url, (work_ / ("floor-data-" + std::to_string(run))).string()}, {},
                            work_ / "floor.log");
    // The server starts once the window is up, as the program's dashboard
    // starts long after its window.
    pid_t server = -1;
    RunFigures figures = watch_window(watch, start, true, readiness, [&] {
      server = spawn({VORNELL_BENCH_PYTHON, (root_ / "app" / "nav_web.py").string(), "--port", std::to_string(port)},
                     {}, work_ / "floor-server.log");
    });
    std::this_thread::sleep_for(std::chrono::seconds(options_.idle_seconds));
    figures.memory = memory_of(pid);
    stop_group(pid);
    stop_group(server);
    return figures;
  }

 private:
  // Grabs frames from the map on, as fast as they come, until the dashboard
  // fills the window or, in a run held on the splash page, until its card is up.
  RunFigures watch_window(FrameWatch& watch, FrameClock::time_point start, bool until_dashboard,
                          const ReadinessWatch& readiness, const std::function<void()>& on_first_frame = {}) {
    RunFigures figures;
    const auto mapped = watch.wait_for_map(1000, 60s);
    if (!mapped) die("no window was mapped; see the logs in " + work_.path().string());
    watch_window_id_ = mapped->id;
    figures.mapped_ms = ms_between(start, mapped->at);
    std::optional<FrameClock::time_point> dark_since;
    bool first = true;
    const bool ended = wait_until([&] {
      const std::optional<Frame> frame = watch.grab(mapped->id);
      if (!frame) return false;
      if (first && on_first_frame) on_first_frame();
      const bool dark = vornell::testing::is_dark(*frame);
      if (first) figures.first_frame_dark = dark;
      first = false;
      if (!dark) {
        ++figures.light_frames;
        dark_since.reset();
      } else if (!dark_since) {
        dark_since = frame->at;
      }
      if (!until_dashboard) return vornell::testing::colour_share(*frame, kSplashCard) > 0.05;
      if (!shows_dashboard(*frame)) return false;
      const auto ready = readiness.ready_at();
      if (!ready) die("the dashboard showed before its port accepted a connection");
      figures.ready_ms = ms_between(start, *ready);
      figures.dashboard_ms = ms_between(*ready, frame->at);
      return true;
    }, 90s);
    if (!ended) die("the window never got where it should; see the logs in " + work_.path().string());
    if (dark_since) figures.dark_ms = ms_between(start, *dark_since);
    return figures;
  }

  Options options_;
  ScratchDir work_;
  fs::path root_;
  unsigned long watch_window_id_ = 0;  // the window the last watch_window saw mapped
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_run(const char* who, int round, const RunFigures& f) {
  std::printf("  round %d %-8s mapped %6.0f ms  dark from %6.0f ms (%d light frames)  ready at %6.0f ms  "
              "dashboard %5.0f ms after  memory %6.1f MiB (anon %.1f; %s)\n",
              round, who, f.mapped_ms, f.dark_ms, f.light_frames, f.ready_ms, f.dashboard_ms, f.memory.pss_mib,
              f.memory.anon_mib, f.memory.parts.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&] {
      if (i + 1 >= argc) die(arg + " needs a value");
      return std::atoi(argv[++i]);
    };
    if (arg == "--rounds") {
      options.rounds = std::max(1, value());
    } else if (arg == "--idle-seconds") {
      options.idle_seconds = std::max(1, value());
    } else if (arg == "--splash-seconds") {
      options.splash_seconds = std::max(1, value());
    } else if (arg == "--program" && i + 1 < argc) {
      options.program = argv[++i];
    } else if (vornell::bench::take_cpus_option(argc, argv, i)) {
      continue;
    } else {
      die(std::string("usage: window_bench [--rounds N] [--idle-seconds S] [--splash-seconds S] [--program PATH] "
                      "[--cpus LIST]\n") + vornell::bench::kCpusHelp);
    }
  }
  // The same quiet session for both: no accessibility or session bus.
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vornell-bench-bus", 1);
  const vornell::testing::XvfbDisplay display("1600x1000x24");
  if (!display.ok()) die("Xvfb did not start");

  std::printf("window: %d rounds, program and floor alternated; memory after %d s idle on the dashboard, "
              "splash CPU over %d s; %s\n",
              options.rounds, options.idle_seconds, options.splash_seconds, vornell::bench::cpu_setting().c_str());
  std::vector<RunFigures> programs, floors, splashes, idle_pages;
  {
    Bench bench(options);
    int run = 0;
    for (int round = 1; round <= options.rounds; ++round) {
      const bool program_first = round % 2 == 1;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == program_first) {
          programs.push_back(bench.program(++run, Showing::dashboard));
          print_run("program", round, programs.back());
        } else {
          floors.push_back(bench.floor(++run));
          print_run("floor", round, floors.back());
        }
      }
      // The splash and the idle asset page in turn as well.
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == program_first) {
          splashes.push_back(bench.program(++run, Showing::splash));
        } else {
          idle_pages.push_back(bench.program(++run, Showing::idle_page));
        }
      }
      std::printf("  round %d program  mapped %6.0f ms  dark from %6.0f ms (%d light frames)  web process CPU: "
                  "splash %.1f %% of a core, idle asset page %.1f %%\n",
                  round, splashes.back().mapped_ms, splashes.back().dark_ms, splashes.back().light_frames,
                  100 * splashes.back().splash_cpu, 100 * idle_pages.back().splash_cpu);
      std::fflush(stdout);
    }
  }

  auto pick = [](const std::vector<RunFigures>& runs, double RunFigures::*field) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.*field);
    return median(v);
  };
  auto memory = [](const std::vector<RunFigures>& runs, double Memory::*field = &Memory::pss_mib) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(r.memory.*field);
    return median(v);
  };
  auto all_dark = [](const std::vector<RunFigures>& runs) {
    return std::all_of(runs.begin(), runs.end(), [](const RunFigures& r) { return r.dark_throughout(); });
  };
  // Shared pages are split among every process mapping them, other users'
  // too, so the anonymous part is the steadier figure on a shared machine.
  std::printf("\nmedians      mapped    dark from    ready at   dashboard after ready   memory MiB (anon)"
              "   splash CPU\n");
  std::printf("  program  %7.0f ms  %8.0f ms  %8.0f ms  %8.0f ms            %8.1f (%5.1f)   %8.1f %%\n",
              pick(programs, &RunFigures::mapped_ms), pick(programs, &RunFigures::dark_ms),
              pick(programs, &RunFigures::ready_ms), pick(programs, &RunFigures::dashboard_ms), memory(programs),
              memory(programs, &Memory::anon_mib), 100 * pick(splashes, &RunFigures::splash_cpu));
  std::printf("  floor    %7.0f ms  %8.0f ms  %8.0f ms  %8.0f ms            %8.1f (%5.1f)          -\n",
              pick(floors, &RunFigures::mapped_ms), pick(floors, &RunFigures::dark_ms),
              pick(floors, &RunFigures::ready_ms), pick(floors, &RunFigures::dashboard_ms), memory(floors),
              memory(floors, &Memory::anon_mib));
  std::printf("  ratios   mapped %.2fx, dashboard after ready %.2fx, memory %.2fx (anonymous %.2fx)\n",
              pick(programs, &RunFigures::mapped_ms) / pick(floors, &RunFigures::mapped_ms),
              pick(programs, &RunFigures::dashboard_ms) / pick(floors, &RunFigures::dashboard_ms),
              memory(programs) / memory(floors),
              memory(programs, &Memory::anon_mib) / memory(floors, &Memory::anon_mib));

  const double idle_cpu = pick(idle_pages, &RunFigures::splash_cpu);
  std::printf("  splash CPU %.1f %% of a core beside %.1f %% for an idle asset page of ours (%.1f points above it)\n",
              100 * pick(splashes, &RunFigures::splash_cpu), 100 * idle_cpu,
              100 * (pick(splashes, &RunFigures::splash_cpu) - idle_cpu));

  const bool dark_goal = all_dark(programs) && all_dark(splashes) && all_dark(idle_pages);
  const double cpu = pick(splashes, &RunFigures::splash_cpu);
  const double ratio = memory(programs) / memory(floors);
  std::printf("\ngoals\n");
  std::printf("  dark at the first frame:           %s (every frame grabbed in every program run)\n",
              dark_goal ? "met" : "MISSED");
  std::printf("  splash CPU at most %.0f %% of a core: %s (%.1f %%; idle asset page %.1f %%)\n", 100 * kSplashCpuGoal,
              cpu <= kSplashCpuGoal ? "met" : "MISSED", 100 * cpu, 100 * idle_cpu);
  std::printf("  memory at most %.2fx the floor:    %s (%.2fx; anonymous memory alone %.2fx)\n", kMemoryGoal,
              ratio <= kMemoryGoal ? "met" : "MISSED", ratio,
              memory(programs, &Memory::anon_mib) / memory(floors, &Memory::anon_mib));
  return 0;
}
