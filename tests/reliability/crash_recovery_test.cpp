// A scanner killed outright in the middle of a scan, while it holds a
// table's lock: the next locker gets the abandoned lock, a restarted
// scanner comes up and scans, and the saved-value files are intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "database/shm_segment.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;

uint16_t LockOwner(void* segment) {
  uint16_t owner = 0;
  std::memcpy(&owner, static_cast<uint8_t*>(segment) + kOffLockOwner, sizeof owner);
  return owner;
}

class CrashRecoveryTest : public ScannerTest {};

TEST_F(CrashRecoveryTest, KillDuringLockedScanThenRestart) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  Table(kAO).values[0] = 3.0f;
  Table(kDO).status[0] |= kStatusState;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 3.0f; }));
  Send(kWakeStop);
  ASSERT_EQ(WaitExit(), 0);
  const std::string saved_ao = ReadBytes(saved_dir_ + "/ZORPA1_ao.bin");
  const std::string saved_do = ReadBytes(saved_dir_ + "/ZORPA1_do.bin");
  ASSERT_EQ(saved_ao.size(), 16u);

  // The scanner holds a table's lock only while it publishes, not over
  // the link: watch the locks through fast scans, freeze the scanner when
  // it is seen holding one, and kill it if it still does (else let it go
  // on and watch again).
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const auto owner = static_cast<uint16_t>(pid_ & 0xFFFF);
  void* segments[4];
  int n = 0;
  for (const char* code : {kAI, kDI, kAO, kDO}) segments[n++] = db_GetDataSegment(code);
  void* held = nullptr;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto next_scan = std::chrono::steady_clock::now();
  // Stops the scanner and waits until it really is stopped, so what the
  // segments show can no longer change.
  auto freeze = [&] {
    if (kill(pid_, SIGSTOP) != 0) return false;
    int status = 0;
    return waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  };
  auto held_now = [&]() -> void* {
    for (void* segment : segments)
      if (segment != nullptr && LockOwner(segment) == owner) return segment;
    return nullptr;
  };
  while (held == nullptr && std::chrono::steady_clock::now() < end) {
    if (std::chrono::steady_clock::now() >= next_scan) {
      Send(kWakeScan);
      next_scan += std::chrono::milliseconds(5);
    }
    // Frozen at a random moment, it is caught holding a lock often enough.
    ASSERT_TRUE(freeze());
    held = held_now();
    if (held == nullptr) {
      ASSERT_EQ(kill(pid_, SIGCONT), 0);
    }
  }
  ASSERT_NE(held, nullptr) << "the scanner was never seen holding a table's lock";
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  WaitExit();
  ASSERT_EQ(pid_, -1) << "not reaped";
  EXPECT_EQ(LockOwner(held), owner) << "the dead holder is still recorded";

  // The next locker, bounded: a lock that is never given up hangs it.
  const int locked = vtxtest::RunInChild([&] {
    alarm(5);
    if (shm_Lock(held) != 0) return 1;
    if (LockOwner(held) != static_cast<uint16_t>(getpid() & 0xFFFF)) return 2;
    if (shm_Unlock(held) != 0) return 3;
    return LockOwner(held) == 0 ? 0 : 4;
  });
  EXPECT_EQ(locked, 0) << "-1: hung on the abandoned lock";

  // A restarted scanner takes the lock in its turn and scans.
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  EXPECT_EQ(Message(), "");
  EXPECT_EQ(Table(kAO).values[0], 3.0f);
  Table(kAO).values[0] = 2.0f;
  Send(kWakeScan);
  ASSERT_TRUE(WaitFor([&] { return Table(kAI).values[0] == 2.0f; }));
  EXPECT_EQ(Table(kAI).status[0] & kStatusBad, 0u);

  // The files the killed scanner left are whole and unchanged.
  EXPECT_EQ(ReadBytes(saved_dir_ + "/ZORPA1_ao.bin"), saved_ao);
  EXPECT_EQ(ReadBytes(saved_dir_ + "/ZORPA1_do.bin"), saved_do);
  Send(kWakeStop);
  EXPECT_EQ(WaitExit(), 0);
}

}  // namespace
