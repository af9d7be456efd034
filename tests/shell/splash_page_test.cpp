// The embedded splash page in a real window, polling the real
// launcher_status command of a Supervisor whose status the test drives.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>

#include "app_harness.h"
#include "core/launcher_status.h"
#include "core/supervisor.h"
#include "shell/embedded_ui.h"
#include "shell/shell_events.h"
#include "shell_test_support.h"

namespace vornell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::AppRunSpec;
using testing::PageServer;
using testing::Seen;
using testing::wait_until;

// Reports the page's visible state, with the page's clock, through the
// invoke API every 40 ms.
constexpr const char* kReporter = R"JS((() => {
  if (!window.vornellHost) return;
  const snap = () => {
    const rows = [...document.querySelectorAll("#steps .step")].map((row) => ({
      state: row.dataset.state,
      name: row.querySelector(".name").textContent,
      desc: row.querySelector(".desc").textContent,
      tag: row.querySelector(".tag").textContent,
      box: row.querySelector(".box").firstElementChild ? row.querySelector(".box").firstElementChild.localName : "",
    }));
    const err = document.getElementById("err");
    const turns = [...document.querySelectorAll("#steps .ring")].map(
        (ring) => getComputedStyle(ring).getPropertyValue("--turn").trim());
    return {subtitle: document.getElementById("subtitle").textContent, rows, turns,
            err: err.hidden ? null : err.textContent, leaving: document.body.classList.contains("leaving"),
            now: performance.now()};
  };
  setInterval(() => { if (document.getElementById("steps")) window.vornellHost.invoke("report", snap()); }, 40);
})();)JS";

// Each fixture builds its own Supervisor at the initial launcher status, so a state one test sets
// never reaches another.
SupervisorPtr new_supervisor() {
  return std::make_shared<Supervisor>(AppConfig::built_in(), LauncherPaths{}, LauncherSettings{},
                                      initial_launcher_status(), std::string(32, 'a'), std::nullopt, std::nullopt);
}

// Runs the embedded UI assets in a real window, records every invoke call in seen_, and gives
// drive helpers that wait on the page's reports.
class SplashPage : public ::testing::Test {
 protected:
  // Runs the splash page until drive() returns; drive runs on a thread of
  // its own and may change the Supervisor's status and wait for the page.
  void run(const std::function<bool()>& drive, framework::InvokeHandler handler = nullptr,
           std::vector<std::string> origins = {}) {
    // Without a handler given, calls go to the program's own invoke_handler, so launcher_status
    // gets the real reply.
    if (!handler) handler = [](framework::Invoke& invoke) { return invoke_handler(invoke); };
    AppRunSpec spec;
    spec.context.app_name = "splash-test";
    spec.context.assets = embedded_ui_assets();
    spec.context.invoke_origins = std::move(origins);
    spec.windows = {testing::test_window("main", "index.html", 1160, 740, kReporter)};
    spec.configure = [sup = sup_](framework::AppBuilder& builder) { builder.manage(sup); };
    // Every call, report included, is recorded with its parsed arguments first; report is answered
    // here and never reaches the handler. The lambda holds its own copies of the shared pointers.
    spec.invoke = [seen = seen_, handler](framework::Invoke& invoke) {
      seen->add(invoke.command(), json::parse(invoke.args_json()));
      if (invoke.command() == "report") return true;
      return handler(invoke);
    };
    // done may be asked many times; the shared optional makes drive run only on the first ask, and
    // every later ask returns that same result.
    auto once = std::make_shared<std::optional<bool>>();
    spec.done = [drive, once] {
      if (!*once) *once = drive();
      return **once;
    };
    const auto result = testing::run_app(spec);
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.finished);
  }

  // Null until the page has reported once; otherwise the last report recorded.
  json last_report() const {
    auto reports = seen_->args_of("report");
    return reports.empty() ? json() : reports.back();
  }
  bool page_shows(const std::function<bool(const json&)>& what) const {
    // Polls for up to 60 s; a null report counts as not yet shown, so what() never sees an empty
    // json. Returns false on timeout, which several callers ignore, leaving it to the later
    // expectations.
    return wait_until([&] { const json r = last_report(); return !r.is_null() && what(r); }, 60s);
  }
  std::size_t polls() const { return seen_->count("launcher_status"); }
  // True when no poll follows the first report that shows the error, up to a
  // report the page made a second later by its own clock. A page that kept
  // polling would call again 120 ms after the reply; its timers fire in the
  // order they fall due and its calls reach the dispatcher in the order made,
  // so that poll would be seen before the later report.
  bool polling_stopped() const {
    bool polled_after = false;
    const bool settled = wait_until([&] {
      std::optional<double> shown_at;
      // Reset on each pass, because wait_until reruns the scan over the whole call list from the
      // start.
      polled_after = false;
      for (const auto& [command, args] : seen_->calls()) {
        if (!shown_at) {
          if (command == "report" && !args["err"].is_null()) shown_at = args["now"].get<double>();
        } else if (command == "launcher_status") {
          polled_after = true;
        } else if (command == "report" && args["now"].get<double>() >= *shown_at + 1000) {
          return true;
        }
      }
      return false;
    }, 60s);
    // No later report within 60 s also counts as not stopped.
    return settled && !polled_after;
  }
  // Three more launcher_status calls within 30 s count as polling that goes on.
  bool still_polling() const {
    const std::size_t before = polls();
    return wait_until([&] { return polls() >= before + 3; }, 30s);
  }

  SupervisorPtr sup_ = new_supervisor();
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
};

