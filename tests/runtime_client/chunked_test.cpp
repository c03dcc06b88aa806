// The Windows 9x transport: replies in acknowledged pieces on mailslots,
// both sides played against a peer of the test that records every piece
// and acknowledgement, the caller's buffer bounding the reply, and the
// whole exchange with vtx-runtime through the platform-id override.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "database/platform_info.h"
#include "database/process_util.h"
#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "platform/os_process.h"
#include "runtime_client/client_fixture.h"
#include "runtime_client/rts_chunked.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_loggers.h"

namespace {

using clienttest::ClientTest;

// Limits how long a read of the test's mailslots waits, so that a lost piece or acknowledgement
// fails the test after ten seconds instead of hanging it.
constexpr uint32_t kBoundMs = 10000;
constexpr const char* kReplySlot = "1A2B\\3C";

std::string Path(const char* name) { return rts_MailslotName(name); }

// The alphabet repeats every 26 bytes, and neither 4089 nor 4093 is a multiple of 26, so pieces
// that are swapped or shifted change the text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Gives the length that leads a reply, low byte first: 10000 is 0x2710 and becomes 10 27 00 00.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

class Chunked : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    sa_ = os_GetSecurityAttributes();
    ASSERT_NE(sa_, nullptr);
  }
  int Create(const char* name, uint32_t max, uint32_t timeout) {
    return os_CreateMailslot(Path(name).c_str(), max, timeout, sa_);
  }
  const OsSecurityAttributes* sa_ = nullptr;
};

// The server side played by the test: sends the pieces given and reads an
// acknowledgement after each, recording what each was.
struct Sender {
  // Filled on the sender's thread, so tests read it only after joining that thread.
  std::vector<std::string> acks;
  void Run(int ack, const std::vector<std::string>& pieces) {
    const int out = os_OpenMailslot(Path(kReplySlot).c_str());
    for (const std::string& p : pieces) {
      // Any failure ends the exchange, and the number of acknowledgements then shows how far it
      // came.
      if (out < 0 || os_WriteMailslot(out, p.data(), static_cast<uint32_t>(p.size())) < 0) break;
      char buf[8];
      uint32_t n = 0;
      if (os_ReadMailslot(ack, buf, sizeof buf, &n, -1) != 0) break;
      acks.emplace_back(buf, n);
    }
    if (out >= 0) os_CloseHandle(out);
  }
};

TEST_F(Chunked, AReplyOfTenThousandBytesComesInThreeAcknowledgedPieces) {
  // Both mailslots exist before the thread starts, because the sender opens the reply slot at once
  // and can only open one that is there.
  const int ack = Create(kRtsAckMailslot, 0, kBoundMs);
  const int reply = Create(kReplySlot, kRtsReplyMailslotMax, kOsMailslotWaitForever);
  ASSERT_GE(ack, 0);
  ASSERT_GE(reply, 0);
  const std::string data = Pattern(10000);
  Sender sender;
  std::thread t([&] {
    // The length takes 4 bytes of the first piece: 4 + 4089 = 4093, then 4093, then 10000 - 8182 =
    // 1818.
    sender.Run(ack,
               {Le32(10000) + data.substr(0, 4089), data.substr(4089, 4093), data.substr(8182)});
  });
  std::vector<char> buf(16384);
  uint32_t length = 0;
  const int rc =
      rts_ReadChunkedReply(reply, buf.data(), static_cast<uint32_t>(buf.size()), &length);
  t.join();
  EXPECT_EQ(rc, 1) << errno;
  // The length reported counts the data alone, without the 4 bytes in front of it.
  EXPECT_EQ(length, 10000u);
  EXPECT_EQ(std::string(buf.data(), length), data);
  EXPECT_EQ(sender.acks, (std::vector<std::string>{" ", " ", " "}));
  os_CloseHandle(ack);
}

TEST_F(Chunked, TheWriterSendsPiecesOfTheSizesTheReaderExpects) {
  // An acknowledgement is a single byte, so this slot accepts no longer message.
  const int ack = Create(kRtsAckMailslot, 1, kBoundMs);
  const int reply = Create(kReplySlot, kRtsReplyMailslotMax, kBoundMs);
  ASSERT_GE(ack, 0);
  ASSERT_GE(reply, 0);
  const std::string data = Pattern(10000);
  int rc = 0;
  uint32_t sent = 0;
  std::thread t([&] {
    const int out = os_OpenMailslot(Path(kReplySlot).c_str());
    rc = rts_WriteChunkedReply(out, ack, data.data(), 10000, &sent);
  });
  std::vector<size_t> sizes;
  std::string got;
  const int to_ack = os_OpenMailslot(Path(kRtsAckMailslot).c_str());
  for (int i = 0; i < 3; ++i) {
    std::vector<char> buf(8192);
    uint32_t n = 0;
    if (os_ReadMailslot(reply, buf.data(), static_cast<uint32_t>(buf.size()), &n, -1) != 0) break;
    sizes.push_back(n);
    got.append(buf.data(), n);
    // The writer waits for an acknowledgement after each piece, so the last one is answered too.
    os_WriteMailslot(to_ack, " ", 1);
  }
  t.join();
  EXPECT_EQ(rc, 1);
  // The count sent leaves out the length, although the pieces received add up to 10004 bytes.
  EXPECT_EQ(sent, 10000u);
  EXPECT_EQ(sizes, (std::vector<size_t>{4093, 4093, 1818}));
  EXPECT_EQ(got, Le32(10000) + data);
  os_CloseHandle(to_ack);
  os_CloseHandle(reply);
  os_CloseHandle(ack);
}

TEST_F(Chunked, TheCallersBufferBoundsTheReply) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    size_t acks;  // acknowledgements the reader gives before it refuses
  };
  // The buffer below holds 8000 bytes, so a total of 10000 is refused. In the third case 4100 -
  // 4089 leaves room for 11 bytes and 4093 arrive, so only the first piece is acknowledged. Two
  // bytes cannot hold a length, so that piece gets no acknowledgement.
  const Case cases[] = {
      {"TotalTooLarge", {Le32(10000) + Pattern(4089)}, 1},
      {"FirstPiecePassesTheTotal", {Le32(100) + Pattern(200)}, 1},
      {"LaterPiecePassesTheTotal", {Le32(4100) + Pattern(4089), Pattern(4093)}, 1},
      {"NoLength", {"ab"}, 0},
  };
  for (const Case& c : cases) {
    const int ack = Create(kRtsAckMailslot, 0, kBoundMs);
    const int reply = Create(kReplySlot, kRtsReplyMailslotMax, kOsMailslotWaitForever);
    ASSERT_GE(ack, 0) << c.name;
    ASSERT_GE(reply, 0) << c.name;
    Sender sender;
    std::thread t([&] { sender.Run(ack, c.pieces); });
    std::vector<char> buf(8000);
    uint32_t length = 99;
    errno = 0;
    EXPECT_EQ(rts_ReadChunkedReply(reply, buf.data(), static_cast<uint32_t>(buf.size()), &length),
              0)
        << c.name;
    if (c.name != std::string("NoLength")) {
      EXPECT_EQ(errno, 234) << c.name;
    }
    // Unblocks a sender waiting for an acknowledgement that will not come.
    const int to_ack = os_OpenMailslot(Path(kRtsAckMailslot).c_str());
    if (to_ack >= 0) {
      // The "!" differs from the reader's own " ", so the count below can tell the two apart.
      os_WriteMailslot(to_ack, "!", 1);
      os_CloseHandle(to_ack);
    }
    t.join();
    // The total may include the "!", hence at least; the count of " " must be exact.
    EXPECT_GE(sender.acks.size(), c.acks) << c.name;
    EXPECT_EQ(std::count(sender.acks.begin(), sender.acks.end(), " "), static_cast<long>(c.acks))
        << c.name;
    os_CloseHandle(ack);
  }
}

TEST_F(Chunked, The9xClientTalksToTheRuntimeThroughItsMailslots) {
  // The platform must be overridden before the runtime starts and the first call is made, so that
  // the exchange takes the mailslots.
  os_TestSetPlatformId(1);
  ASSERT_EQ(os_GetPlatformId(), kPlatformWin9x);
  ASSERT_NO_FATAL_FAILURE(StartRuntime());
  EXPECT_EQ(rts_CountLoggers(nullptr), 3);
  EXPECT_TRUE(AwaitPipe("QL -> 3")) << rt_->log();
  LoggerTableRecord loggers[3] = {};
  EXPECT_EQ(rts_GetLoggerTable(nullptr, "*,3", loggers), 3);
  EXPECT_STREQ(loggers[2].name, "LOG3");
  // A reply larger than the caller's buffer is refused, not overrun.
  rt_->Send("fault TL oversize");
  // The command is carried out by another process, so the test waits for its confirmation before
  // asking for the table.
  ASSERT_TRUE(rt_->Await("are now 70000 bytes long")) << rt_->log();
  char reply[32768];
  // Goes in as the size of the buffer, 32768 bytes, which the reply of 70000 exceeds.
  uint32_t length = sizeof reply;
  EXPECT_EQ(rts_CallText(nullptr, "TL,*,2", reply, &length), -1);
  EXPECT_EQ(errno, 234);
  EXPECT_TRUE(AwaitPipe("TL,*,2 -> cannot reply on the mailslot")) << rt_->log();
  // The next exchange is whole again, and its success leaves errno as
  // the caller had it: the waits for each piece do not show.
  errno = 77;
  EXPECT_EQ(rts_CountLoggers(nullptr), 3);
  EXPECT_EQ(errno, 77);
}

}  // namespace
