#include "core/dashboard_port_wait.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vornell {
namespace {

using namespace std::chrono_literals;

// What the world looks like at one attempt.
struct Attempt {
  bool stopping = false;
  bool answers = false;
  bool child_ended = false;
  bool childs_listener = true;
};

constexpr Attempt kRefused{};
constexpr Attempt kOurs{.answers = true};
constexpr Attempt kForeign{.answers = true, .childs_listener = false};
constexpr Attempt kEnded{.child_ended = true};
constexpr Attempt kForeignAfterEnd{.answers = true, .child_ended = true, .childs_listener = false};
constexpr Attempt kStopping{.stopping = true};

// Plays a script of attempts (the last one repeats) and records what the wait
// asked for.
class ScriptedChecks {
 public:
  explicit ScriptedChecks(std::vector<Attempt> script) : script_(std::move(script)) {}

  DashboardPortChecks checks() {
    return {
        .stopping = [this] { return now().stopping; },
        .port_answers =
            [this](std::chrono::milliseconds timeout) {
              timeouts.push_back(timeout);
              return now().answers;
            },
        .child_ended = [this]() -> std::optional<platform::ExitStatus> {
          if (!now().child_ended) return std::nullopt;
          return platform::ExitStatus{.code = 3, .signal = std::nullopt};
        },
        .listener_is_childs = [this] { return now().childs_listener; },
        .pause =
            [this](std::chrono::milliseconds pause) {
              pauses.push_back(pause);
              ++at_;
            },
    };
  }

  std::vector<std::chrono::milliseconds> timeouts;  // one per connection attempt
  std::vector<std::chrono::milliseconds> pauses;

 private:
  const Attempt& now() const { return script_[std::min(at_, script_.size() - 1)]; }
  std::vector<Attempt> script_;
  std::size_t at_ = 0;
};

TEST(DashboardPortWaitTest, CountsOnlyTheRunningChildsListener) {
  struct Case {
    const char* name;
    int attempts;
    std::vector<Attempt> script;
    DashboardPortOutcome outcome;
    std::size_t connects;
  };
  using enum DashboardPortOutcome;
  const Case cases[] = {
      {"answers at once", 80, {kOurs}, open, 1},
      {"answers at the last attempt", 4, {kRefused, kRefused, kRefused, kOurs}, open, 4},
      {"one attempt too few", 3, {kRefused, kRefused, kRefused, kOurs}, timed_out, 3},
      {"never answers", 5, {kRefused}, timed_out, 5},
      {"no attempts at all", 0, {kOurs}, timed_out, 0},
      {"child ends before its port answers", 80, {kRefused, kEnded}, child_ended, 2},
      {"someone else's listener while the child runs", 6, {kForeign}, timed_out, 6},
      {"someone else's listener, then the child's", 80, {kForeign, kForeign, kOurs}, open, 3},
      {"someone else's listener after the child ended", 80, {kForeign, kForeignAfterEnd}, child_ended, 2},
      {"an answer after the child ended is not ours", 80, {{.answers = true, .child_ended = true}}, child_ended, 1},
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
    EXPECT_EQ(world.pauses, std::vector<std::chrono::milliseconds>(c.outcome == stopped ? c.connects : pauses, 180ms));
    if (c.outcome == child_ended) {
      ASSERT_TRUE(result.exit);
      EXPECT_EQ(result.exit->text(), "exit code: 3");
    } else {
      EXPECT_FALSE(result.exit);
    }
  }
}

}  // namespace
}  // namespace vornell
