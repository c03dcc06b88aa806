#include "platform/os_mailslot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_security.h"
#include "support/damaged_frames.h"
#include "support/test_env.h"

namespace {

constexpr const char* kSlot = "\\\\.\\mailslot\\test.slt";

class Mailslot : public vtxtest::IsolatedTest {
 protected:
  // Built before each test because create() hands its address to os_CreateMailslot.
  void SetUp() override { ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0); }

  // With the defaults there is no maximum size, and a read of an empty slot fails at once with
  // 1460.
  int create(uint32_t max_message = 0, uint32_t timeout = 0) {
    return os_CreateMailslot(kSlot, max_message, timeout, &sa_);
  }
  // Opens and closes a handle per message; what was written stays queued because the owner keeps
  // the FIFO open. Returns the byte count, so 0 means an empty message and -1 a failure.
  static int send(const std::string& text) {
    const int w = os_OpenMailslot(kSlot);
    if (w < 0) return -1;
    const int rc = os_WriteMailslot(w, text.data(), static_cast<uint32_t>(text.size()));
    os_CloseHandle(w);
    return rc;
  }
  // The default size is above 65536, the usual capacity of a Linux pipe, so a message in an
  // unenlarged FIFO fits. Failures come back as text, which lets one comparison cover message and
  // code.
  static std::string receive(int slot, uint32_t size = 70000) {
    std::vector<char> buf(size);
    uint32_t got = 0;
    if (os_ReadMailslot(slot, buf.data(), size, &got, -1) != 0)
      return "<error " + std::to_string(errno) + ">";
    return std::string(buf.data(), got);
  }

  OsSecurityAttributes sa_{};
};

TEST_F(Mailslot, KeepsMessageBoundariesAndCountsThem) {
  const int slot = create();
  ASSERT_GE(slot, 0);
  uint32_t next = 0, count = 9;
  ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, &next, &count, nullptr), 0);
  EXPECT_EQ(next, kOsMailslotNoMessage);
  EXPECT_EQ(count, 0u);

  ASSERT_EQ(send("first"), 5);
  // No message is empty: the reader would take one for damage.
  errno = 0;
  ASSERT_EQ(send(""), -1);
  EXPECT_EQ(errno, 87);
  ASSERT_EQ(send("third one"), 9);
  ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, &next, &count, nullptr), 0);
  EXPECT_EQ(next, 5u);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(receive(slot), "first");
  EXPECT_EQ(receive(slot), "third one");
  EXPECT_EQ(receive(slot), "<error 1460>");
  os_CloseHandle(slot);
}

TEST_F(Mailslot, ReaderDiscardsMessagesOverItsMaximum) {
  const int slot = create(4);
  ASSERT_GE(slot, 0);
  ASSERT_EQ(send("12345"), 5);  // the writer cannot know the maximum
  ASSERT_EQ(send("abcd"), 4);
  ASSERT_EQ(send("toolong"), 7);
  uint32_t max = 0, next = 0, count = 0;
  // The oversized "12345" is first in the FIFO, so the query itself has to pass over it to report
  // a next size of 4 and a count of 1.
  ASSERT_EQ(os_GetMailslotInfo(slot, &max, &next, &count, nullptr), 0);
  EXPECT_EQ(max, 4u);
  EXPECT_EQ(next, 4u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(receive(slot), "abcd");
  EXPECT_EQ(receive(slot), "<error 1460>");
  os_CloseHandle(slot);
}

TEST_F(Mailslot, ShortBufferLeavesTheMessageQueued) {
  const int slot = create();
  ASSERT_GE(slot, 0);
  ASSERT_EQ(send("abcdef"), 6);
  // Three bytes cannot hold six: the read fails with 122 and must not consume or cut the message,
  // which the exact size then fetches.
  EXPECT_EQ(receive(slot, 3), "<error 122>");
  EXPECT_EQ(receive(slot, 6), "abcdef");
  os_CloseHandle(slot);
}

TEST_F(Mailslot, ReadsWaitForTheTimeOutOrAnAbort) {
  const int slot = create(0, 20);
  ASSERT_GE(slot, 0);
  EXPECT_EQ(receive(slot), "<error 1460>");

  // Manual-reset and already set, so it stays signalled through all the reads below that take it.
  const int abort_ev = os_CreateEvent(true, true);
  char buf[8];
  uint32_t got = 0;
  const int forever =
      os_CreateMailslot("\\\\.\\mailslot\\forever", 0, kOsMailslotWaitForever, &sa_);
  ASSERT_GE(forever, 0);
  EXPECT_EQ(os_ReadMailslot(forever, buf, sizeof buf, &got, abort_ev), -1);
  EXPECT_EQ(errno, 995);
  // A message already there is read before the abort counts.
  const int w = os_OpenMailslot("\\\\.\\mailslot\\forever");
  ASSERT_GE(w, 0);
  ASSERT_EQ(os_WriteMailslot(w, "first", 5), 5);
  os_CloseHandle(w);
  ASSERT_EQ(os_ReadMailslot(forever, buf, sizeof buf, &got, abort_ev), 0);
  EXPECT_EQ(std::string(buf, got), "first");
  EXPECT_EQ(os_ReadMailslot(forever, buf, sizeof buf, &got, abort_ev), -1);
  EXPECT_EQ(errno, 995);

  // A message from another process ends a wait without limit.
  const int pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int w = os_OpenMailslot("\\\\.\\mailslot\\forever");
    // _exit ends the child without running the test's destructors or the framework's exit code,
    // which belong to the parent.
    _exit(w >= 0 && os_WriteMailslot(w, "hi", 2) == 2 ? 0 : 1);
  }
  ASSERT_EQ(os_ReadMailslot(forever, buf, sizeof buf, &got, -1), 0);
  EXPECT_EQ(std::string(buf, got), "hi");
  int status = 0;
  // A status of 0 means the child ended normally and its write was complete.
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  os_CloseHandle(abort_ev);
  os_CloseHandle(forever);
  os_CloseHandle(slot);
}

