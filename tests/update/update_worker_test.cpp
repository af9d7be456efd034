/*
 * Tests the worker admission on a Supervisor built with no update host. A worker started with
 * start_update_worker keeps its ticket for as long as its body runs and gives it back when the
 * body returns or throws. It clears the thread's OpenSSL error state before that release.
 * fail_update_work records the failure and the menu text before the admission is free. Each body
 * reports through promises, and because the release happens after the body returns on another
 * thread, the tests poll with wait_until instead of checking once.
 */
#include "update/update_worker.h"

#include <chrono>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include "update/update_state.h"
#include "update_road_fixture.h"
#include "wait_until.h"

namespace vornell {
namespace {

using testing::RecordingMenuItem;

// The workers need no update host, only the record.
SupervisorPtr make_supervisor() {
  return std::make_shared<Supervisor>(AppConfig::built_in(), LauncherPaths{}, LauncherSettings{},
                                      initial_launcher_status(), "0123456789abcdef0123456789abcdef", std::nullopt,
                                      std::nullopt);
}

// The body blocks on a shared future until the test sets it, so the test can inspect the admission
// while the worker's thread is known to be inside the body.
TEST(UpdateWorkerTest, TheWorkerHoldsTheAdmissionAndGivesItBackAtItsEnd) {
  auto sup = make_supervisor();
  auto ticket = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(ticket.has_value());

  std::promise<void> go;
  std::promise<bool> held_while_running;
  auto go_seen = go.get_future().share();
  auto started = start_update_worker(*ticket, [&, go_seen](UpdateWorkerTicket) {
    held_while_running.set_value(UpdateWorkerTicket::taken(*sup));
    go_seen.wait();
  });
  ASSERT_TRUE(started) << started.error().message();
  // Getting this future means the body has started, so the check below cannot run before the
  // worker holds the ticket.
  EXPECT_TRUE(held_while_running.get_future().get());
  // While one worker holds the admission a second try_take yields nothing, so only one worker can
  // run at a time.
  EXPECT_FALSE(UpdateWorkerTicket::try_take(sup).has_value());
  go.set_value();
  // The release comes on the worker's thread after the body returns, so a single check right after
  // set_value could still see it taken.
  EXPECT_TRUE(testing::wait_until([&] { return !UpdateWorkerTicket::taken(*sup); }));
}

// Whoever sees the admission free may end the program at once, while the
// worker's thread still ends; what OpenSSL keeps for that thread would then be
// left allocated. The worker drops it before it gives the admission back.
TEST(UpdateWorkerTest, AWorkerDropsItsOpenSslStateBeforeItGivesTheAdmissionBack) {
  auto sup = make_supervisor();
  auto ticket = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(ticket.has_value());
  std::promise<bool> error_queued;
  std::promise<bool> error_left_after_release;
  auto started = start_update_worker(*ticket, [&](UpdateWorkerTicket held) {
    ERR_raise(ERR_LIB_USER, ERR_R_PASSED_INVALID_ARGUMENT);  // as a failed TLS handshake leaves one
    error_queued.set_value(ERR_peek_error() != 0);
    { UpdateWorkerTicket given_back = std::move(held); }
    error_left_after_release.set_value(ERR_peek_error() != 0);
    // Looking made the state anew; this thread is done with OpenSSL.
    OPENSSL_thread_stop();
  });
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(error_queued.get_future().get());
  EXPECT_FALSE(error_left_after_release.get_future().get());
  EXPECT_TRUE(testing::wait_until([&] { return !UpdateWorkerTicket::taken(*sup); }));
}

TEST(UpdateWorkerTest, AWorkerThatThrowsGivesTheAdmissionBack) {
  auto sup = make_supervisor();
  auto ticket = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(ticket.has_value());
  // A throwing body still counts as a started worker; the exception must not keep the admission,
  // or no later update could run.
  auto started = start_update_worker(*ticket, [](UpdateWorkerTicket) { throw std::runtime_error("the check failed"); });
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(testing::wait_until([&] { return UpdateWorkerTicket::try_take(sup).has_value(); }));
}

// fail_update_work runs on the calling thread, so every effect is checked directly after it
// returns, with no polling.
TEST(UpdateWorkerTest, AFailureIsShownBeforeTheAdmissionIsGivenBack) {
  auto sup = make_supervisor();
  auto menu_item = std::make_shared<RecordingMenuItem>();
  *sup->update_menu_item.lock() = menu_item;
  // Progress is set first so the test can see that a failure clears it.
  set_progress(*sup, UpdateProgress{"downloading_app", 1, 2, 50});
  auto ticket = UpdateWorkerTicket::try_take(sup);
  ASSERT_TRUE(ticket.has_value());
  fail_update_work(*sup, std::move(*ticket), "no route to host", "Retry");
  // Already free on return, which together with the checks below shows the failure was recorded
  // before the release.
  EXPECT_FALSE(UpdateWorkerTicket::taken(*sup));
  const UpdateState state = update_state_snapshot(*sup);
  EXPECT_EQ(state.status, UpdateStatusWord::error);
  EXPECT_EQ(state.error, "no route to host");
  EXPECT_FALSE(state.progress.has_value());
  ASSERT_FALSE(menu_item->texts().empty());
  EXPECT_EQ(menu_item->texts().back(), "Retry");
}

}  // namespace
}  // namespace vornell
