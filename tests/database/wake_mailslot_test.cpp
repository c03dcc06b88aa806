#include "database/wake_mailslot.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "platform/os_security.h"
#include "support/damaged_frames.h"
#include "support/peer_process.h"
#include "support/test_env.h"

namespace {

// What the handlers saw. The vector is touched by handlers (under the wake
// lock) and read by the test only while it holds the gate closed.
std::vector<int32_t> g_codes;
std::atomic<int> g_count{0};
std::thread::id g_handler_thread;

int record(int32_t code) {
  g_codes.push_back(code);
  g_handler_thread = std::this_thread::get_id();
  ++g_count;
  return 0;
}

int count_only(int32_t) {
  ++g_count;
  return 0;
}

using Clock = std::chrono::steady_clock;

class Wake : public vtxtest::IsolatedTest {
 protected:
  void TearDown() override { wake_Uninstall(); }

  void install(WakeHandler h = record) {
    errno = 99;
    ASSERT_EQ(wake_Install(h), nullptr);
    ASSERT_EQ(errno, 0);
  }

  // The main loop's way: look with the gate closed, wait with it open.
  void wait_for_codes(size_t n) {
    for (;;) {
      ASSERT_EQ(wake_SetGate(1), 0);
      if (g_codes.size() >= n) return;
      wake_WaitTicks(0);
    }
  }

  // Work for a peer process (forked before install) that sends `codes` to
  // this process.
  static std::function<int()> sender(const std::vector<int32_t>& codes) {
    const uint32_t parent = os_GetCurrentProcessId();
    return [parent, codes] {
      for (const int32_t c : codes) {
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (wake_Send(parent, c) != 0) {
          if (errno != 112 || Clock::now() > give_up) return 1;
          sched_yield();  // the slot is full until our reader takes codes
        }
      }
      return 0;
    };
  }
};

TEST_F(Wake, SendsToTheMailslotNamedAfterThePid) {
  OsSecurityAttributes sa{};
  ASSERT_EQ(os_BuildSecurityAttributes(&sa), 0);
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\qv_1234.slt", 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(1234, -2), 0);
  uint8_t buf[8];
  uint32_t got = 0;
  ASSERT_EQ(os_ReadMailslot(slot, buf, sizeof buf, &got, -1), 0);
  ASSERT_EQ(got, 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{0xFE, 0xFF, 0xFF, 0xFF}));
  os_CloseHandle(slot);

  EXPECT_EQ(wake_Send(1235, 300), -1);
  EXPECT_EQ(errno, 2);

  // The own mailslot follows the same rule.
  install();
  EXPECT_TRUE(std::filesystem::exists(env_.object_dir() + "/mailslot/qv_" +
                                      std::to_string(os_GetCurrentProcessId()) + ".slt"));
}

// Senders keep a receiver's mailslot open between codes; a receiver that
// went away, or made its mailslot again, must not lose the next code to
// the old one.
TEST_F(Wake, ACodeFollowsTheReceiverToItsNewMailslot) {
  OsSecurityAttributes sa{};
  ASSERT_EQ(os_BuildSecurityAttributes(&sa), 0);
  const char* name = "\\\\.\\mailslot\\qv_1234.slt";
  auto read_code = [](int slot) {
    uint8_t buf[8] = {};
    uint32_t got = 0;
    if (os_ReadMailslot(slot, buf, sizeof buf, &got, -1) != 0 || got != 4) return -1;
    return static_cast<int>(buf[0]);
  };
  int slot = os_CreateMailslot(name, 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(1234, 1), 0);
  ASSERT_EQ(wake_Send(1234, 2), 0);
  EXPECT_EQ(read_code(slot), 1);
  EXPECT_EQ(read_code(slot), 2);
  os_CloseHandle(slot);

  EXPECT_EQ(wake_Send(1234, 3), -1);
  EXPECT_EQ(errno, 2);

  slot = os_CreateMailslot(name, 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(1234, 4), 0);
  EXPECT_EQ(read_code(slot), 4);
  // Made again while a sender still held the old one open.
  os_CloseHandle(slot);
  slot = os_CreateMailslot(name, 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(1234, 5), 0);
  EXPECT_EQ(read_code(slot), 5);
  os_CloseHandle(slot);
}

