// A staging run killed outright (power cut, task manager) leaves only what
// pruning removes, and the next staging of the same release succeeds over it.
//
// The run is killed in a real child process: this test program itself,
// started with a filter naming the running test and kChildPlan pointing at a
// folder that describes the run (see run_child_and_exit).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/launcher_status.h"
#include "platform/current_exe.h"
#include "platform/process.h"
#include "release_signing.h"
#include "support/file_read.h"
#include "support/file_write.h"
#include "update/background_staging.h"
#include "update/manifest_reader.h"
#include "update/pruning.h"
#include "update/update_state.h"
#include "update_road_fixture.h"
#include "zip_builder.h"

namespace vornell {
namespace {

namespace fs = std::filesystem;
using testing::kTestRuntimeId;
using testing::UpdateRoad;

constexpr char kChildPlan[] = "VORNELL_TEST_STAGING_CHILD_PLAN";
constexpr char kOtherRuntime[] = "runtime-aaaaaaaaaaaa";
const std::set<std::string> kStartEntries = {"vornell", "current.txt", "app-0.1.3", kTestRuntimeId};

std::set<std::string> entries(const fs::path& root) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(root)) names.insert(e.path().filename().string());
  return names;
}

std::string read_plan(const fs::path& plan, const char* name) {
  auto text = read_file_bytes(plan / name);
  if (!text) {
    std::fprintf(stderr, "child plan: %s\n", text.error().render().c_str());
    std::_Exit(3);
  }
  return *text;
}

// The child's side: build the supervisor the plan describes and stage. The
// parent kills it somewhere inside; returning at all is a failure of the test,
// reported through the exit code and the "ended" file.
[[noreturn]] void run_child_and_exit(const fs::path& plan) {
  AppConfig config = AppConfig::built_in();
  config.version = "0.1.3";
  config.update_base_url = read_plan(plan, "base_url");
  config.update_public_key_hex = read_plan(plan, "public_key_hex");
  config.release_tag = read_plan(plan, "release_tag");
  config.stage_tag = read_plan(plan, "stage_tag");
  config.ca_bundle_pem = read_plan(plan, "ca.pem");
  LauncherPaths paths;
  paths.install_root = read_plan(plan, "install_root");
  paths.runtime_id = kTestRuntimeId;
  paths.versioned_layout = true;
  auto manifest = read_update_manifest(read_plan(plan, "latest.json"));
  if (!manifest) std::_Exit(4);
  auto sup = std::make_shared<Supervisor>(config, paths, LauncherSettings{}, initial_launcher_status(),
                                          "00112233445566778899aabbccddeeff", std::nullopt, std::nullopt);
  stage_update(*sup, *manifest);
  const auto state = update_state_snapshot(*sup);
  (void)write_file_bytes(plan / "ended", std::string(update_status_text(state.status)) + " " + state.error.value_or(""));
  std::_Exit(5);
}

void write_plan(const fs::path& plan, const Supervisor& sup, const UpdateManifest& manifest) {
  fs::create_directories(plan);
  const std::pair<const char*, std::string> files[] = {
      {"base_url", sup.config.update_base_url},
      {"public_key_hex", sup.config.update_public_key_hex},
      {"release_tag", sup.config.release_tag},
      {"stage_tag", sup.config.stage_tag},
      {"ca.pem", sup.config.ca_bundle_pem},
      {"install_root", sup.paths.install_root.string()},
      {"latest.json", *tools::manifest_json(manifest)},
  };
  for (const auto& [name, text] : files) ASSERT_TRUE(write_file_bytes(plan / name, text).ok()) << name;
}

// Polls until done() or a bound that only catches hangs.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// An app bundle big enough that unpacking it takes a while: many small files.
void make_app_bundle_large(UpdateRoad& road, UpdateManifest& manifest) {
  std::vector<testing::ZipEntrySpec> app_entries{
      testing::unix_entry("vornell-app", "#!/bin/sh\necho " + manifest.version + "\n", 0100755),
      testing::unix_entry("app/stack.py", "# stack"),
  };
  for (int i = 0; i < 30000; ++i) {
    app_entries.push_back(testing::unix_entry("app/lib/m" + std::to_string(i) + ".py", "# module\n"));
  }
  const auto zip = road.host().put("drops/app-" + manifest.version + ".zip", testing::build_zip(app_entries));
  const auto facts = tools::describe_artifact(zip);
  manifest.stage->app_sha256 = facts->sha256_hex;
  manifest.stage->app_bytes = facts->bytes;
  road.sign(manifest);
}