// The six rows are compared one by one with default_steps, in the same order: pending, tagged
// waiting, with an empty box.
TEST_F(SplashPage, ShowsTheSixPendingStepsInOrderAndKeepsPolling) {
  bool shown = false, polling = false;
  run([&] {
    shown = page_shows([](const json& r) { return r["rows"].size() == 6; });
    polling = still_polling();
    return true;
  });
  EXPECT_TRUE(shown);
  EXPECT_TRUE(polling);
  const json r = last_report();
  EXPECT_EQ(r["subtitle"], "Starting Vornell\u2026");
  EXPECT_TRUE(r["err"].is_null());
  const auto steps = default_steps();
  ASSERT_EQ(r["rows"].size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].id);
    EXPECT_EQ(r["rows"][i], (json{{"state", "pending"}, {"name", steps[i].label}, {"desc", steps[i].detail},
                                  {"tag", "waiting"}, {"box", ""}}));
  }
}

TEST_F(SplashPage, FollowsEachStateWithItsTagAndBox) {
  struct Case {
    StepState state;
    std::string tag;
    std::string box;
  };
  // The last case returns the step to pending, checking that the box is emptied again after it
  // held a div or svg element.
  const std::vector<Case> cases = {
      {StepState::starting, "starting\u2026", "div"},
      {StepState::ready, "ready", "svg"},
      {StepState::error, "failed", "svg"},
      {StepState::pending, "waiting", ""},
  };
  std::vector<json> seen_rows;
  run([&] {
    for (const auto& c : cases) {
      // Row 3 is the world step, whose label the page shows as World.
      set_step_state(*sup_, "world", c.state);
      const std::string word(step_state_text(c.state));
      // Waiting for row 3 to show this state's word before reading it makes each kept row belong
      // to that state; if the wait times out, the stale row is kept and the expectations below
      // fail.
      page_shows([&](const json& r) { return r["rows"].size() == 6 && r["rows"][3]["state"] == word; });
      seen_rows.push_back(last_report()["rows"][3]);
    }
    return true;
  });
  ASSERT_EQ(seen_rows.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(step_state_text(cases[i].state));
    EXPECT_EQ(seen_rows[i]["tag"], cases[i].tag);
    EXPECT_EQ(seen_rows[i]["box"], cases[i].box);
    EXPECT_EQ(seen_rows[i]["name"], "World");
  }
}