TEST_F(Mailslot, ExistsOnlyWhileItsOwnerReadsIt) {
  EXPECT_EQ(os_OpenMailslot(kSlot), -1);
  EXPECT_EQ(errno, 2);

  const int slot = create();
  ASSERT_GE(slot, 0);
  struct stat st {};
  ASSERT_EQ(stat((env_.object_dir() + "/mailslot/test.slt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // A second owner is refused while the first lives, even in the same process.
  EXPECT_EQ(create(), -1);
  EXPECT_EQ(errno, 183);

  const int w = os_OpenMailslot(kSlot);
  ASSERT_GE(w, 0);
  EXPECT_TRUE(os_IsMailslotWriteHandle(w));
  EXPECT_FALSE(os_IsMailslotWriteHandle(slot));
  os_CloseHandle(slot);
  // The writer's handle outlives the reader. The write must return 109 and not end the process,
  // which needs SIGPIPE to be ignored or blocked.
  EXPECT_EQ(os_WriteMailslot(w, "x", 1), -1);
  EXPECT_EQ(errno, 109);
  os_CloseHandle(w);
  EXPECT_EQ(os_OpenMailslot(kSlot), -1);
  EXPECT_EQ(errno, 2);

  // The FIFO left behind by an owner that ended does not block a new owner.
  const int again = create();
  ASSERT_GE(again, 0);
  ASSERT_EQ(send("new owner"), 9);
  EXPECT_EQ(receive(again), "new owner");
  os_CloseHandle(again);
}

TEST_F(Mailslot, ConcurrentWritersNeverInterleave) {
  const int slot = create(0, 10000);
  ASSERT_GE(slot, 0);
  constexpr int kWriters = 4;
  constexpr int kEach = 300;
  std::vector<pid_t> children;
  for (int c = 0; c < kWriters; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int w = os_OpenMailslot(kSlot);
      if (w < 0) _exit(1);
      for (int i = 0; i < kEach; ++i) {
        // Sizes up to the atomic limit; the content names writer and number.
        std::string msg = std::to_string(c) + ":" + std::to_string(i) + ":";
        // Body lengths run in steps of 37 and wrap at 4000: message 108 has 3996 letters, message
        // 109 has 33. With number prefix and length field the longest stays below Linux's PIPE_BUF
        // of 4096, up to which pipe writes are atomic.
        msg.resize(msg.size() + static_cast<size_t>((i * 37) % 4000), static_cast<char>('a' + c));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (os_WriteMailslot(w, msg.data(), static_cast<uint32_t>(msg.size())) < 0) {
          // Code 112 means full and is worth another try; another code, or 20 seconds without
          // room, ends the child with 2.
          if (errno != 112 || std::chrono::steady_clock::now() > give_up) _exit(2);
          sched_yield();  // full: the reader drains it
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // Order is guaranteed within one writer but not between writers, so each has its own expected
  // number.
  int next_seq[kWriters] = {};
  for (int n = 0; n < kWriters * kEach;) {
    std::vector<char> buf(5000);
    uint32_t got = 0;
    ASSERT_EQ(os_ReadMailslot(slot, buf.data(), 5000, &got, -1), 0) << errno;
    const std::string msg(buf.data(), got);
    // One digit is enough for the writer while kWriters is at most 10.
    const int c = msg[0] - '0';
    ASSERT_TRUE(c >= 0 && c < kWriters) << msg.substr(0, 20);
    const std::string head = std::to_string(c) + ":" + std::to_string(next_seq[c]) + ":";
    ASSERT_EQ(msg.substr(0, head.size()), head);
    ASSERT_EQ(msg.size(), head.size() + static_cast<size_t>((next_seq[c] * 37) % 4000));
    // A single foreign letter in the body would show that two writers' bytes were mixed.
    ASSERT_EQ(msg.find_first_not_of(static_cast<char>('a' + c), head.size()), std::string::npos);
    ++next_seq[c];
    ++n;
  }
  // Waited for after the reading, since a writer facing a full FIFO cannot finish until it is
  // drained.
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
  }
  os_CloseHandle(slot);
}

TEST_F(Mailslot, LargeMessagesGoWholeOrNotAtAll) {
  const int slot = create();
  ASSERT_GE(slot, 0);
  const int w = os_OpenMailslot(kSlot);
  ASSERT_GE(w, 0);
  std::vector<std::string> sent;
  for (int i = 0;; ++i) {
    // These sizes are above PIPE_BUF, so the kernel alone does not keep them whole. Length and
    // letter change with i, so a lost or cut message shows in the comparison.
    std::string msg(10000 + i, static_cast<char>('A' + i % 26));
    if (os_WriteMailslot(w, msg.data(), static_cast<uint32_t>(msg.size())) < 0) {
      EXPECT_EQ(errno, 112);
      break;
    }
    sent.push_back(msg);
    // Bounds the loop: a hundred messages would be over 1,000,000 bytes.
    ASSERT_LT(i, 100) << "never full";
  }
  ASSERT_FALSE(sent.empty());
  uint32_t count = 0;
  ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, nullptr, &count, nullptr), 0);
  // The refused message must have left nothing behind, not even a part that would be counted.
  EXPECT_EQ(count, sent.size());
  for (const std::string& msg : sent) EXPECT_EQ(receive(slot), msg);
  EXPECT_EQ(receive(slot), "<error 1460>");
  os_CloseHandle(w);
  os_CloseHandle(slot);
}

// A writer may enlarge the FIFO; the reader judges a long message by the
// size the FIFO has when the message comes, not the one it was made with.
TEST_F(Mailslot, AMessageOnlyAnEnlargedFifoHoldsArrives) {
  const int slot = create();
  ASSERT_GE(slot, 0);
  const int w = os_OpenMailslot(kSlot);
  ASSERT_GE(w, 0);
  // Lets the reader work once at the original size, so a capacity remembered from then would show.
  ASSERT_EQ(os_WriteMailslot(w, "before", 6), 6);
  EXPECT_EQ(receive(slot), "before");
  const int made = fcntl(w, F_GETPIPE_SZ);
  ASSERT_GE(fcntl(w, F_SETPIPE_SZ, 4 * made), 4 * made);
  // Twice the original capacity and half the new one: with 65536 at first, 131072 bytes in a FIFO
  // of at least 262144.
  const std::string msg(2 * static_cast<size_t>(made), 'L');
  ASSERT_EQ(os_WriteMailslot(w, msg.data(), static_cast<uint32_t>(msg.size())),
            static_cast<int>(msg.size()));
  // The size is passed because the helper's default buffer could be too small.
  EXPECT_EQ(receive(slot, static_cast<uint32_t>(msg.size())), msg);
  os_CloseHandle(w);
  os_CloseHandle(slot);
}

// Whatever the damage, every whole message written after it arrives, in
// order, and nothing is made of the damage.
using vtxtest::Damage;
using vtxtest::Le32;

// The two kinds of slot the system reads: wake-up codes (4 bytes, at most
// 4) and alarm records (296 bytes, at most 4096, as the runtime takes them).
struct SlotKind {
  const char* name;
  // Bytes in each whole message of this kind.
  uint32_t size;
  // The maximum given to the slot; longer messages are discarded by the reader.
  uint32_t max;
};

// Found by the test framework through its name and argument types; prints the kind's name instead
// of raw bytes.
void PrintTo(const SlotKind& k, std::ostream* os) { *os << k.name; }

const SlotKind kSlotKinds[] = {{"WakeCodes", 4, 4}, {"AlarmRecords", 296, 4096}};

// Whether the reader took the damage off the FIFO before the whole
// messages were written, or finds them all queued behind it.
enum class Timing { kSeenFirst, kQueuedBehind };

void PrintTo(Timing t, std::ostream* os) {
  *os << (t == Timing::kSeenFirst ? "SeenFirst" : "QueuedBehind");
}

using DamageCase = std::tuple<Damage, SlotKind, Timing>;

// Joins the mailslot helpers with a parameter made of damage, slot kind and timing.
class DamagedFrame : public Mailslot, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedFrame, EveryWholeMessageWrittenAfterItArrives) {
  const auto& [damage, kind, timing] = GetParam();
  const int slot = create(kind.max, 5000);
  ASSERT_GE(slot, 0);
  const int w = os_OpenMailslot(kSlot);
  ASSERT_GE(w, 0);
  // Messages as the system writes them: wake-up codes of a few bits, and
  // records that end in a zero flag word.
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 6; ++i) {
    std::string msg = Le32(300 + i);
    if (kind.size > 4) {
      msg.assign(kind.size, '\0');
      for (uint32_t b = 0; b + 4 < kind.size; ++b) msg[b] = static_cast<char>(i * 7 + b % 5 + 1);
    }
    sent.push_back(msg);
  }
  const std::string bad = damage.bytes(kind.size, kind.max);
  ASSERT_EQ(::write(w, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  if (timing == Timing::kSeenFirst) {
    uint32_t count = 9;
    ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, nullptr, &count, nullptr), 0);
    EXPECT_EQ(count, 0u);
  }
  for (const std::string& msg : sent)
    ASSERT_EQ(os_WriteMailslot(w, msg.data(), kind.size), static_cast<int>(kind.size));

  std::vector<std::string> got;
  while (got.size() < sent.size()) {
    const std::string msg = receive(slot);
    ASSERT_EQ(msg.rfind("<error", 0), std::string::npos) << msg << " after " << got.size();
    got.push_back(msg);
  }
  EXPECT_EQ(got, sent);
  uint32_t left = 9;
  ASSERT_EQ(os_GetMailslotInfo(slot, nullptr, nullptr, &left, nullptr), 0);
  EXPECT_EQ(left, 0u);
  // And the slot goes on as before.
  ASSERT_EQ(os_WriteMailslot(w, sent[0].data(), kind.size), static_cast<int>(kind.size));
  EXPECT_EQ(receive(slot), sent[0]);
  os_CloseHandle(w);
  os_CloseHandle(slot);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFrame,
    ::testing::Combine(::testing::ValuesIn(vtxtest::kDamages), ::testing::ValuesIn(kSlotKinds),
                       ::testing::Values(Timing::kSeenFirst, Timing::kQueuedBehind)),
    [](const auto& info) {
      // Builds names such as X_WakeCodes_SeenFirst for a damage named X; the framework accepts
      // just letters, digits and underscores.
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name +
             ::testing::PrintToString(std::get<2>(info.param)).insert(0, "_");
    });

// A reader never waits for a body that does not come: a read with a time-out
// ends in it, and one without ends at the next whole message.
TEST_F(Mailslot, DamagedFrameNeverHoldsUpTheReader) {
  const int slot = os_CreateMailslot(kSlot, 0, kOsMailslotWaitForever, &sa_);
  ASSERT_GE(slot, 0);
  const int w = os_OpenMailslot(kSlot);
  ASSERT_GE(w, 0);
  // The length announces 1000 bytes but 15 follow, and w stays open, so no end of file tells the
  // reader that the rest is not coming.
  const std::string bad = Le32(1000) + "only part of it";
  ASSERT_EQ(::write(w, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  // The whole message comes from another process because this one is about to block in receive().
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int again = os_OpenMailslot(kSlot);
    _exit(again >= 0 && os_WriteMailslot(again, "after", 5) == 5 ? 0 : 1);
  }
  EXPECT_EQ(receive(slot), "after");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(status, 0);
  os_CloseHandle(w);
  os_CloseHandle(slot);
}

// The FIFO goes with the owner's handle; one left by an owner that ended
// without closing it goes when the next mailslot of its folder is made.
TEST_F(Mailslot, OwnersFifoGoesWithItsHandle) {
  const std::string dir = env_.object_dir() + "/mailslot";
  const int slot = create();
  ASSERT_GE(slot, 0);
  EXPECT_TRUE(std::filesystem::exists(dir + "/test.slt"));
  os_CloseHandle(slot);
  EXPECT_FALSE(std::filesystem::exists(dir + "/test.slt"));

  const int crashed = vtxtest::RunInChild([this] {
    // Ends without closing it, as a process that is killed.
    return os_CreateMailslot("\\\\.\\mailslot\\qv_999999.slt", 4, 0, &sa_) >= 0 ? 0 : 1;
  });
  ASSERT_EQ(crashed, 0);
  ASSERT_TRUE(std::filesystem::exists(dir + "/qv_999999.slt"));
  const int live = os_CreateMailslot("\\\\.\\mailslot\\live.slt", 4, 0, &sa_);
  ASSERT_GE(live, 0);
  // Making this slot clears away the abandoned FIFO but must spare live.slt, whose owner still
  // holds it open.
  const int next = create();
  ASSERT_GE(next, 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/qv_999999.slt"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/live.slt"));  // still read
  os_CloseHandle(next);
  os_CloseHandle(live);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    left.push_back(e.path().filename().string());
  // front() on an empty vector would be undefined, but the message is evaluated just when the
  // check fails, and then there is an entry.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace

