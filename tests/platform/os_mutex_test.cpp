/*
 * Exercises named, file-backed mutexes through threads, forked children and handles opened by
 * name. The fixture creates one mutex per test, and the test then takes and releases it by handle,
 * by a second handle or by pinned state. Results come back as wait codes, as 0 or -1, and as
 * numbers in errno, which belongs to the calling thread. Code running in a child reports through
 * its exit code, because a failed expectation there would not reach the parent's test run.
 */
#include "platform/os_mutex.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_security.h"
#include "support/test_env.h"

namespace {

// The backslashes become directory levels: the layout test finds this mutex at
// mutex/Global/Global/qv_test.mut under the object directory. Children open the same mutex by this
// name.
constexpr const char* kName = "Global\\Global\\qv_test.mut";

class Mutex : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0);
    handle_ = os_CreateMutex(&sa_, kName);
    ASSERT_GE(handle_, 0);
  }
  void TearDown() override {
    // The guard matters to the pinned-state test, which closes the handle itself and sets handle_
    // to -1.
    if (handle_ >= 0) os_CloseHandle(handle_);
  }
  OsSecurityAttributes sa_{};
  int handle_ = -1;
};

TEST_F(Mutex, FileLayoutAndCreateOrOpen) {
  // SetUp has just created the mutex, so 0 here means newly made. The second create below also
  // returns a valid handle but leaves 183, which is how a caller tells the two cases apart.
  EXPECT_EQ(os_GetLastError(), 0);
  const std::string path = env_.object_dir() + "/mutex/Global/Global/qv_test.mut";
  const std::string bytes = vtxtest::ReadFile(path);
  ASSERT_EQ(bytes.size(), 64u);
  // The explicit length of 8 keeps the three zero bytes after \x01; without it the expected string
  // would end after five characters.
  EXPECT_EQ(bytes.substr(0, 8), std::string("VTXM\x01\0\0\0", 8));
  EXPECT_EQ(bytes.substr(48), std::string(16, '\0'));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const int second = os_CreateMutex(&sa_, kName);
  ASSERT_GE(second, 0);
  EXPECT_EQ(os_GetLastError(), 183);
  // Both handles name one mutex: ownership follows the thread.
  ASSERT_EQ(os_WaitForMutex(second, kOsInfinite), kOsWaitObject0);
  // Taken through second, then seen and released through handle_: the level belongs to the thread
  // and not to the handle that took it.
  EXPECT_TRUE(os_MutexHeldByCaller(handle_));
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  os_CloseHandle(second);

  EXPECT_EQ(os_OpenMutex("Global\\Global\\missing.mut"), -1);
  EXPECT_EQ(errno, 2);
  // A failed open must not leave a file behind, or a later create would find an existing mutex.
  EXPECT_FALSE(std::filesystem::exists(env_.object_dir() + "/mutex/Global/Global/missing.mut"));
  // The file has the right size of 64 bytes but the wrong content, so the refusal has to come from
  // looking at the bytes. The error is 6 here, against 2 for a name that does not exist.
  vtxtest::WriteFile(env_.object_dir() + "/mutex/bogus", std::string(64, 'x'));
  EXPECT_EQ(os_OpenMutex("bogus"), -1);
  EXPECT_EQ(errno, 6);
}

TEST_F(Mutex, RecursivePerThreadAndOnlyTheOwnerReleases) {
  ASSERT_EQ(os_WaitForMutex(handle_, kOsInfinite), kOsWaitObject0);
  // A zero timeout on a mutex this thread already holds succeeds at once and adds a second level.
  ASSERT_EQ(os_WaitForMutex(handle_, 0), kOsWaitObject0);
  uint32_t other = 0;
  int release_rc = 0, release_err = 0;
  std::thread([&] {
    other = os_WaitForMutex(handle_, 20);
    release_rc = os_ReleaseMutex(handle_);
    // Copied inside the thread because errno is per thread; the main thread would read its own
    // value.
    release_err = errno;
  }).join();
  EXPECT_EQ(other, kOsWaitTimeout);
  EXPECT_EQ(release_rc, -1);
  EXPECT_EQ(release_err, 288);
  // Giving up the inner level keeps the mutex; the outer one gives it up.
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  EXPECT_TRUE(os_MutexHeldByCaller(handle_));
  // One of two levels is left, so the other thread must still time out.
  std::thread([&] { other = os_WaitForMutex(handle_, 20); }).join();
  EXPECT_EQ(other, kOsWaitTimeout);
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  // Two acquisitions allow two releases; the third fails with 288, as it does for a thread that
  // never held the mutex.
  EXPECT_EQ(os_ReleaseMutex(handle_), -1);
  EXPECT_EQ(errno, 288);
  EXPECT_FALSE(os_MutexHeldByCaller(handle_));
  std::thread([&] {
    other = os_WaitForMutex(handle_, 20);
    release_rc = os_ReleaseMutex(handle_);
  }).join();
  EXPECT_EQ(other, kOsWaitObject0);
  EXPECT_EQ(release_rc, 0);
}