TEST(InterruptedStagingTest, AKilledRunLeavesOnlyWhatPruningRemovesAndStagingAgainSucceeds) {
  if (const char* plan = std::getenv(kChildPlan)) run_child_and_exit(plan);

  const std::string stall = "?stall_at=64&stall=120";
  struct Case {
    const char* what;
    bool stall_runtime;  // the runtime download never finishes
    bool stall_app;      // the app download never finishes
    bool large_app;
    // Present once the child is where it should die.
    std::string kill_when;
    // What the root holds afterwards besides its start.
    std::set<std::string> left;
  };
  const std::vector<Case> cases = {
      {"mid runtime download", true, false, false, "runtime-aaaaaaaaaaaa.zip.tmp",
       {"runtime-aaaaaaaaaaaa.zip.tmp"}},
      {"mid app download", false, true, false, "app-0.1.4.zip.tmp",
       {kOtherRuntime, "app-0.1.4.zip.tmp"}},
      {"mid app extraction", false, false, true, "app-0.1.4.staging",
       {kOtherRuntime, "app-0.1.4.zip.tmp", "app-0.1.4.staging"}},
  };
  const auto exe = platform::current_executable_path();
  ASSERT_TRUE(exe.ok());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdateRoad road;
    auto sup = road.supervisor();
    auto manifest = road.publish("0.1.4", true, true, kOtherRuntime);
    if (c.large_app) make_app_bundle_large(road, manifest);
    UpdateManifest interrupted = manifest;
    if (c.stall_runtime) interrupted.stage->runtime_url += stall;
    if (c.stall_app) interrupted.stage->app_url += stall;
    road.sign(interrupted);

    const fs::path plan = road.root().parent_path() / "plan";
    write_plan(plan, *sup, interrupted);
    platform::LaunchOptions options;
    options.program = *exe;
    options.args = {"--gtest_filter=" + filter};
    options.env = {{kChildPlan, plan.string()}};
    options.stdout_mode = platform::Stdio::null;
    auto child = platform::launch(options);
    ASSERT_TRUE(child.ok()) << child.error().render();

    const fs::path signal = road.root() / c.kill_when;
    const bool reached = eventually([&] {
      if (fs::exists(signal)) return true;
      auto ended = child->try_wait();
      return ended.ok() && ended->has_value();
    });
    ASSERT_TRUE(child->kill().ok());
    const auto status = child->wait();
    ASSERT_TRUE(status.ok());
    ASSERT_TRUE(reached) << "the child never got there";
    const auto outcome = read_file_bytes(plan / "ended");
    ASSERT_EQ(status->signal, 9) << status->text() << " " << (outcome ? *outcome : "(no outcome written)");

    std::set<std::string> expected = kStartEntries;
    expected.insert(c.left.begin(), c.left.end());
    EXPECT_EQ(entries(road.root()), expected);
    // The launcher and the running program never see the half-done work.
    EXPECT_EQ(*read_file_bytes(road.root() / "current.txt"), "app-0.1.3\n");

    // Pruning, on a copy, leaves exactly the running version and its runtime.
    const fs::path pruned = road.root().parent_path() / "pruned";
    fs::copy(road.root(), pruned, fs::copy_options::recursive);
    prune_versions(pruned, "0.1.3", std::nullopt, std::nullopt, std::string(kTestRuntimeId));
    EXPECT_EQ(entries(pruned), kStartEntries);
    EXPECT_EQ(*read_file_bytes(pruned / "current.txt"), "app-0.1.3\n");

    // Staging the same release again, over the leftovers, completes.
    stage_update(*sup, manifest);
    const auto state = update_state_snapshot(*sup);
    EXPECT_EQ(state.status, UpdateStatusWord::ready) << state.error.value_or("");
    EXPECT_EQ(state.error, std::nullopt);
    EXPECT_TRUE(is_version_staged(road.root(), "0.1.4", kOtherRuntime));
    expected = kStartEntries;
    expected.insert({kOtherRuntime, "app-0.1.4"});
    EXPECT_EQ(entries(road.root()), expected);
    if (c.large_app) {
      EXPECT_TRUE(is_file(road.root() / "app-0.1.4" / "app" / "lib" / "m29999.py"));
    }
  }
}

}  // namespace
}  // namespace vornell