// A receiver killed while a sender keeps its mailslot open, and the name
// then taken by another process (a new one of the same pid): the kept
// handle leads nowhere, and the next code goes to the new mailslot.
TEST_F(Wake, ACodeFollowsTheNameToTheProcessThatTookItOver) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    errno = 99;
    const char ok = wake_Install(count_only) == nullptr && errno == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1 || ok != 'y') _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } reap{child};
  close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  char ok = 0;
  const bool installed = poll(&p, 1, 10000) == 1 && read(ready[0], &ok, 1) == 1 && ok == 'y';
  close(ready[0]);
  ASSERT_TRUE(installed);
  const uint32_t pid = static_cast<uint32_t>(child);
  ASSERT_EQ(wake_Send(pid, 300), 0);

  // Killed: its FIFO stays behind without a reader.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  reap.pid = 0;
  EXPECT_EQ(wake_Send(pid, 301), -1);
  EXPECT_EQ(errno, 2);

  OsSecurityAttributes sa{};
  ASSERT_EQ(os_BuildSecurityAttributes(&sa), 0);
  const std::string name = "\\\\.\\mailslot\\qv_" + std::to_string(pid) + ".slt";
  const int slot = os_CreateMailslot(name.c_str(), 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(pid, 302), 0);
  uint8_t buf[8] = {};
  uint32_t got = 0;
  ASSERT_EQ(os_ReadMailslot(slot, buf, sizeof buf, &got, -1), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(buf[0] | buf[1] << 8, 302);
  os_CloseHandle(slot);
}

TEST_F(Wake, Windows9xNamesTheMailslotInHexadecimal) {
  os_TestSetPlatformId(1);
  OsSecurityAttributes sa{};
  ASSERT_EQ(os_BuildSecurityAttributes(&sa), 0);
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\process\\4D2", 0, 0, &sa);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(wake_Send(1234, 300), 0);
  uint32_t count = 0;
  ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, nullptr, &count, nullptr), 0);
  EXPECT_EQ(count, 1u);
  os_CloseHandle(slot);

  os_TestSetProcessId(0xABCDE);
  install();
  EXPECT_TRUE(std::filesystem::exists(env_.object_dir() + "/mailslot/process/ABCDE"));
}

TEST_F(Wake, CodesSentWhileTheGateIsClosedAllArriveInOrder) {
  std::vector<int32_t> sent;
  for (int i = 0; i < 1000; ++i) sent.push_back(i * 7 - 300);
  vtxtest::PeerProcess peer(sender(sent));
  install();
  ASSERT_EQ(wake_SetGate(1), 0);
  peer.Go();
  ASSERT_EQ(peer.Wait(), 0);  // everything is queued while the gate is shut
  EXPECT_TRUE(g_codes.empty());
  wait_for_codes(sent.size());
  EXPECT_EQ(g_codes, sent);
  EXPECT_EQ(wake_GetLastCode(), sent.back());
  wake_ClearLastCode();
  EXPECT_EQ(wake_GetLastCode(), 0);
}

TEST_F(Wake, WaitWithoutTimeLimitEndsOnlyWithADispatch) {
  install();
  ASSERT_EQ(wake_SetGate(1), 0);
  std::atomic<bool> sent{false};
  const uint32_t self = os_GetCurrentProcessId();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = true;
    // From another thread of this process: dispatched here, past the gate.
    wake_Send(self, 300);
  });
  wake_WaitTicks(0);
  EXPECT_TRUE(sent.load());
  sender.join();
  ASSERT_EQ(wake_SetGate(1), 0);
  EXPECT_EQ(g_codes, std::vector<int32_t>{300});

  // With nothing sent, a limited wait runs its time.
  const auto start = Clock::now();
  wake_WaitTicks(5);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
}