// The program never sends such a word, but a page must not break on one
// (from a newer program, say): the reply here is written by hand.
TEST_F(SplashPage, AStateWordItDoesNotKnowIsShownAsItStands) {
  bool shown = false;
  run(
      [&] {
        shown = page_shows([](const json& r) { return r["rows"].size() == 6 && r["rows"][3]["state"] == "paused"; });
        return true;
      },
      [](framework::Invoke& invoke) {
        // Only launcher_status is replaced; the reply is the initial status as the program
        // serialises it, with step 3's state word overwritten.
        if (invoke.command() != "launcher_status") return false;
        json reply = json::parse(launcher_status_json(initial_launcher_status()));
        reply["steps"][3]["state"] = "paused";
        invoke.resolve(reply.dump());
        return true;
      });
  ASSERT_TRUE(shown);
  const json row = last_report()["rows"][3];
  EXPECT_EQ(row["tag"], "paused");
  EXPECT_EQ(row["box"], "");
  EXPECT_EQ(row["name"], "World");
}

TEST_F(SplashPage, TheRingsOfStartingStepsTurnTogetherInEightStepsAndGoWithThem) {
  std::set<std::string> seen_turns;
  bool together = true, all_seen = false, gone = false;
  run([&] {
    set_step_state(*sup_, "ingress", StepState::starting);
    set_step_state(*sup_, "world", StepState::starting);
    // Counted only while exactly two rings show; a single pair with different angles marks them as
    // not together for the rest of the test.
    all_seen = page_shows([&](const json& r) {
      const json& turns = r["turns"];
      if (turns.size() == 2) {
        if (turns[0] != turns[1]) together = false;
        seen_turns.insert(turns[0].get<std::string>());
      }
      // Eight distinct angles, 45 degrees apart per the expectation below, must appear before the
      // wait ends.
      return seen_turns.size() >= 8;
    });
    set_step_state(*sup_, "ingress", StepState::ready);
    set_step_state(*sup_, "world", StepState::ready);
    // After both steps are ready, row 3 must read ready and no ring may remain on the page.
    gone = page_shows([](const json& r) { return r["rows"][3]["state"] == "ready" && r["turns"].empty(); });
    return true;
  });
  EXPECT_TRUE(all_seen);
  EXPECT_TRUE(together);
  EXPECT_EQ(seen_turns, (std::set<std::string>{"0deg", "45deg", "90deg", "135deg", "180deg", "225deg", "270deg",
                                               "315deg"}));
  EXPECT_TRUE(gone);
}

TEST_F(SplashPage, AFailureShowsTheErrorBoxAndStopsPolling) {
  bool stopped = false;
  run([&] {
    set_step_state(*sup_, "ingress", StepState::starting);
    // Waiting for row 0, the ingress step, to show starting makes the failure land on a step
    // already running.
    page_shows([](const json& r) { return r["rows"].size() == 6 && r["rows"][0]["state"] == "starting"; });
    // The message holds newlines; the page must show it verbatim, as checked below.
    fail_startup(*sup_, "Stack startup failed", "stack.py start exited exit code: 3: boom\na\nb");
    page_shows([](const json& r) { return !r["err"].is_null(); });
    stopped = polling_stopped();
    return true;
  });
  EXPECT_TRUE(stopped);
  const json r = last_report();
  EXPECT_EQ(r["subtitle"], "Stack startup failed");
  EXPECT_EQ(r["err"], "stack.py start exited exit code: 3: boom\na\nb");
  EXPECT_EQ(r["rows"][0]["tag"], "failed");
  EXPECT_EQ(r["leaving"], false);
}

