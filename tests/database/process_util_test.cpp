/*
 * Checks process-level helpers: bit arrays, case conversion by byte count, the shared security
 * attributes, writes that succeed whole or fail, and the listing of allocated blocks. The security
 * attributes are kept once built, so the failing case runs in a child where none exist yet. The
 * mailslot and heap cases use an isolated environment, the latter because the listing goes to a
 * file there.
 */
#include "database/process_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_mailslot.h"
#include "support/test_env.h"

namespace {

TEST(BitArray, MostSignificantBitFirst) {
  struct Case {
    uint32_t bit;
    size_t byte;
    uint8_t mask;
  };
  // Bit n lies in byte n / 8 under the mask 0x80 >> (n % 8). Bit 9 is thus byte 1 with mask 0x40,
  // and bit 23 is byte 2 with mask 0x01.
  for (const Case& c : {Case{0, 0, 0x80}, Case{7, 0, 0x01}, Case{9, 1, 0x40}, Case{23, 2, 0x01}}) {
    uint8_t bits[4] = {};
    util_SetBit(bits, c.bit);
    // All four bytes are compared, so a change to a neighbouring byte is caught too.
    for (size_t i = 0; i < sizeof bits; ++i) EXPECT_EQ(bits[i], i == c.byte ? c.mask : 0) << c.bit;
    EXPECT_EQ(util_TestBit(bits, c.bit), 1);
    util_ClearBit(bits, c.bit);
    EXPECT_EQ(util_TestBit(bits, c.bit), 0);
    for (uint8_t b : bits) EXPECT_EQ(b, 0);
  }
}

TEST(CaseConversion, ConvertsExactlyCountBytes) {
  // The NUL inside shows that the count and not the terminator sets the end: 6 bytes cover "abc",
  // the NUL and "xy".
  char text[] = "abc\0xyZ\xe4q";
  util_UpperN(text, 6);
  EXPECT_EQ(std::memcmp(text, "ABC\0XYZ\xe4q", 9), 0);
  util_LowerN(text, 0);
  EXPECT_EQ(std::memcmp(text, "ABC\0XYZ\xe4q", 9), 0);
  util_LowerN(text, 9);
  EXPECT_EQ(std::memcmp(text, "abc\0xyz\xe4q", 9), 0);  // bytes from 0x80 stay
}

TEST(SecurityAttributes, BuiltOnceAndKept) {
  const OsSecurityAttributes* first = os_GetSecurityAttributes();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->length, sizeof(OsSecurityAttributes));
  EXPECT_EQ(first->file_mode, 0660u);
  EXPECT_EQ(first->dir_mode, 0770u);
  EXPECT_EQ(os_GetSecurityAttributes(), first);
}

TEST(SecurityAttributes, UnknownAdminGroupFailsAndIsRetried) {
  // A fresh process: nothing has been built yet.
  EXPECT_EQ(vtxtest::RunInChild([] {
              setenv("VTXOS_ADMIN_GROUP", "no-such-group-vtx", 1);
              // A failure must not be remembered: once the group is valid, the same process
              // succeeds. The return values 1 to 3 tell which step went wrong.
              if (os_GetSecurityAttributes() != nullptr) return 1;
              if (errno != 1332) return 2;
              setenv("VTXOS_ADMIN_GROUP", "root", 1);
              return os_GetSecurityAttributes() != nullptr ? 0 : 3;
            }),
            0);
}

TEST(WriteAll, WholeOrError) {
  int fds[2];
  // Non-blocking, because the same thread reads and writes; a blocking write to a full pipe would
  // wait forever.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const char msg[] = "hello";
  EXPECT_EQ(os_WriteAll(fds[1], msg, 5), 5);
  char back[8] = {};
  ASSERT_EQ(read(fds[0], back, sizeof back), 5);
  EXPECT_STREQ(back, "hello");

  // More than the pipe holds: the system writes only part, which is a failure.
  const int capacity = fcntl(fds[1], F_GETPIPE_SZ);
  // Twice the capacity cannot fit, so the system accepts a part at most, and the helper returns -1
  // instead of that count.
  std::vector<char> big(static_cast<size_t>(capacity) * 2, 'x');
  EXPECT_EQ(os_WriteAll(fds[1], big.data(), static_cast<uint32_t>(big.size())), -1);
  EXPECT_NE(errno, 0);
  close(fds[0]);
  // A vanished reader is an error code, not a killed process.
  EXPECT_EQ(os_WriteAll(fds[1], msg, 5), -1);
  // The system's own code for a lost reader, EPIPE, is 32 on Linux; callers get 109 instead.
  EXPECT_EQ(errno, 109);
  close(fds[1]);
}

class WriteAllMailslot : public vtxtest::IsolatedTest {};

TEST_F(WriteAllMailslot, SendsOneWholeMessage) {
  const int slot = os_CreateMailslot("\\\\.\\mailslot\\wa_test", 0, 0, os_GetSecurityAttributes());
  ASSERT_GE(slot, 0);
  const int writer = os_OpenMailslot("\\\\.\\mailslot\\wa_test");
  ASSERT_GE(writer, 0);
  // 300 needs two bytes, so a message cut to its first byte would read back as 44.
  const uint32_t code = 300;
  EXPECT_EQ(os_WriteAll(writer, &code, sizeof code), 4);
  uint32_t back = 0;
  uint32_t got = 0;
  ASSERT_EQ(os_ReadMailslot(slot, &back, sizeof back, &got, -1), 0);
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(back, 300u);
  os_CloseHandle(writer);
  os_CloseHandle(slot);
}

class HeapDump : public vtxtest::IsolatedTest {};

TEST_F(HeapDump, ListsHandedOutBlocks) {
  const std::string out = env_.path("debugger.txt");
  util_DumpHeap();
  EXPECT_EQ(vtxtest::ReadFile(out), "OK - empty heap\n");

  void* a = mem_Alloc(0x10);
  void* b = mem_Alloc(0x1234);
  // Removed so that the text read next comes from the second listing alone.
  unlink(out.c_str());
  util_DumpHeap();
  const std::string text = vtxtest::ReadFile(out);
  EXPECT_NE(text.find("  USED block at "), std::string::npos);
  // Sizes are printed as four hexadecimal digits, so 0x10 appears as 0010.
  EXPECT_NE(text.find(" of size 0010\n"), std::string::npos);
  EXPECT_NE(text.find(" of size 1234\n"), std::string::npos);
  EXPECT_NE(text.find("OK - end of heap 2 Used\n"), std::string::npos);
  mem_Free(a);
  mem_Free(b);
  // Freeing null is accepted and must not disturb the count, which the last listing shows as
  // empty.
  mem_Free(nullptr);

  unlink(out.c_str());
  util_DumpHeap();
  EXPECT_EQ(vtxtest::ReadFile(out), "OK - empty heap\n");
}

}  // namespace
