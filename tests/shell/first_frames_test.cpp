// What a user sees of window "main" from the moment it is mapped: grabbed
// frame by frame from the X display while the real splash page loads and
// polls launcher_status. The frames are kept as PNGs under test-artefacts.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

#include "app_harness.h"
#include "core/launcher_status.h"
#include "core/supervisor.h"
#include "frame_watch.h"
#include "shell/embedded_ui.h"
#include "shell/shell_events.h"
#include "shell/shell_setup.h"
#include "wait_until.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::Frame;
using testing::FrameWatch;
using testing::Rect;
using testing::Seen;
using testing::wait_until;

constexpr std::uint32_t kCard = 0x151b24;

// Reports the number of checklist rows through the invoke API every 40 ms.
constexpr const char* kRowCounter = R"JS((() => {
  if (!window.vornellHost) return;
  setInterval(() => {
    const steps = document.getElementById("steps");
    if (steps) window.vornellHost.invoke("report", {rows: steps.querySelectorAll(".step").length});
  }, 40);
})();)JS";

class FirstFrames : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Seen hanging here: JavaScriptCore's collector thread suspends the
    // main thread with a signal and waits for the answer forever, as
    // ThreadSanitizer holds the signal back: a deadlock of the two, not of
    // ours. The frames say nothing about threads, which the other shell
    // tests cover under ThreadSanitizer.
    GTEST_SKIP() << "JavaScriptCore's signal-based thread suspension deadlocks under ThreadSanitizer";
#endif
  }

  // Runs window "main" as the setup hook builds it, with the row counter in
  // place of the page script (which installs nothing on the splash page).
  // hold_rows: launcher_status answers without steps until rows_allowed_.
  void run(const std::function<void(const testing::MappedWindow&)>& drive, bool hold_rows) {
    ASSERT_TRUE(watch_.ok());
    auto sup = std::make_shared<Supervisor>(AppConfig::built_in(), LauncherPaths{}, LauncherSettings{},
                                            initial_launcher_status(), std::string(32, 'a'), std::nullopt,
                                            std::nullopt);
    framework::WindowOptions options = main_window_options(*sup);
    options.initialization_script = kRowCounter;
    testing::AppRunSpec spec;
    spec.context.app_name = "first-frames-test";
    spec.context.assets = embedded_ui_assets();
    spec.windows = {options};
    spec.configure = [sup](framework::AppBuilder& builder) { builder.manage(sup); };
    spec.invoke = [seen = seen_, allowed = rows_allowed_, hold_rows](framework::Invoke& invoke) {
      seen->add(invoke.command(), json::parse(invoke.args_json()));
      if (invoke.command() == "report") return true;
      if (invoke.command() == "launcher_status" && hold_rows && !allowed->load()) {
        invoke.resolve(R"({"ready":false,"message":"Starting Vornell…","url":null,"error":null,"steps":[]})");
        return true;
      }
      return invoke_handler(invoke);
    };
    auto once = std::make_shared<bool>(false);
    spec.done = [&, once] {
      if (!*once) {
        *once = true;
        const auto mapped = watch_.wait_for_map(1000, 40s);
        EXPECT_TRUE(mapped) << "window main was never mapped";
        if (mapped) drive(*mapped);
      }
      return true;
    };
    spec.timeout = 170s;  // under the test's own 180 s
    const auto result = testing::run_app(spec);
    ASSERT_EQ(result.error, "");
    ASSERT_TRUE(result.finished);
  }

  std::size_t rows_shown() const {
    const auto reports = seen_->args_of("report");
    return reports.empty() ? 0 : reports.back()["rows"].get<std::size_t>();
  }

  // Grabs frames, as fast as they come, handing each to look() until it
  // says enough. Only the first few and the newest are kept: at full size a
  // slow start would otherwise pile up gigabytes of them.
  void grab_until(unsigned long window, const std::function<bool(const Frame&)>& look) {
    wait_until([&] {
      auto frame = watch_.grab(window);
      if (!frame) return false;
      const bool enough = look(*frame);
      if (first_frames_.size() < 3) first_frames_.push_back(*frame);
      newest_ = std::move(*frame);
      return enough;
    }, 50s);
  }

  void keep(const Frame& frame, const std::string& name) const {
    fs::create_directories(VORNELL_TEST_ARTEFACTS);
    EXPECT_TRUE(save_png(frame, fs::path(VORNELL_TEST_ARTEFACTS) / name));
  }

  FrameWatch watch_;  // before the window exists, so that its map is seen
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<std::atomic<bool>> rows_allowed_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<Frame> first_frames_;
  std::optional<Frame> newest_;
};

TEST_F(FirstFrames, AreDarkFromTheMapUntilTheChecklistIsUp) {
  std::size_t frames = 0, frames_at_rows = 0;
  std::optional<testing::FrameClock::time_point> first_at;
  std::string light;  // the frames that were not dark, with the share that was
  run([&](const testing::MappedWindow& mapped) {
    grab_until(mapped.id, [&](const Frame& frame) {
      ++frames;
      if (!first_at) first_at = frame.at;
      if (!testing::is_dark(frame)) {
        const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(frame.at - *first_at);
        light += "\n  frame " + std::to_string(frames - 1) + " at +" + std::to_string(after.count()) + " ms: " +
                 std::to_string(static_cast<int>(100 * testing::dark_share(frame))) + " % dark";
      }
      if (frames_at_rows == 0 && rows_shown() == 6) frames_at_rows = frames;
      // A few more once the rows are in the page, so that they are painted.
      return frames_at_rows > 0 && frames >= frames_at_rows + 5;
    });
  }, false);
  ASSERT_GT(frames_at_rows, 0u) << "the checklist never showed its rows";
  ASSERT_TRUE(newest_);
  for (std::size_t i = 0; i < first_frames_.size(); ++i) {
    keep(first_frames_[i], "first-frames-" + std::to_string(i) + ".png");
  }
  keep(*newest_, "first-frames-last.png");
  EXPECT_EQ(light, "") << "of " << frames << " frames";
}

TEST_F(FirstFrames, TheCardKeepsItsPlaceAndSizeWhenTheRowsArrive) {
  std::optional<Rect> before, after;
  std::size_t frames_at_rows = 0;
  run([&](const testing::MappedWindow& mapped) {
    // The card up, and the page past two answers without steps.
    grab_until(mapped.id, [&](const Frame& frame) {
      return seen_->count("launcher_status") >= 2 && (before = testing::bounds_of(frame, kCard)).has_value();
    });
    if (newest_) keep(*newest_, "card-before-rows.png");
    rows_allowed_->store(true);
    std::size_t frames = 0;
    grab_until(mapped.id, [&](const Frame& frame) {
      ++frames;
      after = testing::bounds_of(frame, kCard);
      const bool moved = before && after && (after->x != before->x || after->y != before->y ||
                                             after->width != before->width || after->height != before->height);
      if (frames_at_rows == 0 && rows_shown() == 6) frames_at_rows = frames;
      return moved || (frames_at_rows > 0 && frames >= frames_at_rows + 5);
    });
    if (newest_) keep(*newest_, "card-with-rows.png");
  }, true);
  ASSERT_TRUE(before) << "the card never showed";
  ASSERT_TRUE(after);
  EXPECT_GT(frames_at_rows, 0u) << "the checklist never showed its rows";
  EXPECT_EQ(after->x, before->x);
  EXPECT_EQ(after->y, before->y);
  EXPECT_EQ(after->width, before->width);
  EXPECT_EQ(after->height, before->height);
}

}  // namespace
}  // namespace vornell
