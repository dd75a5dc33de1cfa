/*
 * Checks that the mutex tracks its holding thread through locking, waiting, a successful try and
 * unlocking.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <thread>

namespace miravo {
namespace {

class MutexTest : public ::testing::Test {
 protected:
  Mutex mu_;
  CondVar cv_{&mu_};
};

TEST_F(MutexTest, AssertHeldPassesForTheHoldingThread) {
  MutexLock lock(&mu_);
  mu_.AssertHeld();
  (void)cv_.WaitFor(std::chrono::milliseconds(1));  // the wait hands the mutex back and retakes it
  mu_.AssertHeld();
}

TEST_F(MutexTest, AssertHeldAbortsWhenNoThreadHoldsTheMutex) {
  EXPECT_DEATH(mu_.AssertHeld(), "does not hold the mutex");
}

TEST_F(MutexTest, AssertHeldAbortsOnAThreadOtherThanTheHolder) {
  MutexLock lock(&mu_);
  // The death test runs this statement in a child process, so the abort there does not end the
  // test run.
  EXPECT_DEATH(std::thread([&] { mu_.AssertHeld(); }).join(), "does not hold the mutex");
}

TEST_F(MutexTest, TryLockRecordsTheHolder) {
  ASSERT_TRUE(mu_.TryLock());
  mu_.AssertHeld();
  mu_.Unlock();
  // Unlocking cleared the recorded holder, so the same thread now fails the check.
  EXPECT_DEATH(mu_.AssertHeld(), "does not hold the mutex");
}

}  // namespace
}  // namespace miravo