TEST_F(SplashPage, AnErrorWinsOverReadyAndAnEmptyMessageReadsStarting) {
  bool stopped = false;
  run([&] {
    // Both a URL and an error are given: the error is shown, polling stops and the page does not
    // leave for the URL, while the empty message reads as Starting….
    set_launcher_message(*sup_, true, "", std::string("http://127.0.0.1:9/"), std::string("it broke"));
    page_shows([](const json& r) { return !r["err"].is_null(); });
    stopped = polling_stopped();
    return true;
  });
  EXPECT_TRUE(stopped);
  const json r = last_report();
  EXPECT_EQ(r["subtitle"], "Starting\u2026");
  EXPECT_EQ(r["err"], "it broke");
  EXPECT_EQ(r["leaving"], false);
}

TEST_F(SplashPage, ReadyWithoutAUrlKeepsPolling) {
  bool polling = false;
  run([&] {
    set_launcher_message(*sup_, true, "Ready", std::nullopt, std::nullopt);
    page_shows([](const json& r) { return r["subtitle"] == "Ready"; });
    polling = still_polling();
    return true;
  });
  EXPECT_TRUE(polling);
  EXPECT_EQ(last_report()["leaving"], false);
}

TEST_F(SplashPage, APoisonedStatusLockShowsTheFallbackAndStops) {
  try {
    // Throwing while the guard is held unwinds through it, which leaves the status lock poisoned
    // for the launcher_status calls that follow.
    auto guard = sup_->launch_status.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  bool stopped = false;
  run([&] {
    page_shows([](const json& r) { return !r["err"].is_null(); });
    stopped = polling_stopped();
    return true;
  });
  EXPECT_TRUE(stopped);
  const json r = last_report();
  EXPECT_EQ(r["subtitle"], "Unknown");
  EXPECT_EQ(r["err"], "status lock poisoned");
  // With no status readable, every row stays waiting.
  for (const auto& row : r["rows"]) EXPECT_EQ(row["tag"], "waiting");
}

TEST_F(SplashPage, ARejectedCallIsShownWhilePollingGoesOnAndStaysShown) {
  // fetch_sub returns the value before the decrement, so the calls that see 3, 2 and 1 are
  // rejected and the fourth, seeing 0, gets the real reply.
  auto rejections = std::make_shared<std::atomic<int>>(3);
  bool polling = false;
  run(
      [&] {
        page_shows([](const json& r) { return r["err"] == "lock exploded"; });
        page_shows([](const json& r) { return r["rows"].size() == 6; });
        polling = still_polling();
        return true;
      },
      [rejections](framework::Invoke& invoke) {
        if (invoke.command() == "launcher_status" && rejections->fetch_sub(1) > 0) {
          // The reject text is a JSON string literal, which the page shows as lock exploded.
          invoke.reject("\"lock exploded\"");
          return true;
        }
        return invoke_handler(invoke);
      });
  EXPECT_TRUE(polling);
  // The error from the rejected calls is still shown after later replies succeed.
  EXPECT_EQ(last_report()["err"], "lock exploded");
}

TEST_F(SplashPage, ReadyWithAUrlFadesAndReplacesItselfWithTheDashboard) {
  PageServer server;
  // The served page posts its own address and history length to /report as soon as it loads.
  server.write("index.html", R"(<!doctype html><script>
    fetch("/report", {method: "POST", body: JSON.stringify({href: location.href, history: history.length})});
  </script>)");
  const std::string url = server.url("127.0.0.1", "/");
  bool left = false, arrived = false;
  run([&] {
    // The URL is set only once the page is up, so the fade is seen from a page that was already
    // polling.
    page_shows([](const json& r) { return r["rows"].size() == 6; });
    set_launcher_message(*sup_, true, "Ready", url, std::nullopt);
    left = page_shows([](const json& r) { return r["leaving"] == true; });
    // Arrival is judged from the server's log, not the splash reports, since the splash page is
    // gone by then.
    arrived = wait_until([&] { return !server.reports().empty(); }, 60s);
    return true;
  });
  EXPECT_TRUE(left);
  ASSERT_TRUE(arrived);
  // The splash page is replaced, not left in the history.
  EXPECT_EQ(server.reports().at(0), (json{{"href", url}, {"history", 1}}));
}

}  // namespace
}  // namespace vornell
