/*
 * Checks events that are waited on as descriptors: manual-reset ones stay set, auto-reset ones
 * release one waiter, and a wait on several reports the index of the first ready one. Whether a
 * wait consumes the signal is told by the flag array passed to os_WaitForAny; without it events
 * stay set.
 */
#include "platform/os_event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(OsEvent, ManualResetStaysSetUntilReset) {
  const int ev = os_CreateEvent(true, false);
  ASSERT_GE(ev, 0);
  EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitTimeout);
  ASSERT_EQ(os_SetEvent(ev), 0);
  ASSERT_EQ(os_SetEvent(ev), 0);
  // Three waits in a row succeed because none of them clears the event.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitObject0);
  ASSERT_EQ(os_ResetEvent(ev), 0);
  EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitTimeout);
  ASSERT_EQ(os_ResetEvent(ev), 0);  // resetting a clear event is no error
  EXPECT_EQ(os_CloseHandle(ev), 0);
}

TEST(OsEvent, AutoResetReleasesExactlyOneWaiterPerSet) {
  const int ev = os_CreateEvent(false, false);
  ASSERT_GE(ev, 0);
  const bool autos[1] = {true};
  std::atomic<int> woken{0};
  // Set twice before anyone can take it: still one signal.
  ASSERT_EQ(os_SetEvent(ev), 0);
  ASSERT_EQ(os_SetEvent(ev), 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i)
    waiters.emplace_back([&] {
      // One thread takes the signal; the other three run into their 500 ms time-out, which bounds
      // the joins below.
      if (os_WaitForAny(&ev, autos, 1, 500) == kOsWaitObject0) ++woken;
    });
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(os_WaitForAny(&ev, autos, 1, 0), kOsWaitTimeout);
  os_CloseHandle(ev);
}

TEST(OsEvent, WaitForAnyReportsTheFirstReadyAndTimesOut) {
  int evs[3];
  for (int& e : evs) ASSERT_GE(e = os_CreateEvent(true, false), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os_WaitForAny(evs, nullptr, 3, 30), kOsWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));

  std::thread setter([&] { os_SetEvent(evs[2]); });
  EXPECT_EQ(os_WaitForAny(evs, nullptr, 3, kOsInfinite), kOsWaitObject0 + 2);
  setter.join();
  // evs[2] is still set from the wait before, so two are ready and the lower index, 1, must be
  // reported.
  os_SetEvent(evs[1]);
  EXPECT_EQ(os_WaitForAny(evs, nullptr, 3, 0), kOsWaitObject0 + 1);

  // Other descriptors share the wait.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // evs[0] was never set, so the byte in the pipe alone can end this wait, at index 1.
  const int mixed[2] = {evs[0], pipefd[0]};
  ASSERT_EQ(write(pipefd[1], "x", 1), 1);
  EXPECT_EQ(os_WaitForAny(mixed, nullptr, 2, 1000), kOsWaitObject0 + 1);
  close(pipefd[0]);
  close(pipefd[1]);
  for (int e : evs) os_CloseHandle(e);
}

TEST(OsEvent, BadArgumentsFail) {
  EXPECT_EQ(os_WaitForAny(nullptr, nullptr, 0, 0), kOsWaitFailed);
  EXPECT_EQ(errno, 87);
  const int ev = os_CreateEvent(true, false);
  ASSERT_GE(ev, 0);
  os_CloseHandle(ev);
  // The closed descriptor must be reported as an invalid handle, code 6, and not waited on.
  EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitFailed);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_SetEvent(ev), -1);
  EXPECT_EQ(errno, 6);
}

}  // namespace
