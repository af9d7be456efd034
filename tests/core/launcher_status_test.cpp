/*
 * Tests the JSON text launcher_status_json gives for a LauncherStatus, and the functions that
 * change a Supervisor's shared launch status through its lock. The JSON tests compare exact text,
 * including escaping, null fields and the word used for each step state. Each state test starts
 * from a new Supervisor holding initial_launcher_status. It applies set_step_state,
 * set_launcher_message and fail_startup and reads the result through launcher_status_snapshot. The
 * last test poisons the status lock and checks that later changes are dropped and that the
 * snapshot returns a fixed fallback status.
 */
#include "core/launcher_status.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/supervisor.h"

namespace vornell {
namespace {

// A Supervisor with the built-in config, empty paths and settings and the initial status; the
// 32-character token is the one these tests run with.
std::shared_ptr<Supervisor> make_supervisor() {
  return std::make_shared<Supervisor>(AppConfig::built_in(), LauncherPaths{}, LauncherSettings{},
                                      initial_launcher_status(), "0123456789abcdef0123456789abcdef",
                                      std::nullopt, std::nullopt);
}

TEST(LauncherStatusJsonTest, InitialStatusIsByteExact) {
  EXPECT_EQ(launcher_status_json(initial_launcher_status()),
            "{\"ready\":false,\"message\":\"Starting Vornell\xE2\x80\xA6\",\"url\":null,\"error\":null,"
            "\"steps\":["
            "{\"id\":\"ingress\",\"label\":\"Ingress\",\"detail\":\"Capture plane & inputs\",\"state\":\"pending\"},"
            "{\"id\":\"sensing\",\"label\":\"Sensing\",\"detail\":\"Vision & audio\",\"state\":\"pending\"},"
            "{\"id\":\"sensing_ui\",\"label\":\"UI Sensing\",\"detail\":\"HUD, bags & windows\",\"state\":\"pending\"},"
            "{\"id\":\"world\",\"label\":\"World\",\"detail\":\"Terrain & navmesh\",\"state\":\"pending\"},"
            "{\"id\":\"core\",\"label\":\"Core\",\"detail\":\"Agent & actions\",\"state\":\"pending\"},"
            "{\"id\":\"nav_web\",\"label\":\"Dashboard\",\"detail\":\"Local UI server\",\"state\":\"pending\"}]}");
}

TEST(LauncherStatusJsonTest, EscapesTexts) {
  LauncherStatus s{true, "a \"quoted\"\nline\x01", "http://127.0.0.1:47620/", std::nullopt, {}};
  EXPECT_EQ(launcher_status_json(s),
            "{\"ready\":true,\"message\":\"a \\\"quoted\\\"\\nline\\u0001\","
            "\"url\":\"http://127.0.0.1:47620/\",\"error\":null,\"steps\":[]}");
}

TEST(LauncherStatusJsonTest, EachStepStateIsSentAsItsWord) {
  const std::pair<StepState, std::string> cases[] = {
      {StepState::pending, "pending"},
      {StepState::starting, "starting"},
      {StepState::ready, "ready"},
      {StepState::error, "error"},
  };
  for (const auto& [state, word] : cases) {
    SCOPED_TRACE(word);
    // A status with a single step, so only the state word differs between cases.
    const LauncherStatus s{false, "m", std::nullopt, std::nullopt, {{"core", "Core", "Agent & actions", state}}};
    EXPECT_EQ(launcher_status_json(s),
              "{\"ready\":false,\"message\":\"m\",\"url\":null,\"error\":null,\"steps\":["
              "{\"id\":\"core\",\"label\":\"Core\",\"detail\":\"Agent & actions\",\"state\":\"" + word + "\"}]}");
  }
}

TEST(LauncherStatusTest, SettersChangeOnlyWhatTheySay) {
  auto sup = make_supervisor();
  set_step_state(*sup, "ingress", StepState::ready);
  set_step_state(*sup, "sensing", StepState::starting);
  set_step_state(*sup, "world", StepState::starting);
  // An unknown id changes nothing, so the list still holds exactly the six default steps.
  set_step_state(*sup, "no_such_step", StepState::ready);  // never adds a step
  set_launcher_message(*sup, true, "Ready", "http://127.0.0.1:47620/", std::nullopt);

  auto s = launcher_status_snapshot(*sup);
  ASSERT_EQ(s.steps.size(), 6u);
  EXPECT_EQ(s.steps[0].state, StepState::ready);
  EXPECT_EQ(s.steps[1].state, StepState::starting);
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.url, "http://127.0.0.1:47620/");

  // Only the first "starting" step turns into "error".
  fail_startup(*sup, "Service failed", "detail text");
  s = launcher_status_snapshot(*sup);
  EXPECT_EQ(s.steps[1].state, StepState::error);
  EXPECT_EQ(s.steps[3].state, StepState::starting);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.message, "Service failed");
  EXPECT_EQ(s.url, std::nullopt);
  EXPECT_EQ(s.error, "detail text");

  // With no step starting, the message still changes.
  set_step_state(*sup, "world", StepState::ready);
  // With world now ready no step is starting, yet the message is still replaced.
  fail_startup(*sup, "Again", "more");
  s = launcher_status_snapshot(*sup);
  EXPECT_EQ(s.message, "Again");
  EXPECT_EQ(s.steps[3].state, StepState::ready);
}

TEST(LauncherStatusTest, APoisonedLockFreezesTheStatusAndTheSnapshotFallsBack) {
  auto sup = make_supervisor();
  set_step_state(*sup, "ingress", StepState::ready);
  try {
    // The guard is destroyed while the exception unwinds, which is what leaves the status lock
    // poisoned.
    auto guard = sup->launch_status.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // Ignored once the lock is poisoned: the fallback below shows neither ready nor the URL.
  set_launcher_message(*sup, true, "Ready", "http://x/", std::nullopt);
  const auto s = launcher_status_snapshot(*sup);
  // The fallback carries ready false, message "Unknown", an error naming the poisoned lock and
  // default_steps(), so even ingress's earlier ready state is gone.
  EXPECT_EQ(s, (LauncherStatus{false, "Unknown", std::nullopt, "status lock poisoned", default_steps()}));
}

}  // namespace
}  // namespace vornell
