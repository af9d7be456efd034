/*
 * Tests wait_for_dashboard_port against a scripted world instead of real processes and sockets.
 * ScriptedChecks gives the wait its four callbacks, which all read the current Attempt. Only pause
 * moves the script on, so each round sees one step, and the last step repeats. The table test
 * checks the outcome, the number of probes made with the connect timeout, the pauses that follow
 * them, and the exit status reported when the child has ended.
 */
#include "core/dashboard_port_wait.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornell {
namespace {

using namespace std::chrono_literals;

// What the world looks like at one attempt.
struct Attempt {
  bool stopping = false;
  PortAnswer answer = PortAnswer::nobody;
  std::optional<int> child_exit;  // the child's exit code once it has ended
};

// kRefused: nothing answers on the port and the child is still running.
constexpr Attempt kRefused{};
constexpr Attempt kOurs{.answer = PortAnswer::the_job};
constexpr Attempt kForeign{.answer = PortAnswer::someone_else};
// A child that exited with code 3 without serving the port; the cases expect the text "exit code:
// 3" for it.
constexpr Attempt kFailed{.child_exit = 3};
constexpr Attempt kForeignAfterFailure{.answer = PortAnswer::someone_else, .child_exit = 3};
constexpr Attempt kStopping{.stopping = true};

// Plays a script of attempts (the last one repeats) and records what the wait
// asked for.
class ScriptedChecks {
 public:
  explicit ScriptedChecks(std::vector<Attempt> script) : script_(std::move(script)) {}

  DashboardPortChecks checks() {
    return {
        .stopping = [this] { return now().stopping; },
        .probe =
            [this](std::chrono::milliseconds timeout) {
              timeouts.push_back(timeout);
              return now().answer;
            },
        .child_ended = [this]() -> std::optional<platform::ExitStatus> {
          if (!now().child_exit) return std::nullopt;
          return platform::ExitStatus{.code = *now().child_exit, .signal = std::nullopt};
        },
        .pause =
            [this](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              // Advancing on pause rather than on probe keeps the stopping, probe and child_ended
              // calls of one round reading the same step.
              ++at_;
            },
    };
  }

  std::vector<std::chrono::milliseconds> timeouts;  // one per connection attempt
  std::vector<std::chrono::milliseconds> pauses;

 private:
  // Clamping the index makes the last Attempt repeat for every later call. It needs a non-empty
  // script, and every case supplies at least one step.
  const Attempt& now() const { return script_[std::min(at_, script_.size() - 1)]; }
  std::vector<Attempt> script_;
  std::size_t at_ = 0;
};

TEST(DashboardPortWaitTest, CountsOnlyAServerOfTheJob) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<Attempt> script;
    DashboardPortOutcome outcome;
    // The expected number of probes, each made with the 150 ms connect timeout.
    std::size_t connects;
  };
  using enum DashboardPortOutcome;
  // The child exits with code 0, which the cases treat as not ending the wait: probing goes on
  // until the job's server answers or the attempts run out.
  constexpr Attempt kEndedWell{.child_exit = 0};
  // A foreign answer never counts as open. Once the child has failed, that round ends as
  // child_ended even though someone else answers.
  const Case cases[] = {
      {"answers at once", 80, {kOurs}, open, 1},
      {"answers at the last attempt", 4, {kRefused, kRefused, kRefused, kOurs}, open, 4},
      {"one attempt too few", 3, {kRefused, kRefused, kRefused, kOurs}, timed_out, 3},
      {"never answers", 5, {kRefused}, timed_out, 5},
      {"no attempts at all", 0, {kOurs}, timed_out, 0},
      {"child fails before its port answers", 80, {kRefused, kFailed}, child_ended, 2},
      {"someone else serves while the child runs", 6, {kForeign}, timed_out, 6},
      {"someone else serves, then the job", 80, {kForeign, kForeign, kOurs}, open, 3},
      {"someone else serves after the child failed", 80, {kForeign, kForeignAfterFailure}, child_ended, 2},
      {"the child handed the port on and ended well", 80,
       {kRefused, kEndedWell, {.answer = PortAnswer::the_job, .child_exit = 0}}, open, 3},
      {"the child ended well and nothing of the job serves", 4, {kEndedWell}, timed_out, 4},
      {"someone else serves after the child ended well", 4, {{.answer = PortAnswer::someone_else, .child_exit = 0}},
       timed_out, 4},
      {"stopping before the first attempt", 80, {kStopping}, stopped, 0},
      {"stopping while waiting", 80, {kRefused, kRefused, kStopping}, stopped, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedChecks world(c.script);
    const DashboardPortWaitOptions options{.attempts = c.attempts, .connect_timeout = 150ms, .pause = 180ms};
    const DashboardPortWaitResult result = wait_for_dashboard_port(options, world.checks());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(world.timeouts, std::vector<std::chrono::milliseconds>(c.connects, 150ms));
    // A pause follows every attempt that did not end the wait.
    const std::size_t pauses = c.outcome == timed_out ? c.connects : c.connects > 0 ? c.connects - 1 : 0;
    // A stop is checked before each probe, so it follows a pause: "stopping while waiting" gives 2
    // probes and 2 pauses.
    EXPECT_EQ(world.pauses, std::vector<std::chrono::milliseconds>(c.outcome == stopped ? c.connects : pauses, 180ms));
    if (c.outcome == child_ended) {
      ASSERT_TRUE(result.exit);
      // Only the code-3 failures in the table reach this branch.
      EXPECT_EQ(result.exit->text(), "exit code: 3");
    } else {
      EXPECT_FALSE(result.exit);
    }
  }
}

}  // namespace
}  // namespace vornell