TEST_F(Wake, ACodeHandledJustBeforeTheWaitStillEndsIt) {
  install();
  // Gate open, as after the loop's work: a code handled now, before the wait
  // begins, must not be slept through.
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 302), 0);
  const auto start = Clock::now();
  wake_Wait(10000);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  // It was seen now; the next wait sleeps again.
  const auto again = Clock::now();
  wake_Wait(30);
  EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(30));
}

TEST_F(Wake, NoHandlerRunsWhileTheGateIsClosed) {
  const uint32_t parent = os_GetCurrentProcessId();
  vtxtest::PeerProcess flood([parent] {
    // Flood until the mailslot goes away with the test's uninstall.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < give_up) {
      if (wake_Send(parent, 300) == 0) continue;
      if (errno != 112) return 0;
      sched_yield();  // full: let the reader work
    }
    return 1;
  });
  install(count_only);
  flood.Go();
  int changed = 0;
  for (int round = 0; round < 5000; ++round) {
    ASSERT_EQ(wake_SetGate(1), 0);
    const int before = g_count.load();
    for (int i = 0; i < 2000 && g_count.load() == before; ++i) {
    }
    if (g_count.load() != before) ++changed;
    ASSERT_EQ(wake_SetGate(0), 0);
    if (round % 100 == 0) wake_WaitTicks(0);  // make sure codes do flow
  }
  EXPECT_EQ(changed, 0);
  EXPECT_GT(g_count.load(), 0);
  wake_Uninstall();
  EXPECT_EQ(flood.Wait(), 0);
}

TEST_F(Wake, SendingToTheOwnProcess) {
  install();
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 11), 0);
  EXPECT_EQ(g_handler_thread, std::this_thread::get_id());  // ran at once, here
  ASSERT_EQ(wake_SetGate(1), 0);
  EXPECT_EQ(g_codes, std::vector<int32_t>{11});

  // The gate's holder cannot wait for itself: its codes wait for the gate.
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 12), 0);
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 13), 0);
  EXPECT_EQ(g_codes, std::vector<int32_t>{11});
  ASSERT_EQ(wake_SetGate(0), 0);
  ASSERT_EQ(wake_SetGate(1), 0);
  EXPECT_EQ(g_codes, (std::vector<int32_t>{11, 12, 13}));

  // A code queued that way also ends the next wait.
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 14), 0);
  const auto start = Clock::now();
  wake_Wait(10000);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  ASSERT_EQ(wake_SetGate(1), 0);
  EXPECT_EQ(g_codes.back(), 14);
}

TEST_F(Wake, ReinstallingSwapsTheHandlerAndKeepsTheGate) {
  install(count_only);
  ASSERT_EQ(wake_SetGate(1), 0);
  errno = 99;
  EXPECT_EQ(wake_Install(record), &count_only);
  EXPECT_EQ(errno, 0);
  ASSERT_EQ(wake_Send(os_GetCurrentProcessId(), 5), 0);  // still closed: queued
  EXPECT_TRUE(g_codes.empty());
  ASSERT_EQ(wake_SetGate(0), 0);
  ASSERT_EQ(wake_SetGate(1), 0);
  EXPECT_EQ(g_codes, std::vector<int32_t>{5});
  EXPECT_EQ(g_count.load(), 1);
}

TEST_F(Wake, OnlyFourByteMessagesAreCodes) {
  install();
  const std::string own = "qv_" + std::to_string(os_GetCurrentProcessId()) + ".slt";
  const int w = wake_OpenSlot(own.c_str());
  ASSERT_GE(w, 0);
  ASSERT_EQ(os_WriteMailslot(w, "\x01\x02\x03", 3), 3);
  ASSERT_EQ(os_WriteMailslot(w, "\x01\x00\x00\x00\x00", 5), 5);
  ASSERT_EQ(os_WriteMailslot(w, "\x2c\x01\x00\x00", 4), 4);
  os_CloseHandle(w);
  wait_for_codes(1);
  EXPECT_EQ(g_codes, std::vector<int32_t>{300});
}

