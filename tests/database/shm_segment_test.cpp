#include "database/shm_segment.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "database/platform_info.h"
#include "database/wake_mailslot.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_mutex.h"
#include "platform/os_process.h"
#include "platform/os_security.h"
#include "support/peer_process.h"
#include "support/small_tmpfs.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Offsets count from the start of the mapping, head included: 112 is the data length, 116 the lock
// depth and 128 the first data byte.
uint16_t u16(const void* seg, size_t off) { return shm_Load16(seg, off); }
uint32_t u32(const void* seg, size_t off) { return shm_Load32(seg, off); }

// Owns the mailslots a test opens. TearDown uninstalls the wake-up handler and closes the handles,
// so a test that calls wake_Install or listen_as needs no clean-up of its own.
class Shm : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0); }
  void TearDown() override {
    wake_Uninstall();
    for (int s : slots_) os_CloseHandle(s);
  }

  // A mailslot standing for process `pid`, to see what is sent to it.
  int listen_as(uint32_t pid) {
    // The decimal pid is part of the name, so a test can receive for a process that need not
    // exist: listen_as(4711) opens qv_4711.slt. Tests open the mailslot before they signal.
    const std::string name = "\\\\.\\mailslot\\qv_" + std::to_string(pid) + ".slt";
    const int slot = os_CreateMailslot(name.c_str(), 0, 0, &sa_);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and the bad handle is still handed on.
    EXPECT_GE(slot, 0) << name;
    slots_.push_back(slot);
    return slot;
  }
  // Drains the mailslot until a read fails, so a second call shows just what arrived since the
  // first. An empty result therefore means that nobody signalled in between.
  static std::vector<int32_t> received(int slot) {
    std::vector<int32_t> codes;
    int32_t code = 0;
    uint32_t got = 0;
    while (os_ReadMailslot(slot, &code, sizeof code, &got, -1) == 0) codes.push_back(code);
    return codes;
  }
  std::string section_file(const std::string& name) const {
    return env_.object_dir() + "/section/Global/" + name;
  }

  OsSecurityAttributes sa_{};
  std::vector<int> slots_;
};

// The tables of an NT-layout database segment.
struct Nt {
  void* seg;
  // S and N are read from the segment at each call rather than kept, so the offsets follow
  // whatever the segment holds at that moment.
  size_t S() const { return u32(seg, 120); }
  size_t N() const { return u32(seg, 124); }
  // Slots count from 1. A 16-bit slot takes 6 bytes: pid at 0, waiting flag at 2, pending count at
  // 4. With 16 data bytes S is 144, so slot16(2) is 150.
  size_t slot16(int n) const { return S() + 6 * (n - 1); }
  // The 32-bit slots start behind ten 16-bit ones, hence the 60. Each takes 8 bytes: pid at 0,
  // waiting flag at 4, pending count at 6. With S at 144, slot32(5) is 144 + 60 + 32 = 236.
  size_t slot32(int n) const { return S() + 60 + 8 * (n - 1); }
  // Notifications count from 0. These 4-byte entries hold the pid at 0 and the code at 2; the
  // 8-byte ones below hold the code at 4 and start after 32 * 4 = 128 bytes.
  size_t note16(int i) const { return N() + 4 * i; }
  size_t note32(int i) const { return N() + 128 + 8 * i; }
};

// The name field runs from 76 to the end of the head at 108. Those 32 bytes hold 31 characters and
// a terminator, so a 32nd character has to be refused by each function that takes a name.
TEST_F(Shm, NamesUpTo31Characters) {
  const std::string name31(31, 'a');
  void* seg = shm_CreateDatabase(name31.c_str(), 8);
  ASSERT_NE(seg, nullptr);
  EXPECT_TRUE(fs::exists(section_file(name31)));
  EXPECT_TRUE(fs::exists(env_.object_dir() + "/mutex/Global/Global/" + name31 + ".mut"));
  EXPECT_STREQ(shm_MutexName(name31.c_str()), ("Global\\" + name31 + ".mut").c_str());
  EXPECT_EQ(std::string(static_cast<char*>(seg) + 76), name31);

  const std::string name32(32, 'a');
  // errno is planted with 5 because the expected value is 0: without this, a call that left errno
  // alone would pass too.
  errno = 5;
  EXPECT_EQ(shm_CreateDatabase(name32.c_str(), 8), nullptr);
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(shm_OpenSegment(name32.c_str()), SHM_FAILED);
  EXPECT_EQ(errno, 0);
  errno = 5;
  EXPECT_EQ(shm_CreateSegment(name32.c_str(), 8), SHM_FAILED);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_MutexName(name32.c_str()), nullptr);
}

