/*
 * Checks Locked<T>: a guard released by an exception poisons the value, normal or unwinding-time
 * releases leave it clean, and try_lock returns at once when the lock is held.
 */
#include "support/locked.h"

#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vornell {
namespace {

TEST(LockedTest, AHolderLeavingByAnExceptionPoisonsTheLock) {
  Locked<std::string> value("start");
  EXPECT_THROW(
      {
        auto guard = value.lock();
        *guard = "half-changed";
        throw std::runtime_error("fails while holding");
      },
      std::runtime_error);
  // Poisoning is a flag only. It neither rolls back the half-made change nor keeps the lock from
  // being taken again.
  EXPECT_TRUE(value.poisoned());
  auto guard = value.lock();  // still takeable
  EXPECT_TRUE(guard.poisoned());
}

TEST(LockedTest, ANormalReleaseLeavesItClean) {
  Locked<int> value(1);
  { *value.lock() = 2; }
  auto guard = value.lock();
  EXPECT_FALSE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

TEST(LockedTest, ExceptionsInFlightBeforeTakingTheLockDoNotPoison) {
  // A guard taken inside a destructor during unwinding must not blame itself.
  Locked<int> value(0);
  struct TakesLockOnUnwind {
    Locked<int>* v;
    // This destructor runs while the exception thrown below is already in flight.
    ~TakesLockOnUnwind() { *v->lock() += 1; }
  };
  try {
    TakesLockOnUnwind t{&value};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
}

TEST(LockedTest, TryLockNeverWaits) {
  Locked<int> value(0);
  auto held = value.lock();
  // The guard held on this thread makes try_lock fail. If try_lock waited instead, join would
  // never return.
  std::thread other([&] { EXPECT_FALSE(value.try_lock().has_value()); });
  other.join();
}

}  // namespace
}  // namespace vornell