TEST_F(Mutex, TwoThreadsExcludeEachOther) {
  long counter = 0;
  // These are plain variables on purpose: the mutex is their only protection. A hole in it shows
  // up as overlap or as lost increments that leave counter below 2 * 20000 = 40000. They are read
  // only after both joins.
  bool inside = false;
  bool overlap = false;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      if (os_WaitForMutex(handle_, kOsInfinite) != kOsWaitObject0) return;
      if (inside) overlap = true;
      inside = true;
      counter = counter + 1;
      inside = false;
      os_ReleaseMutex(handle_);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 40000);
}

TEST_F(Mutex, ExcludesOtherProcesses) {
  // Both pipes are made before the fork so that parent and child share them. The child sends "L"
  // once it holds the mutex and keeps it until "U" arrives, so the order of steps does not depend
  // on timing.
  int to_parent[2], to_child[2];
  ASSERT_EQ(pipe(to_parent), 0);
  ASSERT_EQ(pipe(to_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int h = os_OpenMutex(kName);
    char c = 0;
    // Leaves with _exit so that the child does not run the rest of the test program. The codes 1,
    // 2 and 3 tell which step failed.
    if (h < 0 || os_WaitForMutex(h, kOsInfinite) != kOsWaitObject0) _exit(1);
    if (write(to_parent[1], "L", 1) != 1 || read(to_child[0], &c, 1) != 1) _exit(2);
    _exit(os_ReleaseMutex(h) == 0 ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(os_WaitForMutex(handle_, 0), kOsWaitTimeout);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(os_WaitForMutex(handle_, 30), kOsWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
  ASSERT_EQ(write(to_child[1], "U", 1), 1);
  // The child may not have released yet when "U" has been written, hence the unlimited wait. The
  // result is a plain acquisition and not an abandoned one, because the child releases before it
  // exits.
  EXPECT_EQ(os_WaitForMutex(handle_, kOsInfinite), kOsWaitObject0);
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
}

// The forking thread's cached id must not follow it into the child, which
// would then take itself for the parent's holder.
TEST_F(Mutex, ForkedChildDoesNotHoldWhatItsParentHolds) {
  ASSERT_EQ(os_WaitForMutex(handle_, kOsInfinite), kOsWaitObject0);
  ASSERT_TRUE(os_MutexHeldByCaller(handle_));
  const int handle = handle_;
  // The child uses the handle number it inherited, so only the identity of the caller differs from
  // the parent. It must be refused as owner and must also find the mutex taken.
  EXPECT_EQ(vtxtest::RunInChild([handle] {
              if (os_MutexHeldByCaller(handle)) return 1;
              if (os_ReleaseMutex(handle) != -1 || errno != kOsErrorNotOwner) return 2;
              if (os_WaitForMutex(handle, 0) != kOsWaitTimeout) return 3;
              return 0;
            }),
            0);
  EXPECT_TRUE(os_MutexHeldByCaller(handle_));
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
}

TEST_F(Mutex, AbandonedByADeadHolderIsAcquired) {
  EXPECT_EQ(vtxtest::RunInChild([] {
              const int h = os_OpenMutex(kName);
              if (h < 0) return 1;
              if (os_WaitForMutex(h, kOsInfinite) != kOsWaitObject0) return 2;
              if (os_WaitForMutex(h, kOsInfinite) != kOsWaitObject0) return 3;
              return 0;  // ends holding it twice
            }),
            0);
  // An abandoned result still means the caller now owns the mutex, so it has to be released like
  // any other acquisition.
  EXPECT_EQ(os_WaitForMutex(handle_, 1000), kOsWaitAbandoned);
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  EXPECT_EQ(os_ReleaseMutex(handle_), -1);  // one level only, not the dead one's two
  // Healthy again, here and elsewhere.
  EXPECT_EQ(os_WaitForMutex(handle_, 0), kOsWaitObject0);
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  // A new process must see the plain result too: the abandoned mark has to be gone from the shared
  // state, not just from this process.
  EXPECT_EQ(vtxtest::RunInChild([] {
              const int h = os_OpenMutex(kName);
              if (h < 0 || os_WaitForMutex(h, 0) != kOsWaitObject0) return 1;
              return os_ReleaseMutex(h) == 0 ? 0 : 2;
            }),
            0);
}

// The state a caller keeps instead of its handle: the same mutex, the same
// ownership rules, an abandoned mutex acquired by a wait without limit, and
// still usable once every handle is closed.
TEST_F(Mutex, PinnedStateIsTheMutexItself) {
  EXPECT_EQ(os_PinMutex(12345), nullptr);
  EXPECT_EQ(errno, 6);
  const int h = os_OpenMutex(kName);
  ASSERT_GE(h, 0);
  OsMutexState* state = os_PinMutex(h);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(os_PinMutex(handle_), state);  // one state per mutex, whichever handle

  ASSERT_EQ(os_WaitForPinnedMutex(state, kOsInfinite), kOsWaitObject0);
  ASSERT_EQ(os_WaitForPinnedMutex(state, kOsInfinite), kOsWaitObject0);
  EXPECT_TRUE(os_MutexHeldByCaller(handle_));
  int other = -1;
  // The error is fetched in the thread that made the call. A release that wrongly succeeded would
  // give 0, which differs from both the starting -1 and the expected error.
  std::thread([&] { other = os_ReleasePinnedMutex(state) == -1 ? os_GetLastError() : 0; }).join();
  EXPECT_EQ(other, kOsErrorNotOwner);
  EXPECT_EQ(os_ReleasePinnedMutex(state), 0);
  EXPECT_TRUE(os_PinnedMutexHeldByCaller(state));
  // The two levels were taken through the pinned state; one is given back through it and the other
  // through a handle, so both must count on the same owner and depth.
  EXPECT_EQ(os_ReleaseMutex(handle_), 0);
  EXPECT_FALSE(os_PinnedMutexHeldByCaller(state));
  EXPECT_EQ(os_ReleasePinnedMutex(state), -1);
  EXPECT_EQ(errno, kOsErrorNotOwner);

  ASSERT_EQ(os_CloseHandle(h), 0);
  ASSERT_EQ(os_CloseHandle(handle_), 0);
  // Keeps TearDown from closing the same number again.
  handle_ = -1;
  EXPECT_EQ(vtxtest::RunInChild([] {
              const int c = os_OpenMutex(kName);
              if (c < 0) return 1;
              return os_WaitForMutex(c, kOsInfinite) == kOsWaitObject0 ? 0 : 2;  // dies holding it
            }),
            0);
  EXPECT_EQ(os_WaitForPinnedMutex(state, kOsInfinite), kOsWaitAbandoned);
  EXPECT_TRUE(os_PinnedMutexHeldByCaller(state));
  EXPECT_EQ(os_ReleasePinnedMutex(state), 0);
  EXPECT_EQ(os_WaitForPinnedMutex(state, 0), kOsWaitObject0);
  EXPECT_EQ(os_ReleasePinnedMutex(state), 0);
}

TEST_F(Mutex, ClosedHandleFails) {
  const int h = os_OpenMutex(kName);
  ASSERT_GE(h, 0);
  ASSERT_EQ(os_CloseHandle(h), 0);
  // handle_ is still open on this mutex, so the failure concerns the closed number and not the
  // mutex.
  EXPECT_EQ(os_WaitForMutex(h, 0), kOsWaitFailed);
  EXPECT_EQ(errno, 6);
  EXPECT_EQ(os_ReleaseMutex(h), -1);
  EXPECT_EQ(errno, 6);
}

}  // namespace