TEST_F(Shm, OpeningNeverCreates) {
  errno = 5;
  EXPECT_EQ(shm_OpenSegment("qv_nothing"), SHM_FAILED);
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(fs::exists(section_file("qv_nothing")));

  void* made = shm_CreateSegment("qv_plain", 100);
  ASSERT_NE(made, SHM_FAILED);
  EXPECT_EQ(u16(made, 0), 0x4AFC);
  // The stored size is the one asked for and leaves out the 108 bytes of the head.
  EXPECT_EQ(u32(made, 4), 100u);
  EXPECT_EQ(u32(made, 8), 76u);
  EXPECT_EQ(u32(made, 32), 108u);
  EXPECT_EQ(shm_OpenSegment("qv_plain"), made);  // mapped once per process
  // shm_CreateDatabase hands back a segment that exists already; this lower call refuses the taken
  // name and reports 183.
  EXPECT_EQ(shm_CreateSegment("qv_plain", 100), SHM_FAILED);
  EXPECT_EQ(errno, 183);
  EXPECT_EQ(vtxtest::RunInChild([] {
              // Another process sees the same bytes.
              void* seg = shm_OpenSegment("qv_plain");
              return seg != SHM_FAILED && u32(seg, 4) == 100 ? 0 : 1;
            }),
            0);
}

TEST_F(Shm, NtLayoutNumbers) {
  void* seg = shm_CreateDatabase("qv_one", 1);
  ASSERT_NE(seg, nullptr);
  // For one data byte the slots start at 128 + 1 = 129, rounded up to the even 130. Ten slots of 6
  // and ten of 8 bytes put the notifications at 130 + 140 = 270. Their 32 * 4 + 32 * 8 = 384 bytes
  // end at 654, which is 108 + 546.
  EXPECT_EQ(u32(seg, 4), 546u);
  EXPECT_EQ(u32(seg, 112), 1u);
  EXPECT_EQ(u32(seg, 120), 130u);
  EXPECT_EQ(u32(seg, 124), 270u);
  EXPECT_EQ(fs::file_size(section_file("qv_one")), 108u + 546u);
  EXPECT_EQ(shm_GetDataLength(seg), 1);

  void* odd = shm_CreateDatabase("qv_ten", 10);
  ASSERT_NE(odd, nullptr);
  // Ten data bytes end at 138, already even, so no padding is added: 138 + 140 = 278, and 278 +
  // 384 - 108 = 554.
  EXPECT_EQ(u32(odd, 4), 554u);
  EXPECT_EQ(u32(odd, 120), 138u);
  EXPECT_EQ(u32(odd, 124), 278u);
}

TEST_F(Shm, Win9xLayoutNumbers) {
  // The platform id can be overridden only until it has been fixed in the process, so this comes
  // before the first segment is made, and the test is skipped when it is too late.
  os_TestSetPlatformId(1);
  if (os_GetPlatformId() != 1) GTEST_SKIP() << "platform fixed earlier in this process";
  void* seg = shm_CreateDatabase("qv_one", 1);
  ASSERT_NE(seg, nullptr);
  // This layout has no 16-bit tables and aligns the slots to 4: 128 + 1 becomes 132, ten 8-byte
  // slots lead to 212, and 32 notifications of 8 bytes end at 468 = 108 + 360.
  EXPECT_EQ(u32(seg, 4), 360u);
  EXPECT_EQ(u32(seg, 120), 132u);
  EXPECT_EQ(u32(seg, 124), 212u);
  void* four = shm_CreateDatabase("qv_four", 8);
  ASSERT_NE(four, nullptr);
  // Eight data bytes end at 136, a multiple of 4, so the slots follow at once: 136 + 80 = 216, and
  // 216 + 256 - 108 = 364.
  EXPECT_EQ(u32(four, 4), 364u);
  EXPECT_EQ(u32(four, 120), 136u);
  EXPECT_EQ(u32(four, 124), 216u);
}

TEST_F(Shm, CreatingAnExistingDatabaseReturnsItUnchanged) {
  void* seg = shm_CreateDatabase("qv_AI", 40);
  ASSERT_NE(seg, nullptr);
  std::memcpy(static_cast<char*>(seg) + 128, "values", 6);
  // The larger length is ignored for a name that exists. Resizing would move the tables behind the
  // data while other processes still use the old offsets.
  EXPECT_EQ(shm_CreateDatabase("qv_AI", 4000), seg);
  EXPECT_EQ(vtxtest::RunInChild([] {
              void* again = shm_CreateDatabase("qv_AI", 4000);
              if (again == nullptr || u32(again, 112) != 40) return 1;
              return std::memcmp(static_cast<char*>(again) + 128, "values", 6) == 0 ? 0 : 2;
            }),
            0);
}

TEST_F(Shm, LockNestsAndRecordsTheLow16BitsOfThePid) {
  // A pid above 65535 shows the truncation: the owner field at 110 has 16 bits, so 0x12345 is
  // recorded as 0x2345.
  os_TestSetProcessId(0x12345);
  void* seg = shm_CreateDatabase("qv_lock", 4);
  ASSERT_NE(seg, nullptr);
  struct Step {
    int (*op)(void*);
    uint32_t depth;
    uint16_t owner;
  };
  // The owner stays recorded while the depth is above 0 and is cleared by the unlock that brings
  // it back to 0.
  const Step steps[] = {
      {shm_Lock, 1, 0x2345}, {shm_Lock, 2, 0x2345}, {shm_Unlock, 1, 0x2345}, {shm_Unlock, 0, 0}};
  for (const Step& s : steps) {
    ASSERT_EQ(s.op(seg), 0);
    EXPECT_EQ(u32(seg, 116), s.depth);
    EXPECT_EQ(u16(seg, 110), s.owner);
  }
  EXPECT_EQ(shm_Unlock(seg), -1);  // not held: the books stay as they are
  EXPECT_EQ(u32(seg, 116), 0u);
  EXPECT_EQ(shm_Lock(nullptr), -1);
  EXPECT_EQ(errno, 0);
  // 256 zero bytes are long enough for the head and counters to be read, so the refusal rests on
  // the contents and not on a stray read.
  int not_a_segment[64] = {};
  EXPECT_EQ(shm_Lock(not_a_segment), -1);
  EXPECT_EQ(errno, 0);
}

// A segment found once is the same lock and the same tables as its view:
// the two forms nest with each other, and its mutex is opened when it is
// found.
TEST_F(Shm, ResolvedSegmentLocksAndSignalsAsItsView) {
  ASSERT_EQ(
      vtxtest::RunInChild([] { return shm_CreateDatabase("qv_found", 4) != nullptr ? 0 : 1; }), 0);
  void* seg = shm_OpenSegment("qv_found");
  ASSERT_NE(seg, SHM_FAILED);
  EXPECT_LT(shm_GetViewMutex(seg), 0);
  ShmResolved r{};
  ASSERT_EQ(shm_Resolve(seg, &r), 0);
  EXPECT_GE(shm_GetViewMutex(seg), 0);
  EXPECT_EQ(r.data_length, 4);
  EXPECT_TRUE(r.layout_valid);

  const uint16_t me = static_cast<uint16_t>(os_GetCurrentProcessId() & 0xFFFF);
  ASSERT_EQ(shm_LockResolved(&r), 0);
  ASSERT_EQ(shm_Lock(seg), 0);
  EXPECT_EQ(u32(seg, 116), 2u);
  EXPECT_EQ(u16(seg, 110), me);
  int other = 0;
  std::thread([&] { other = shm_UnlockResolved(&r); }).join();
  EXPECT_EQ(other, -1);  // not its lock
  EXPECT_EQ(u32(seg, 116), 2u);
  ASSERT_EQ(shm_UnlockResolved(&r), 0);
  ASSERT_EQ(shm_Unlock(seg), 0);
  EXPECT_EQ(u32(seg, 116), 0u);
  EXPECT_EQ(u16(seg, 110), 0);
  EXPECT_EQ(shm_UnlockResolved(&r), -1);

  const Nt t{seg};
  const int reader = listen_as(90002);
  shm_Store32(seg, t.slot32(2), 90002);
  shm_Store16(seg, t.slot32(2) + 4, 1);
  ASSERT_EQ(shm_SignalResolved(&r, 0), 0);
  EXPECT_EQ(received(reader), std::vector<int32_t>{32});
  EXPECT_EQ(u16(seg, t.slot32(3) + 6), 1);
  ASSERT_EQ(shm_SignalOthersResolved(&r, 3), 0);  // nobody's slot: passed over
  EXPECT_EQ(u16(seg, t.slot32(3) + 6), 1);
  EXPECT_EQ(shm_SignalResolved(&r, 11), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(u32(seg, 116), 0u);

  // Signalled by a writer that holds the lock: the same walk, one pending
  // update less, and the lock still held once.
  shm_Store16(seg, 108, 2);
  ASSERT_EQ(shm_LockResolved(&r), 0);
  ASSERT_EQ(shm_SignalResolved(&r, 0), 0);
  EXPECT_EQ(received(reader), std::vector<int32_t>{32});
  EXPECT_EQ(u16(seg, t.slot32(3) + 6), 2);
  EXPECT_EQ(u16(seg, 108), 1);
  EXPECT_EQ(u32(seg, 116), 1u);
  ASSERT_EQ(shm_UnlockResolved(&r), 0);
  EXPECT_EQ(u32(seg, 116), 0u);

  EXPECT_EQ(shm_Resolve(nullptr, &r), -1);
  EXPECT_EQ(errno, 0);
  int not_a_segment[64] = {};
  EXPECT_EQ(shm_Resolve(not_a_segment, &r), -1);
  EXPECT_EQ(errno, 0);
}

TEST_F(Shm, AbandonedLockIsTakenAfresh) {
  void* seg = shm_CreateDatabase("qv_dead", 4);
  ASSERT_NE(seg, nullptr);
  // The child locks twice and exits without unlocking, which leaves its owner id and a depth of 2
  // behind in the shared bytes.
  EXPECT_EQ(vtxtest::RunInChild([seg] {
              os_TestSetProcessId(0x4444);
              return shm_Lock(seg) == 0 && shm_Lock(seg) == 0 ? 0 : 1;  // dies holding it
            }),
            0);
  EXPECT_EQ(u16(seg, 110), 0x4444);
  EXPECT_EQ(u32(seg, 116), 2u);
  os_TestSetProcessId(0x5555);
  // The next locker must reset the books. Adding to the stale depth would give 3, and the single
  // unlock below would then leave the segment marked as owned.
  ASSERT_EQ(shm_Lock(seg), 0);
  EXPECT_EQ(u16(seg, 110), 0x5555);
  EXPECT_EQ(u32(seg, 116), 1u);
  ASSERT_EQ(shm_Unlock(seg), 0);
  EXPECT_EQ(u16(seg, 110), 0);
  // A second cycle is an ordinary one, here and in another process.
  ASSERT_EQ(shm_Lock(seg), 0);
  ASSERT_EQ(shm_Unlock(seg), 0);
  EXPECT_EQ(
      vtxtest::RunInChild([seg] { return shm_Lock(seg) == 0 && shm_Unlock(seg) == 0 ? 0 : 1; }), 0);
  EXPECT_EQ(u32(seg, 116), 0u);
}

TEST_F(Shm, TwoThreadsExcludeEachOther) {
  void* seg = shm_CreateDatabase("qv_threads", 8);
  ASSERT_NE(seg, nullptr);
  // The read, increment and write are deliberately separate and not atomic. Without exclusion the
  // two threads would overwrite each other's counts and end below 2 * 5000 = 10000. A failed lock
  // ends the worker early and shows up in the same total.
  auto work = [seg] {
    for (int i = 0; i < 5000; ++i) {
      if (shm_Lock(seg) != 0) return;
      uint32_t v = 0;
      std::memcpy(&v, static_cast<char*>(seg) + 128, 4);
      ++v;
      std::memcpy(static_cast<char*>(seg) + 128, &v, 4);
      shm_Unlock(seg);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(u32(seg, 128), 10000u);
  EXPECT_EQ(u32(seg, 116), 0u);
}

TEST_F(Shm, LockUsesTheNameItWasMappedBy) {
  // A child creates the segment so that this process has no view of it yet and must find the mutex
  // for a segment it merely opened.
  ASSERT_EQ(
      vtxtest::RunInChild([] { return shm_CreateDatabase("qv_named", 4) != nullptr ? 0 : 1; }), 0);
  void* seg = shm_OpenSegment("qv_named");
  ASSERT_NE(seg, SHM_FAILED);
  // Overwrites the name in the shared head, which a peer could do as well. Locking must go by the
  // name used for mapping; a mutex looked up as "elsewhere" does not exist.
  std::memcpy(static_cast<char*>(seg) + 76, "elsewhere", 10);
  EXPECT_EQ(shm_Lock(seg), 0);
  EXPECT_EQ(shm_Unlock(seg), 0);
  // After locking, the view has a mutex handle of its own, though this process did not create the
  // segment.
  EXPECT_GE(shm_GetViewMutex(seg), 0);
}

TEST_F(Shm, SignalZeroPostsTheTablesOfItsForm) {
  os_TestSetProcessId(500000);
  void* seg = shm_CreateDatabase("qv_sig", 16);
  ASSERT_NE(seg, nullptr);
  // Both kinds of table are filled, yet only the 32-bit ones may be served here. In this form N
  // lies 140 bytes after S, in the older one 60.
  const Nt t{seg};
  const int old_reader = listen_as(4711);
  const int new_reader = listen_as(70000);
  shm_Store16(seg, t.note16(3), 4711);
  shm_Store16(seg, t.note16(3) + 2, 7);
  shm_Store32(seg, t.note32(5), 70000);
  shm_Store16(seg, t.note32(5) + 4, 0x8001);  // above 32767: sent negative
  ASSERT_EQ(shm_Signal(seg, 0), 0);
  // The code travels as a signed 16-bit value: 0x8001 is 32769, and 32769 - 65536 = -32767.
  EXPECT_EQ(received(new_reader), std::vector<int32_t>{-32767});
  EXPECT_TRUE(received(old_reader).empty());
  EXPECT_EQ(u32(seg, t.note32(5)), 0u);    // fired once
  EXPECT_EQ(u16(seg, t.note16(3)), 4711);  // not this form's table
  ASSERT_EQ(shm_Signal(seg, 0), 0);
  EXPECT_TRUE(received(new_reader).empty());

  // The older form: 16-bit tables only (N = S + 60, no 32-bit tail).
  void* old = shm_CreateSegment("qv_old", 20 + 16 + 60 + 128);
  ASSERT_NE(old, SHM_FAILED);
  shm_Store32(old, 112, 16);
  shm_Store32(old, 120, 128 + 16);
  shm_Store32(old, 124, 128 + 16 + 60);
  // Its mutex, as the runtime server makes it.
  const int mutex = os_CreateMutex(&sa_, "Global\\Global\\qv_old.mut");
  ASSERT_GE(mutex, 0);
  const Nt o{old};
  shm_Store16(old, o.note16(0), 4711);
  shm_Store16(old, o.note16(0) + 2, 40000);  // 16 bits: -25536
  shm_Store16(old, o.slot16(2), 4711);
  shm_Store16(old, o.slot16(2) + 2, 1);  // waiting: woken
  ASSERT_EQ(shm_Signal(old, 0), 0);
  // Waiting slots are served before notifications: 32 is the wake-up code for a slot, and 40000 -
  // 65536 = -25536 is the subscriber's code.
  EXPECT_EQ(received(old_reader), (std::vector<int32_t>{32, -25536}));
  EXPECT_EQ(u16(old, o.note16(0)), 0);
  EXPECT_EQ(u16(old, o.slot16(1) + 4), 1);  // nobody waiting: counted
}

TEST_F(Shm, SignalWakesWaitersAndCountsTheRest) {
  void* seg = shm_CreateDatabase("qv_slots", 4);
  ASSERT_NE(seg, nullptr);
  const Nt t{seg};
  const int reader = listen_as(90001);
  // Slot 4 is made to look as if process 90001 were waiting in it, so its signal becomes a message
  // instead of a count.
  shm_Store32(seg, t.slot32(4), 90001);
  shm_Store16(seg, t.slot32(4) + 4, 1);
  ASSERT_EQ(shm_Signal(seg, 4), 0);
  ASSERT_EQ(shm_Signal(seg, 3), 0);  // free and not waiting: still counted
  EXPECT_EQ(received(reader), std::vector<int32_t>{32});
  EXPECT_EQ(u16(seg, t.slot32(3) + 6), 1);
  EXPECT_EQ(u16(seg, t.slot16(3) + 4), 0);  // the 16-bit table is not this form's
  // There are ten slots, so 11 is the first number out of range.
  EXPECT_EQ(shm_Signal(seg, 11), -1);
  EXPECT_EQ(errno, 67);

  // Pending updates are lowered by signals and claims, never below 0.
  ASSERT_EQ(shm_BeginUpdate(seg), 0);
  EXPECT_EQ(u16(seg, 108), 1);
  // The second signal finds the counter at 0. A plain decrement of this 16-bit field would wrap to
  // 65535 and leave updates pending that nobody announced.
  ASSERT_EQ(shm_Signal(seg, 1), 0);
  ASSERT_EQ(shm_Signal(seg, 1), 0);
  EXPECT_EQ(u16(seg, 108), 0);
  ASSERT_GE(shm_ClaimSlot(seg, 1), 0);
  EXPECT_EQ(u16(seg, 108), 0);
}

TEST_F(Shm, SignalOthersPassesOverTheOwnProcess) {
  os_TestSetProcessId(80000);
  void* seg = shm_CreateDatabase("qv_others", 4);
  ASSERT_NE(seg, nullptr);
  const Nt t{seg};
  const int other = listen_as(80001);
  // The own process takes part twice, with a subscription and with slot 2 below, so that both the
  // notification list and the slot table are shown to pass it over.
  ASSERT_EQ(shm_Subscribe(seg, 9), 0);
  shm_Store32(seg, t.note32(7), 80001);
  shm_Store16(seg, t.note32(7) + 4, 10);
  shm_Store32(seg, t.slot32(2), 80000);
  ASSERT_EQ(shm_SignalOthers(seg, 0), 0);
  EXPECT_EQ(received(other), std::vector<int32_t>{10});
  EXPECT_EQ(u32(seg, t.note32(0)), 80000u);  // our subscription stays
  EXPECT_EQ(u16(seg, t.slot32(2) + 6), 0);   // our slot was not counted
  // This differs from shm_Signal with slot 0, which does count a signal on a free slot.
  EXPECT_EQ(u16(seg, t.slot32(3) + 6), 0);   // nor a free one
}

TEST_F(Shm, SubscriptionsFireOnceInTheSubscribersProcess) {
  os_TestSetProcessId(70124);
  void* seg = shm_CreateDatabase("qv_subs", 4);
  ASSERT_NE(seg, nullptr);
  const Nt t{seg};
  ASSERT_EQ(vtxtest::RunInChild([seg] {
              os_TestSetProcessId(70123);
              // Subscribing again from the same process reuses its entry: the code goes from 1 to
              // 40000 and entry 1 stays empty.
              if (shm_Subscribe(seg, 1) != 0 || shm_Subscribe(seg, 40000) != 0) return 1;
              return 0;
            }),
            0);
  // Both tables carry it; the second call changed the code in place.
  EXPECT_EQ(u16(seg, t.note16(0)), 70123 & 0xFFFF);
  EXPECT_EQ(u32(seg, t.note32(0)), 70123u);
  EXPECT_EQ(u32(seg, t.note32(1)), 0u);
  const int reader = listen_as(70123);
  ASSERT_EQ(shm_Signal(seg, 0), 0);
  EXPECT_EQ(received(reader), std::vector<int32_t>{40000 - 65536});
  ASSERT_EQ(shm_Signal(seg, 0), 0);
  EXPECT_TRUE(received(reader).empty());

  // This process, 70124, has not subscribed itself, so there is nothing to take back.
  EXPECT_EQ(shm_Unsubscribe(seg), -1);
  ASSERT_EQ(shm_Subscribe(seg, 2), 0);
  ASSERT_EQ(shm_Unsubscribe(seg), 0);
  EXPECT_EQ(u32(seg, t.note32(0)), 0u);
  // Fills the 32 entries with other pids. A new subscriber needs a free entry or its own and finds
  // neither.
  for (int i = 0; i < 32; ++i) shm_Store32(seg, t.note32(i), 1000 + i);
  EXPECT_EQ(shm_Subscribe(seg, 3), -1);  // the 32-bit list is full
}

TEST_F(Shm, ClaimingSlots) {
  os_TestSetProcessId(0x23456);
  void* seg = shm_CreateDatabase("qv_claim", 4);
  ASSERT_NE(seg, nullptr);
  const Nt t{seg};
  // The two tables are given different owners, 0x1111 and 0x51111, so that the value returned by
  // the claim shows which one was read.
  shm_Store16(seg, t.slot16(5), 0x1111);
  shm_Store32(seg, t.slot32(5), 0x51111);
  shm_Store16(seg, t.slot32(5) + 6, 4);
  // A claim returns the former owner, here the full pid of the 32-bit table, writes the new owner
  // to both tables and drops the four signals counted for the old one.
  EXPECT_EQ(shm_ClaimSlot(seg, 5), 0x51111);
  EXPECT_EQ(u16(seg, t.slot16(5)), 0x3456);
  EXPECT_EQ(u32(seg, t.slot32(5)), 0x23456u);
  EXPECT_EQ(u16(seg, t.slot32(5) + 6), 0);
  // Slot 0 stands for giving up what the caller holds: slot 5 becomes free in both tables, and the
  // call returns 10.
  EXPECT_EQ(shm_ClaimSlot(seg, 0), 10);
  EXPECT_EQ(u32(seg, t.slot32(5)), 0u);
  EXPECT_EQ(u16(seg, t.slot16(5)), 0);
  EXPECT_EQ(shm_ClaimSlot(seg, 11), -1);
  EXPECT_EQ(errno, 67);
}

TEST_F(Shm, WaitSlotIsWokenWithTheFullPid) {
  os_TestSetProcessId(0x1F000);  // its low 16 bits name another process
  void* seg = shm_CreateDatabase("qv_wait", 4);
  ASSERT_NE(seg, nullptr);
  const Nt t{seg};
  // The signaller, forked before the wake-up reader thread exists.
  vtxtest::PeerProcess signaller([seg, t] {
    os_TestSetProcessId(0);  // a process of its own
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    // The flag at 4 goes up when the waiter has taken the slot. Signalling earlier would only be
    // counted and would not test the wake-up. The deadline makes a waiter that never arrives end
    // as exit code 1 instead of a hang.
    while (u16(seg, t.slot32(2) + 4) == 0) {  // until the waiter waits
      if (Clock::now() > give_up) return 1;
      sched_yield();
    }
    return shm_Signal(seg, 2) == 0 ? 0 : 2;
  });
  // The wake-up arrives through the process mailslot, so the handler is installed before the waits
  // begin.
  ASSERT_EQ(wake_Install([](int32_t) { return 0; }), nullptr);
  // Slot numbers outside 1 to 10 fail in both wait calls, but with different errors: 0 from
  // shm_WaitSlot and 67 from shm_WaitSlotIfPending.
  EXPECT_EQ(shm_WaitSlot(seg, 0), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_WaitSlot(seg, 11), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(shm_WaitSlotIfPending(seg, 0), -1);
  EXPECT_EQ(errno, 67);
  EXPECT_EQ(shm_WaitSlotIfPending(seg, 2), 0);  // nothing pending: no wait

  // A signal counted on a free slot does not carry over to its new owner.
  ASSERT_EQ(shm_Signal(seg, 2), 0);
  EXPECT_EQ(u16(seg, t.slot32(2) + 6), 1);
  // The peer is released only now, after the stale count was planted. If that count survived the
  // claim, the wait would return without the peer's signal.
  signaller.Go();
  EXPECT_EQ(shm_WaitSlot(seg, 2), 0);
  EXPECT_EQ(signaller.Wait(), 0);
  EXPECT_EQ(u32(seg, t.slot32(2)), 0x1F000u);
  EXPECT_EQ(u16(seg, t.slot16(2)), 0xF000);
  EXPECT_EQ(u16(seg, t.slot32(2) + 4), 0);  // no longer waiting
  EXPECT_EQ(u16(seg, t.slot32(2) + 6), 0);

  // Counted while nobody waited: the next wait returns at once.
  ASSERT_EQ(shm_Signal(seg, 2), 0);
  EXPECT_EQ(shm_WaitSlot(seg, 2), 0);
  EXPECT_EQ(u16(seg, t.slot32(2) + 6), 0);

  // Slot 6 gets a foreign owner; waiting must not take it over, although shm_ClaimSlot would.
  shm_Store32(seg, t.slot32(6), 4242);
  EXPECT_EQ(shm_WaitSlot(seg, 6), -1);
  EXPECT_EQ(errno, 67);
}

TEST_F(Shm, Win9xSlotsAndNotifications) {
  os_TestSetPlatformId(1);
  if (os_GetPlatformId() != 1) GTEST_SKIP() << "platform fixed earlier in this process";
  os_TestSetProcessId(66000);
  void* seg = shm_CreateDatabase("qv_9x", 5);
  ASSERT_NE(seg, nullptr);
  const size_t S = u32(seg, 120), N = u32(seg, 124);
  // The slot was free, so the former owner comes back as 0. Slot 3 lies at S + 8 * 2 = S + 16 and
  // holds the whole pid.
  EXPECT_EQ(shm_ClaimSlot(seg, 3), 0);
  EXPECT_EQ(u32(seg, S + 16), 66000u);
  ASSERT_EQ(shm_Subscribe(seg, -5), 0);
  EXPECT_EQ(u32(seg, N), 66000u);
  // Here the mailslot name carries the pid in hexadecimal: C for process 12, which is planted in
  // the tables below.
  const int reader = os_CreateMailslot("\\\\.\\mailslot\\process\\C", 0, 0, &sa_);
  ASSERT_GE(reader, 0);
  slots_.push_back(reader);
  // Uses the last notification, 31, and the last slot, 10, so that a loop ending one entry early
  // would miss them.
  shm_Store32(seg, N + 8 * 31, 12);
  shm_Store16(seg, N + 8 * 31 + 4, 77);
  shm_Store32(seg, S + 8 * 9, 12);
  shm_Store16(seg, S + 8 * 9 + 4, 1);
  ASSERT_EQ(shm_SignalOthers(seg, 0), 0);
  EXPECT_EQ(received(reader), (std::vector<int32_t>{32, 77}));
  EXPECT_EQ(u32(seg, N), 66000u);
  EXPECT_EQ(shm_ClaimSlot(seg, 0), 10);
  EXPECT_EQ(u32(seg, S + 16), 0u);
}

TEST_F(Shm, DataRangesAreBounded) {
  void* seg = shm_CreateDatabase("qv_range", 10);
  ASSERT_NE(seg, nullptr);
  struct Case {
    uint32_t count, offset;
    bool ok;
  };
  // Offset and count together may reach 10 but not pass it, and an empty range at the very end is
  // allowed. The last rows catch a 32-bit sum that wraps: 0xFFFFFFF7 + 10 becomes 1 and would look
  // small enough.
  const Case cases[] = {{10, 0, true},           {0, 10, true},           {3, 7, true},
                        {11, 0, false},          {1, 10, false},          {4, 7, false},
                        {1, 0xFFFFFFFFu, false}, {0xFFFFFFFFu, 1, false}, {0xFFFFFFF7u, 10, false}};
  std::vector<uint8_t> buf(16, 0xAB);
  for (const Case& c : cases) {
    const bool small = c.count <= buf.size();
    if (!small) {
      // Only the check may run here: a buffer that large does not exist.
      EXPECT_EQ(shm_ReadData(seg, buf.data(), c.count, c.offset), -1);
      EXPECT_EQ(errno, 67);
      continue;
    }
    EXPECT_EQ(shm_WriteData(seg, buf.data(), c.count, c.offset), c.ok ? 0 : -1)
        << c.count << "@" << c.offset;
    if (!c.ok) {
      EXPECT_EQ(errno, 67);
    }
    EXPECT_EQ(shm_ReadData(seg, buf.data(), c.count, c.offset), c.ok ? 0 : -1);
  }
  // The data ends at 138, where the slot tables start, so a write past the end would show up as an
  // owner in slot 1.
  EXPECT_EQ(u16(seg, 128 + 10), 0);  // nothing written past L
  EXPECT_EQ(u32(seg, 116), 0u);      // and every lock was given back
}

TEST_F(Shm, MalformedSegmentsAreRefused) {
  struct Case {
    const char* what;
    size_t off;
    uint32_t value;
    int width;
  };
  // With 64 data bytes a sound segment has its slots at 192, its notifications at 332 and its end
  // at 716. Each row breaks one field: 130 falls inside the data, 140 before the slots, 4000
  // behind the end, and a size of 300 ends at 408, short of the tables.
  const Case corrupt[] = {
      {"magic", 0, 0x1234, 2},
      {"head size", 32, 100, 4},
      {"name offset", 8, 0, 4},
      {"size beyond the mapping", 4, 100000, 4},
      {"data length beyond size", 112, 5000, 4},
      {"slots inside the data", 120, 130, 4},
      {"notification list before the slots", 124, 140, 4},
      {"notification list beyond the end", 124, 4000, 4},
      {"size short of the tables", 4, 300, 4},
  };
  int n = 0;
  for (const Case& c : corrupt) {
    // Written by a hostile or broken peer, then opened afresh.
    const std::string name = "qv_bad" + std::to_string(n++);
    // The damage is done in a child because a segment is mapped once per process: this process
    // must not hold a view that was made while the head was still sound.
    ASSERT_EQ(vtxtest::RunInChild([&] {
                void* seg = shm_CreateDatabase(name.c_str(), 64);
                if (seg == nullptr) return 1;
                if (c.width == 2)
                  shm_Store16(seg, c.off, static_cast<uint16_t>(c.value));
                else
                  shm_Store32(seg, c.off, c.value);
                return 0;
              }),
              0);
    void* seg = shm_OpenSegment(name.c_str());
    // Refusing at opening is as good as refusing later, so the test accepts both and goes on to
    // the operations only when a view was given.
    if (seg == SHM_FAILED) {
      EXPECT_EQ(errno, 0) << c.what;
      continue;
    }
    // The head was fine; the operations that need the rest refuse it.
    errno = 5;
    EXPECT_EQ(shm_Signal(seg, 0), -1) << c.what;
    EXPECT_EQ(errno, 0) << c.what;
    EXPECT_EQ(shm_Subscribe(seg, 1), -1) << c.what;
    EXPECT_EQ(shm_ClaimSlot(seg, 1), -1) << c.what;
    EXPECT_EQ(shm_WaitSlot(seg, 1), -1) << c.what;
    uint8_t b[4];
    const bool data_ok = shm_ReadData(seg, b, 4, 0) == 0;
    // Plain data access depends on the data length but not on the table offsets, so it goes on
    // working when just the tables are damaged. A data length of 5000 makes it fail.
    EXPECT_EQ(data_ok, c.off >= 120 || c.off == 4) << c.what;
    EXPECT_EQ(u32(seg, 116), 0u) << c.what;  // no lock left behind
  }
  // Files too short for a head, or holding anything at all.
  vtxtest::WriteFile(section_file("qv_short"), std::string(50, '\0'));
  EXPECT_EQ(shm_OpenSegment("qv_short"), SHM_FAILED);
  EXPECT_EQ(errno, 0);
}

TEST_F(Shm, ViewTable) {
  std::vector<void*> views;
  for (int i = 0; i < 45; ++i) {  // more than two growths
    views.push_back(shm_CreateDatabase(("qv_v" + std::to_string(i)).c_str(), 4));
    ASSERT_NE(views.back(), nullptr);
  }
  // Looks up the early views again after the table has grown, since growing must not lose or
  // reorder entries.
  for (int i = 0; i < 45; ++i)
    EXPECT_EQ(shm_FindView(("qv_v" + std::to_string(i)).c_str()), views[i]);
  EXPECT_EQ(shm_FindView("QV_V1"), nullptr);  // names match exactly
  // Registering a known name succeeds but keeps the first address; replacing it would redirect
  // later lookups to another segment.
  EXPECT_EQ(shm_RegisterView("qv_v1", views[2]), 0);
  EXPECT_EQ(shm_FindView("qv_v1"), views[1]);
  EXPECT_GE(shm_GetViewMutex(views[0]), 0);  // the creator keeps its mutex
  // The same rule holds for mutexes: the call reports success, yet the handle already stored stays
  // in place.
  EXPECT_EQ(shm_SetViewMutex(views[0], 12345), 0);
  EXPECT_NE(shm_GetViewMutex(views[0]), 12345);
  int unknown = 0;
  EXPECT_EQ(shm_GetViewMutex(&unknown), -1);
  EXPECT_EQ(shm_SetViewMutex(&unknown, 3), -1);
  // The source comes first and the destination second, the reverse of memcpy. Eight bytes include
  // the terminator.
  char a[8] = "abcdefg", b[8] = {};
  EXPECT_EQ(shm_CopyBytes(a, b, 8), 0);
  EXPECT_STREQ(b, "abcdefg");
}

// A database segment that does not fit fails with 112 and takes the mutex
// it made with it; what a layout made can be removed again.
TEST_F(Shm, FullObjectDirectoryFailsWith112AndLeavesNothing) {
  vtxtest::SmallTmpfs disk;
  if (!disk.MountObjectDir(env_.path("small"), 1u << 20)) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string objects = disk.objects();
  // Asks for 2 MiB on a 1 MiB file system. The mutex is made along the way, so the empty listing
  // afterwards shows that the failure removed it too.
  EXPECT_EQ(vtxtest::RunInChild([] {
              return shm_CreateDatabase("qv_big", 2u << 20) == nullptr && errno == 112 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(vtxtest::FilesBelow(objects), "");

  ASSERT_NE(shm_CreateDatabase("qv_small", 100), nullptr);
  EXPECT_NE(vtxtest::FilesBelow(objects), "");
  // Removal takes away both the section and the mutex, which is why the listing is empty again; a
  // second removal finds nothing and reports 2.
  EXPECT_EQ(shm_RemoveDatabase("qv_small"), 0);
  EXPECT_EQ(vtxtest::FilesBelow(objects), "");
  EXPECT_EQ(shm_RemoveDatabase("qv_small"), -1);
  EXPECT_EQ(errno, 2);
}

}  // namespace

