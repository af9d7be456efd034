/*
 * Checks how the shared Supervisor record behaves when it is built, when its last reference is
 * dropped and when a thread fails while holding one of its guarded locks. A real /bin/sleep child
 * shows whether the kill-on-close job ends it. Recording handles placed in the record log, from
 * their destructors, which members were already cleared, so the tests can read off the teardown
 * order and the releasing thread. Other tests take, move, keep and drop an UpdateWorkerTicket to
 * pin down when the single update admission is held and when its hook runs. Each test builds its
 * own record, so no state is shared between them.
 */
#include "core/supervisor.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/thread.h"

namespace vornell {
namespace {

// A 120 s sleep cannot finish inside the 20 s wait, so only a signal can end this child. Its stdin
// is null and it asks for its own process group.
platform::LaunchOptions sleeper() {
  platform::LaunchOptions options;
  options.program = "/bin/sleep";
  options.args = {"120"};
  options.stdin_mode = platform::Stdio::null;
  options.own_process_group = true;
  return options;
}

// The signal that ended our child pid, 0 for a normal end, -1 when it still
// runs after a generous wait.
int wait_for_end(int pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // WNOHANG polling every 10 ms lets a child that never ends fail the test with -1 instead of
  // hanging it. A normal exit reports 0 whatever its exit code, and a waitpid error simply keeps
  // looping until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const int reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The path, settings and just-updated release given here are the values
// StartsWithTheGivenValuesAndEmptyUpdateState compares against.
SupervisorPtr make_supervisor() {
  LauncherPaths paths;
  paths.install_root = "/install";
  paths.data_dir = "/data";
  LauncherSettings settings;
  settings.wow_dir = "/games";
  return std::make_shared<Supervisor>(AppConfig::built_in(), paths, settings, initial_launcher_status(),
                                      "0123456789abcdef0123456789abcdef",
                                      ReleaseInfo{"0.1.3", "notes"}, std::nullopt);
}

// What the record still held when a framework handle was released.
struct Seen {
  // A *_cleared flag is true when that member equals its default-constructed value. A *_held flag
  // is true while the handle or optional is still filled.
  bool paths_cleared = false;
  bool settings_cleared = false;
  bool status_cleared = false;
  bool token_cleared = false;
  bool just_updated_cleared = false;
  bool menu_item_held = false;
  bool app_handle_held = false;
  bool dashboard_child_held = false;
  bool job_held = false;
  // The thread that ran the logging destructor, compared with a worker's id.
  std::thread::id thread;
};

// Logs a snapshot under "update_menu_item" from its destructor. It keeps raw pointers, so the log
// vector must outlive the record that owns this handle.
class RecordingMenuItem : public MenuItemHandle {
 public:
  RecordingMenuItem(Supervisor* sup, std::vector<std::pair<std::string, Seen>>* log) : sup_(sup), log_(log) {}
  ~RecordingMenuItem() override { log_->emplace_back("update_menu_item", look(*sup_)); }
  Status set_text(const std::string&) override { return {}; }

  // Reads each member through unguarded() and takes no lock, because it is called from inside the
  // record's own teardown.
  static Seen look(Supervisor& sup) {
    Seen s;
    s.paths_cleared = sup.paths == LauncherPaths{};
    s.settings_cleared = sup.settings.unguarded() == LauncherSettings{};
    s.status_cleared = sup.launch_status.unguarded() == LauncherStatus{};
    s.token_cleared = sup.ui_token.empty();
    s.just_updated_cleared = !sup.just_updated.unguarded().has_value();
    s.menu_item_held = sup.update_menu_item.unguarded() != nullptr;
    s.app_handle_held = sup.app_handle.unguarded() != nullptr;
    s.dashboard_child_held = sup.dashboard_child.unguarded().has_value();
    s.job_held = sup.job.unguarded().has_value();
    s.thread = std::this_thread::get_id();
    return s;
  }

 private:
  Supervisor* sup_;
  std::vector<std::pair<std::string, Seen>>* log_;
};

// Logs the same snapshot under "app_handle" when it is destroyed.
class RecordingApp : public AppHandle {
 public:
  RecordingApp(Supervisor* sup, std::vector<std::pair<std::string, Seen>>* log) : sup_(sup), log_(log) {}
  ~RecordingApp() override { log_->emplace_back("app_handle", RecordingMenuItem::look(*sup_)); }
  void exit(int) override {}

 private:
  Supervisor* sup_;
  std::vector<std::pair<std::string, Seen>>* log_;
};

TEST(SupervisorTest, TeardownReleasesMembersInDeclarationOrder) {
  std::vector<std::pair<std::string, Seen>> log;
  auto sup = make_supervisor();
  auto job = platform::new_kill_on_close_job();
  ASSERT_TRUE(job.has_value());
  *sup->job.lock() = std::move(job);
  auto options = sleeper();
  // This is called only after the job is stored in the record, so the new child can be assigned to
  // that job; check_member then confirms it.
  options.job = job_for_new_child(*sup);
  auto child = platform::launch(options);
  ASSERT_TRUE(child.ok()) << child.error().render();
  const int pid = child->id();
  ASSERT_TRUE((*sup->job.lock())->check_member(*child).ok());
  *sup->dashboard_child.lock() = std::move(*child);
  *sup->update_menu_item.lock() = std::make_shared<RecordingMenuItem>(sup.get(), &log);
  *sup->app_handle.lock() = std::make_shared<RecordingApp>(sup.get(), &log);

  // This was the only reference, so the record is torn down right here and both recording
  // destructors run.
  sup.reset();

  // Exactly two entries are expected, one per recording handle.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, "update_menu_item");
  EXPECT_EQ(log[1].first, "app_handle");
  for (const auto& [member, seen] : log) {
    SCOPED_TRACE(member);
    // Everything declared earlier is gone already...
    EXPECT_TRUE(seen.paths_cleared);
    EXPECT_TRUE(seen.settings_cleared);
    EXPECT_TRUE(seen.status_cleared);
    EXPECT_TRUE(seen.token_cleared);
    EXPECT_TRUE(seen.just_updated_cleared);
  }
  // ...and what is declared later is still there.
  EXPECT_TRUE(log[0].second.app_handle_held);
  EXPECT_FALSE(log[1].second.menu_item_held);
  EXPECT_TRUE(log[1].second.dashboard_child_held);
  EXPECT_TRUE(log[1].second.job_held);
  // Releasing the job is what ends the sleeper, so the child dies by SIGKILL and not by finishing.
  EXPECT_EQ(wait_for_end(pid), SIGKILL);
}

TEST(SupervisorTest, ReleasingTheLastReferenceEndsTheDashboardOnlyThroughTheJob) {
  // The same release is run once with a job and once without, so the two outcomes can be compared.
  for (const bool with_job : {true, false}) {
    SCOPED_TRACE(with_job ? "with a job" : "without a job");
    auto sup = make_supervisor();
    if (with_job) {
      auto job = platform::new_kill_on_close_job();
      ASSERT_TRUE(job.has_value());
      *sup->job.lock() = std::move(job);
    }
    auto options = sleeper();
    options.job = job_for_new_child(*sup);
    auto child = platform::launch(options);
    ASSERT_TRUE(child.ok()) << child.error().render();
    const int pid = child->id();
    if (with_job) {
      ASSERT_TRUE((*sup->job.lock())->check_member(*child).ok());
    }
    *sup->dashboard_child.lock() = std::move(*child);

    // Released on another thread, as any holder may be the last.
    std::thread([held = std::move(sup)]() mutable { held.reset(); }).join();

    if (with_job) {
      // The job went with the record and took the child with it.
      EXPECT_EQ(wait_for_end(pid), SIGKILL);
    } else {
      // Releasing the record only closes our handles: the process lives on,
      // so the signal that ends it is the test's own.
      ::kill(pid, SIGUSR1);
      // If something other than this SIGUSR1 had ended the child, its recorded signal would
      // differ.
      EXPECT_EQ(wait_for_end(pid), SIGUSR1);
    }
  }
}

TEST(SupervisorTest, AJobTakenAndClosedEarlierIsNotClosedAgain) {
  auto sup = make_supervisor();
  auto job = platform::new_kill_on_close_job();
  ASSERT_TRUE(job.has_value());
  *sup->job.lock() = std::move(job);

  // As a shutdown does: take the job out and close it.
  std::optional<platform::JobHandle> taken = std::exchange(*sup->job.lock(), std::nullopt);
  ASSERT_TRUE(taken.has_value());
  taken->close();

  // A child started afterwards belongs to no job; the final release leaves it alone.
  auto child = platform::launch(sleeper());
  ASSERT_TRUE(child.ok());
  const int pid = child->id();
  // The closed job does not claim this child.
  EXPECT_FALSE(taken->check_member(*child).ok());
  *sup->dashboard_child.lock() = std::move(*child);
  // The record goes first while it still holds the child, then the already closed job handle is
  // dropped.
  sup.reset();
  taken.reset();
  // A kill sent before the test's own signal would be the one that ends it.
  ::kill(pid, SIGUSR1);
  EXPECT_EQ(wait_for_end(pid), SIGUSR1);
}

TEST(SupervisorTest, TheThreadThatReleasesTheLastReferenceTearsDown) {
  std::vector<std::pair<std::string, Seen>> log;
  auto sup = make_supervisor();
  *sup->app_handle.lock() = std::make_shared<RecordingApp>(sup.get(), &log);

  std::thread worker([held = sup]() mutable {
    // The caller has let go of its own reference by now.
    while (held.use_count() > 1) std::this_thread::yield();
    held.reset();
  });
  // The id is read before join, because a joined std::thread no longer reports its id.
  const auto worker_id = worker.get_id();
  sup.reset();
  worker.join();

  ASSERT_EQ(log.size(), 1u);
  // The app handle's destructor ran on the worker, the thread that dropped the last reference.
  EXPECT_EQ(log[0].second.thread, worker_id);
}

TEST(SupervisorTest, StartsWithTheGivenValuesAndEmptyUpdateState) {
  auto sup = make_supervisor();
  EXPECT_EQ(sup->paths.install_root, "/install");
  EXPECT_EQ(sup->settings.lock()->wow_dir, "/games");
  // A fresh record reports idle with no further detail.
  EXPECT_EQ(*sup->update_status.lock(), (UpdateStatus{UpdateStatusWord::idle, std::nullopt}));
  EXPECT_FALSE(sup->pending_update.lock()->has_value());
  EXPECT_FALSE(sup->update_progress.lock()->has_value());
  EXPECT_EQ(*sup->just_updated.lock(), (ReleaseInfo{"0.1.3", "notes"}));
  EXPECT_EQ(*sup->update_menu_item.lock(), nullptr);
  EXPECT_EQ(*sup->app_handle.lock(), nullptr);
  EXPECT_FALSE(sup->dashboard_child.lock()->has_value());
  EXPECT_FALSE(sup->job.lock()->has_value());
  EXPECT_EQ(sup->bridge_port.load(), 0);
  EXPECT_FALSE(sup->stopping.load());
  EXPECT_FALSE(sup->update_busy.load());
}

// Whether each lock of the record is poisoned, in declaration order.
std::vector<bool> poison_marks(Supervisor& s) {
  return {s.settings.poisoned(),        s.launch_status.poisoned(), s.pending_update.poisoned(),
          s.update_status.poisoned(),   s.update_progress.poisoned(), s.just_updated.poisoned(),
          s.update_menu_item.poisoned(), s.app_handle.poisoned(),   s.dashboard_child.poisoned(),
          s.job.poisoned(),             s.versions_lock.poisoned()};
}

TEST(SupervisorTest, AThreadFailingUnderOneLockPoisonsOnlyThatLock) {
  struct Case {
    std::string member;
    std::size_t index;  // in poison_marks
    std::function<void(Supervisor&)> fail_while_holding;
  };
  // The guard is still alive when the exception leaves, so it is released during unwinding. The
  // test expects that to poison this one lock only.
  const auto fail = [](auto&& guard) {
    (void)guard;
    throw std::runtime_error("holder fails");
  };
  const std::vector<Case> cases = {
      {"settings", 0, [&](Supervisor& s) { fail(s.settings.lock()); }},
      {"launch_status", 1, [&](Supervisor& s) { fail(s.launch_status.lock()); }},
      {"pending_update", 2, [&](Supervisor& s) { fail(s.pending_update.lock()); }},
      {"update_status", 3, [&](Supervisor& s) { fail(s.update_status.lock()); }},
      {"update_progress", 4, [&](Supervisor& s) { fail(s.update_progress.lock()); }},
      {"just_updated", 5, [&](Supervisor& s) { fail(s.just_updated.lock()); }},
      {"update_menu_item", 6, [&](Supervisor& s) { fail(s.update_menu_item.lock()); }},
      {"app_handle", 7, [&](Supervisor& s) { fail(s.app_handle.lock()); }},
      {"dashboard_child", 8, [&](Supervisor& s) { fail(s.dashboard_child.lock()); }},
      {"job", 9, [&](Supervisor& s) { fail(s.job.lock()); }},
      {"versions_lock", 10, [&](Supervisor& s) { fail(*s.versions_lock.try_lock()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto sup = make_supervisor();
    // The catch keeps the exception from escaping the thread. The copied pointer keeps the record
    // alive while the worker runs.
    std::thread worker([&c, held = sup] {
      try {
        c.fail_while_holding(*held);
      } catch (const std::runtime_error&) {
      }
    });
    worker.join();

    // Eleven entries, matching poison_marks. For example, the "job" case expects only index 9 set.
    std::vector<bool> expected(11, false);
    expected[c.index] = true;
    EXPECT_EQ(poison_marks(*sup), expected);

    // The mark stays, and every lock can still be taken.
    EXPECT_TRUE(poison_marks(*sup)[c.index]);
    // Poisoning only marks a lock: for example, after the "settings" case, settings.try_lock still
    // succeeds.
    EXPECT_TRUE(sup->settings.try_lock().has_value());
    EXPECT_TRUE(sup->job.try_lock().has_value());
    EXPECT_TRUE(sup->versions_lock.try_lock().has_value());
  }
}

TEST(SupervisorTest, AnUpdateTicketAdmitsOneWorkerUntilItIsDropped) {
  auto sup = make_supervisor();
  auto first = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(UpdateWorkerTicket::taken(*sup));
  // A second take fails while the first ticket holds the admission.
  EXPECT_FALSE(UpdateWorkerTicket::try_take(sup).has_value());

  // Moving hands the admission on; the moved-from ticket gives nothing back.
  std::optional<UpdateWorkerTicket> moved(std::move(*first));
  // Resetting the moved-from ticket leaves the admission taken.
  first.reset();
  EXPECT_TRUE(UpdateWorkerTicket::taken(*sup));
  moved.reset();
  EXPECT_FALSE(UpdateWorkerTicket::taken(*sup));

  auto again = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(again.has_value());
  // keep_until_exit consumes the ticket, so resetting the optional afterwards does not give the
  // admission back.
  std::move(*again).keep_until_exit();
  again.reset();
  EXPECT_TRUE(UpdateWorkerTicket::taken(*sup));
}

TEST(SupervisorTest, AnUpdateTicketsHookRunsJustBeforeTheAdmissionIsGivenBack) {
  auto sup = make_supervisor();
  std::vector<bool> taken_when_run;
  auto ticket = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(ticket.has_value());
  ticket->run_before_release([&] { taken_when_run.push_back(UpdateWorkerTicket::taken(*sup)); });

  // The hook travels with the admission.
  std::optional<UpdateWorkerTicket> moved(std::move(*ticket));
  ticket.reset();
  EXPECT_TRUE(taken_when_run.empty());
  moved.reset();
  // One entry, read as true: the hook ran once, while the admission was still held.
  EXPECT_EQ(taken_when_run, std::vector<bool>{true});
  EXPECT_FALSE(UpdateWorkerTicket::taken(*sup));

  // An admission kept until exit is never given back, so the hook never runs.
  auto kept = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(kept.has_value());
  kept->run_before_release([&] { taken_when_run.push_back(true); });
  std::move(*kept).keep_until_exit();
  kept.reset();
  // Still one entry: the second hook never ran.
  EXPECT_EQ(taken_when_run.size(), 1u);
}

TEST(SupervisorTest, AWorkerThatThrowsLeavesTheUpdateAdmissionFree) {
  auto sup = make_supervisor();
  auto box = std::make_shared<std::optional<UpdateWorkerTicket>>(UpdateWorkerTicket::try_take(sup));
  ASSERT_TRUE(box->has_value());
  auto worker = platform::start_thread({}, [box] {
    // The ticket is moved into a local, so its destructor runs while the thrown exception unwinds
    // the worker.
    UpdateWorkerTicket held = std::move(**box);
    throw std::runtime_error("the worker failed");
  });
  ASSERT_TRUE(worker) << worker.error().message();
  box.reset();
  // join reports false because the worker ended by an exception.
  EXPECT_FALSE(worker->join());  // it ended by the exception
  // The admission is free again, so a fresh take succeeds.
  EXPECT_TRUE(UpdateWorkerTicket::try_take(sup).has_value());
}

}  // namespace
}  // namespace vornell
