// The scanner's wake-up mailslot under damage: a frame that no writer of
// whole messages wrote, or a mailslot filled up, must neither keep the
// scanner from serving the scan codes after it nor from stopping the
// orderly way when the runtime's service manager sends SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support/damaged_frames.h"
#include "zorpa_sc/scanner_fixture.h"

namespace {

using namespace scantest;

constexpr int kStopBoundMs = 5000;

class ScannerMailslotTest : public ScannerTest {
 protected:
  // Started, saving its outputs, and through one scan that wrote the
  // set-point v.
  void StartAndScan(float v) {
    ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
    ASSERT_NO_FATAL_FAILURE(StartScanner());
    ASSERT_NO_FATAL_FAILURE(ScanSetting(v, [&] { Send(kWakeScan); }));
  }
  // Sets the set-point, asks for a scan with `ask` and waits until a whole
  // scan has written it.
  void ScanSetting(float v, const std::function<void()>& ask) {
    const size_t scans = Count("MEAS:CURR?");
    Table(kAO).values[0] = v;
    ask();
    char line[32];
    std::snprintf(line, sizeof line, "VOLT %f", v);
    ASSERT_TRUE(WaitCount(line, 1)) << "the scan code was not served";
    ASSERT_TRUE(WaitCount("MEAS:CURR?", scans + 1));
  }

  // A raw write handle on the scanner's own mailslot.
  int OpenSlot() {
    const std::string name = "\\\\.\\mailslot\\qv_" + std::to_string(pid_) + ".slt";
    return os_OpenMailslot(name.c_str());
  }

  // After SIGTERM: exit code 0 soon, every channel marked bad, the
  // set-point saved and the mailslot's FIFO gone.
  void ExpectOrderlyStop(float set_point) {
    ASSERT_EQ(WaitExit(kStopBoundMs), 0);
    EXPECT_EQ(device_->running, 0);
    for (const char* code : {kAI, kDI, kAO, kDO}) {
      const DbValueTableView t = Table(code);
      for (uint32_t i = 0; i < t.channel_count; ++i)
        EXPECT_NE(t.status[i] & kStatusBad, 0u) << code << " " << i;
    }
    const std::string saved = ReadBytes(saved_dir_ + "/ZORPA1_ao.bin");
    ASSERT_EQ(saved.size(), 16u);
    uint32_t word = 0;
    std::memcpy(&word, saved.data() + 12, sizeof word);
    EXPECT_EQ(word, Bits(set_point));
    EXPECT_FALSE(std::filesystem::exists(MailslotFile()));
  }
};

class ScannerDamagedSlotTest : public ScannerMailslotTest,
                               public ::testing::WithParamInterface<vtxtest::Damage> {};

TEST_P(ScannerDamagedSlotTest, ServesTheNextScanAndStopsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(Prepare(SavingOutputs()));
  ASSERT_NO_FATAL_FAILURE(StartScanner());
  const int w = OpenSlot();
  ASSERT_GE(w, 0) << errno;
  const std::string bad = GetParam().bytes(4, 4);
  ASSERT_EQ(::write(w, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
  os_CloseHandle(w);

  ASSERT_NO_FATAL_FAILURE(ScanSetting(4.0f, [&] { Send(kWakeScan); }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ExpectOrderlyStop(4.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScannerDamagedSlotTest, ::testing::ValuesIn(vtxtest::kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

// Filled up while the scanner could not read (a damaged length first, then
// junk until no more fits): the stop signal still stops it, and scan codes
// are served again once it has read the junk away.
TEST_F(ScannerMailslotTest, FullOfJunkStillStopsOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(StartAndScan(6.0f));

  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  const int w = OpenSlot();
  ASSERT_GE(w, 0) << errno;
  const std::string header = vtxtest::Le32(1000);
  ASSERT_EQ(::write(w, header.data(), header.size()), 4);
  const std::string junk(512, '\x5A');
  size_t filled = 4;
  while (::write(w, junk.data(), junk.size()) > 0) filled += junk.size();
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(filled, 4096u);
  ASSERT_EQ(os_WriteMailslot(w, "\x2c\x01\x00\x00", 4), -1);
  EXPECT_EQ(errno, 112);  // full
  os_CloseHandle(w);
  ASSERT_EQ(kill(pid_, SIGCONT), 0);

  // Sent again until there is room: the junk is still being read.
  ASSERT_NO_FATAL_FAILURE(ScanSetting(7.0f, [&] {
    ASSERT_TRUE(WaitFor([&] {
      const int again = OpenSlot();
      const bool sent = again >= 0 && os_WriteMailslot(again, "\x2c\x01\x00\x00", 4) == 4;
      if (again >= 0) os_CloseHandle(again);
      return sent;
    }));
  }));
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ExpectOrderlyStop(7.0f);
}

// Frozen with its mailslot full, then SIGTERM: the stop does not go through
// the mailslot, so nothing has to be read first.
TEST_F(ScannerMailslotTest, SigtermWhileTheMailslotIsFull) {
  ASSERT_NO_FATAL_FAILURE(StartAndScan(5.0f));

  ASSERT_EQ(kill(pid_, SIGSTOP), 0);
  const int w = OpenSlot();
  ASSERT_GE(w, 0) << errno;
  // Codes the scanner ignores, until the mailslot takes no more.
  const int32_t ignored = 301;
  while (os_WriteMailslot(w, &ignored, sizeof ignored) == sizeof ignored) {
  }
  EXPECT_EQ(errno, 112);
  os_CloseHandle(w);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(kill(pid_, SIGCONT), 0);
  ExpectOrderlyStop(5.0f);
}

}  // namespace