TEST_F(Wake, WaitSetHoldsTenHandles) {
  EXPECT_EQ(wake_SetGate(1), -1);  // not installed
  install();
  std::vector<int> events;
  for (int i = 0; i < 9; ++i) {
    events.push_back(os_CreateEvent(true, false));
    EXPECT_EQ(wake_AddHandle(events.back()), 0) << i;
  }
  const int extra = os_CreateEvent(true, false);
  EXPECT_EQ(wake_AddHandle(extra), -1);
  EXPECT_EQ(wake_RemoveHandle(extra), -1);

  // Any handle of the set ends the wait.
  os_SetEvent(events[4]);
  const auto start = Clock::now();
  wake_Wait(10000);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(5000));
  EXPECT_EQ(wake_RemoveHandle(events[4]), 0);
  EXPECT_EQ(wake_AddHandle(extra), 0);
  for (int e : events) os_CloseHandle(e);
  os_CloseHandle(extra);
}

TEST_F(Wake, UninstallStopsTheReaderAndFreesTheMailslot) {
  wake_Uninstall();  // never installed: nothing happens
  install();
  const uint32_t self = os_GetCurrentProcessId();
  wake_Uninstall();
  // Our own mailslot is gone for other processes, and its FIFO with it.
  EXPECT_FALSE(std::filesystem::exists(env_.object_dir() + "/mailslot/qv_" +
                                       std::to_string(self) + ".slt"));
  EXPECT_EQ(
      vtxtest::RunInChild([self] { return wake_Send(self, 300) == -1 && errno == 2 ? 0 : 1; }), 0);
  EXPECT_EQ(wake_Send(self, 300), 0);  // dropped: nothing installed
  EXPECT_TRUE(g_codes.empty());
  // Not installed, a wait only sleeps, and one without limit returns.
  wake_Wait(0);
  wake_Uninstall();

  vtxtest::PeerProcess peer(sender({301}));  // no reader thread now: safe to fork
  vtxtest::PeerProcess late(sender({302, 303}));
  install();
  peer.Go();
  wait_for_codes(1);
  EXPECT_EQ(g_codes, std::vector<int32_t>{301});
  EXPECT_EQ(peer.Wait(), 0);

  // Codes held at the closed gate do not keep the reader from ending.
  late.Go();
  EXPECT_EQ(late.Wait(), 0);
  wake_Uninstall();
  EXPECT_EQ(g_codes, std::vector<int32_t>{301});
}

// A damaged frame on the wake-up mailslot, queued with codes behind it
// (the reader holds a code at the closed gate meanwhile): every code
// arrives, and none is made up from the damage.
class WakeDamage : public Wake, public ::testing::WithParamInterface<vtxtest::Damage> {};

TEST_P(WakeDamage, EveryCodeAfterADamagedFrameArrives) {
  install();
  const std::string own = "qv_" + std::to_string(os_GetCurrentProcessId()) + ".slt";
  const int w = wake_OpenSlot(own.c_str());
  ASSERT_GE(w, 0);
  ASSERT_EQ(wake_SetGate(1), 0);
  std::vector<int32_t> sent = {999};
  ASSERT_EQ(os_WriteMailslot(w, &sent[0], 4), 4);
  const std::string bad = GetParam().bytes(4, 4);
  ASSERT_EQ(::write(w, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  for (int32_t code = 300; code <= 305; ++code) {
    sent.push_back(code);
    ASSERT_EQ(os_WriteMailslot(w, &code, 4), 4);
  }
  os_CloseHandle(w);
  const auto give_up = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    ASSERT_EQ(wake_SetGate(1), 0);
    if (g_codes.size() >= sent.size() || Clock::now() > give_up) break;
    wake_WaitTicks(100);
  }
  EXPECT_EQ(g_codes, sent);
}

INSTANTIATE_TEST_SUITE_P(Cases, WakeDamage, ::testing::ValuesIn(vtxtest::kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

