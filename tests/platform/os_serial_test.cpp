/*
 * Exercises the serial port layer against a pseudo-terminal: the test holds the master as the
 * instrument, and the layer opens the slave through a registry entry that calls it COM7. Most
 * tests first run open_like_link, which purges the port and sets its framing and time-outs, and
 * then move bytes with to_port, from_port and read_port. Errors are checked as Windows codes in
 * errno. Framing that a pseudo-terminal cannot hold is tested on plain structures, without a
 * device. A test that closes the port or the master itself must reset the member, because TearDown
 * closes whatever is still set.
 */
#include "platform/os_serial.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "platform/os_registry.h"
#include "platform/os_serial_dcb.h"
#include "support/test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the bounds on
// elapsed time.
long long ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

constexpr const char* kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The device path is the name of the registry value and the port name is its data, so a lookup by
// port has to search the data. The type parameter lets a test store an entry that is not text.
void set_serialcomm(const std::string& device, const std::string& port, uint32_t type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // Stored with its terminator, as Windows stores REG_SZ data.
  ASSERT_EQ(
      os_RegSetValueEx(key, device.c_str(), 0, type, reinterpret_cast<const uint8_t*>(port.c_str()),
                       static_cast<uint32_t>(port.size() + 1)),
      0);
  os_RegCloseKey(key);
}

std::string all_bytes() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
  return s;
}

// The instrument's end of the line is the master of a pseudo-terminal pair;
// the port under test is its slave, registered as COM7.
class Serial : public vtxtest::IsolatedTest {
 protected:
  // The slave can be opened only after grantpt and unlockpt, so both come before its name is
  // registered. O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128];
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
    set_serialcomm(slave_, "COM7");
  }
  void TearDown() override {
    if (port_ != nullptr) os_SerialClose(port_);
    if (master_ >= 0) close(master_);
  }

  // Opens COM7 the way the instrument link does.
  void open_like_link(uint32_t baud = 9600) {
    ASSERT_EQ(os_SerialOpen("COM7", &port_), 0) << errno;
    ASSERT_EQ(os_SerialPurge(port_, kOsPurgeTxClear), 0);
    ASSERT_EQ(os_SerialPurge(port_, kOsPurgeRxClear), 0);
    OsDcb dcb{};
    ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
    dcb.length = sizeof dcb;
    dcb.baud_rate = baud;
    dcb.byte_size = 8;
    dcb.stop_bits = kOsStopBitsOne;
    // Of the low 16 bits only bit 15 keeps its old value; bits 0, 4, 7 and 12 are set and the rest
    // cleared. Low bits of 0x0101, for example, become 0x1091. Clearing bits 5 and 13 matters,
    // since they would turn the DTR and RTS fields from plain enable into another mode.
    dcb.flags = (dcb.flags & 0xFFFF9091u) | 0x1091u;
    ASSERT_EQ(os_SerialSetState(port_, &dcb), 0) << errno;
    // The order is interval, read multiplier, read constant, write multiplier, write constant, in
    // milliseconds. A read thus ends after 10 ms in total and a write after 1000 ms, whatever
    // their length.
    const OsCommTimeouts t{0, 0, 10, 0, 1000};
    ASSERT_EQ(os_SerialSetTimeouts(port_, &t), 0);
  }

  void to_port(const std::string& bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the instrument receives: exactly n bytes, or less after 5 s.
  std::string from_port(size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd pfd{master_, POLLIN, 0};
      // The 5 s bound starts afresh for each chunk. The read below asks for no more than is still
      // missing, so surplus bytes stay queued for a later call.
      if (poll(&pfd, 1, 5000) <= 0) break;
      char buf[512];
      const ssize_t got = read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  // Reads until n bytes came or 5 s passed, under the port's time-outs.
  std::string read_port(size_t n) {
    std::string out;
    const auto start = Clock::now();
    while (out.size() < n && ms_since(start) < 5000) {
      char buf[512];
      uint32_t got = 0;
      const auto want = static_cast<uint32_t>(std::min(sizeof buf, n - out.size()));
      // A read that times out still returns 0, with a count of 0, so under the link's 10 ms limit
      // the loop simply tries again; only an error ends it early.
      if (os_SerialRead(port_, buf, want, &got) != 0) break;
      out.append(buf, got);
    }
    return out;
  }

  // Arrival at the slave goes through the kernel's buffer work, which the
  // port offers no wait for; spin on the count with a bound.
  bool wait_waiting(uint32_t n) {
    const auto start = Clock::now();
    uint32_t waiting = 0;
    while (ms_since(start) < 5000) {
      if (os_SerialBytesWaiting(port_, &waiting) != 0) return false;
      // More than n bytes counts as failure at once, because nothing reads here and the count
      // would not fall back to n.
      if (waiting >= n) return waiting == n;
      std::this_thread::yield();
    }
    return false;
  }

  int master_ = -1;
  std::string slave_;
  OsSerialHandle port_ = nullptr;
};

TEST_F(Serial, PortNamesResolveThroughTheRegistryElseToTtyS) {
  set_serialcomm("ttyUSB0", "COM9");                  // not absolute
  set_serialcomm("/dev/ttyACM0", "COM8", REG_DWORD);  // not text: ignored
  struct Case {
    const char* port;
    int32_t code;
    std::string path;
  };
  // Without a usable registry entry, COMn becomes /dev/ttyS(n-1), so COM12 gives ttyS11. COM8
  // takes that route because its entry is not text, whereas COM9 has a text entry with a relative
  // path and is refused rather than replaced by the default. COM99999999999 does not fit in 32
  // bits and must not wrap round to some valid port.
  const Case cases[] = {
      {"COM7", 0, slave_},
      {"com7", 0, slave_},
      {"\\\\.\\COM7", 0, slave_},
      {"COM1", 0, "/dev/ttyS0"},
      {"COM12", 0, "/dev/ttyS11"},
      {"COM8", 0, "/dev/ttyS7"},
      {"COM9", oserr::kInvalidName, ""},
      {"COM0", oserr::kFileNotFound, ""},
      {"COM", oserr::kFileNotFound, ""},
      {"COM1x", oserr::kFileNotFound, ""},
      {"COM99999999999", oserr::kFileNotFound, ""},
      {"LPT1", oserr::kFileNotFound, ""},
      {"", oserr::kFileNotFound, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(os_SerialDevicePath(c.port, &path), c.code) << c.port;
    if (c.code == 0) {
      EXPECT_EQ(path, c.path) << c.port;
    }
  }
}

TEST_F(Serial, MissingDeviceOrOneThatIsNoTerminalGives2) {
  struct stat st {};
  if (stat("/dev/ttyS199", &st) == 0) GTEST_SKIP() << "/dev/ttyS199 exists here";
  // /dev/null can be opened but is no terminal. COM200 has no entry and resolves to /dev/ttyS199,
  // which was just found to be absent.
  set_serialcomm("/dev/null", "COM5");
  for (const char* name : {"COM200", "COM5"}) {
    // Starts as a non-null dummy, so the check below proves that a failed open clears the handle.
    OsSerialHandle h = reinterpret_cast<OsSerialHandle>(1);
    EXPECT_EQ(os_SerialOpen(name, &h), -1) << name;
    EXPECT_EQ(errno, oserr::kFileNotFound) << name;
    EXPECT_EQ(os_GetLastError(), oserr::kFileNotFound) << name;
    EXPECT_EQ(h, nullptr);
  }
}

TEST_F(Serial, RawBytesPassUnchangedBothWays) {
  open_like_link();
  // After all 256 values come carriage returns and line feeds in several orders, then the
  // interrupt, end-of-file, XON and XOFF characters. A terminal left in its usual mode would
  // translate, swallow or act on these; 264 bytes must arrive.
  const std::string bytes = all_bytes() + "\r\n\n\r\x03\x04\x11\x13";
  to_port(bytes);
  EXPECT_EQ(read_port(bytes.size()), bytes);
  uint32_t written = 0;
  ASSERT_EQ(os_SerialWrite(port_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written), 0);
  EXPECT_EQ(written, bytes.size());
  // An echo of what came in would arrive here before these.
  EXPECT_EQ(from_port(bytes.size()), bytes);

  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);  // a master reports its slave's settings
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD),
            static_cast<tcflag_t>(CS8 | CLOCAL | CREAD));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(Serial, LinkSettingsGiveRawEightBitsOneStopBitWithDtrAndRts) {
  // A pseudo-terminal keeps stop bits and flow control but forces 8 bits
  // without parity; the framing table below covers the rest.
  ASSERT_EQ(os_SerialOpen("COM7", &port_), 0);
  OsDcb dcb{};
  ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
  EXPECT_NE(dcb.flags & kOsDcbOutX, 0u) << "a new terminal has XON/XOFF output control";
  // Sets values that differ from the link's: 19200 baud, two stop bits, and neither DTR nor RTS
  // enabled. The checks after open_like_link then look for a real change on every one of these
  // points.
  dcb.flags = kOsDcbBinary;
  dcb.baud_rate = 19200;
  dcb.stop_bits = kOsStopBitsTwo;
  ASSERT_EQ(os_SerialSetState(port_, &dcb), 0);
  ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
  EXPECT_EQ(dcb.stop_bits, kOsStopBitsTwo);
  EXPECT_EQ(dcb.flags, kOsDcbBinary);
  os_SerialClose(port_);
  port_ = nullptr;

  open_like_link();
  ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
  // 28 is the size in bytes of the Windows DCB structure.
  EXPECT_EQ(dcb.length, 28u);
  EXPECT_EQ(dcb.baud_rate, 9600u);
  EXPECT_EQ(dcb.byte_size, 8);
  EXPECT_EQ(dcb.stop_bits, kOsStopBitsOne);
  EXPECT_EQ(dcb.parity, kOsParityNone);
  EXPECT_EQ(dcb.flags, kOsDcbBinary | kOsDcbDtrControlEnable | kOsDcbRtsControlEnable);
}

TEST(SerialFraming, ControlBlockAndTerminalSettingsMapBothWays) {
  struct Case {
    uint8_t byte_size;
    uint8_t parity;
    uint8_t stop_bits;
    tcflag_t cflag;  // of CSIZE | PARENB | PARODD | CMSPAR | CSTOPB
  };
  // Mark and space parity both need CMSPAR, with PARODD telling them apart. CSTOPB stands for two
  // stop bits at 7 data bits but for one and a half at 5, so the way back has to look at the byte
  // size as well.
  const Case cases[] = {
      {8, kOsParityNone, kOsStopBitsOne, CS8},
      {8, kOsParityEven, kOsStopBitsOne, CS8 | PARENB},
      {7, kOsParityOdd, kOsStopBitsOne, CS7 | PARENB | PARODD},
      {7, kOsParityMark, kOsStopBitsTwo, CS7 | PARENB | PARODD | CMSPAR | CSTOPB},
      {6, kOsParitySpace, kOsStopBitsOne, CS6 | PARENB | CMSPAR},
      {5, kOsParityNone, kOsStopBitsOneAndHalf, CS5 | CSTOPB},
  };
  constexpr tcflag_t kFraming = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  for (const Case& c : cases) {
    OsDcb d{};
    d.baud_rate = 9600;
    d.byte_size = c.byte_size;
    d.parity = c.parity;
    d.stop_bits = c.stop_bits;
    d.flags = kOsDcbBinary | kOsDcbDtrControlEnable | kOsDcbRtsControlEnable;
    ASSERT_TRUE(osserial_DcbSupported(d));
    termios t{};
    // Starts from settings that contradict the wanted ones, with flow control, echo, translation
    // and parity all on, so osserial_ApplyDcb must clear bits and not merely add them.
    t.c_iflag = ICRNL | IXON | IXOFF | INPCK;
    t.c_lflag = ECHO | ICANON | ISIG;
    t.c_oflag = OPOST | ONLCR;
    t.c_cflag = CRTSCTS | PARENB | PARODD | CMSPAR | CSTOPB | CS5;
    osserial_ApplyDcb(d, &t);
    EXPECT_EQ(t.c_cflag & kFraming, c.cflag) << int{c.byte_size} << "/" << int{c.parity};
    EXPECT_EQ(t.c_cflag & (CRTSCTS | CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF | INPCK), 0u);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    OsDcb back{};
    // The states of DTR and RTS are not part of termios and are passed in separately; with both
    // raised, the flags must come back equal to those in d.
    osserial_DcbFromTermios(t, TIOCM_DTR | TIOCM_RTS, 9600, &back);
    EXPECT_EQ(back.byte_size, c.byte_size);
    EXPECT_EQ(back.parity, c.parity);
    EXPECT_EQ(back.stop_bits, c.stop_bits);
    EXPECT_EQ(back.flags, d.flags);
  }
}

TEST_F(Serial, ControlBlocksTheLayerCannotHonourAreRefusedWith87) {
  open_like_link();
  OsDcb good{};
  ASSERT_EQ(os_SerialGetState(port_, &good), 0);
  struct Case {
    const char* what;
    void (*change)(OsDcb&);
  };
  // Each change spoils one setting of a block the port has accepted. The 1.5 stop bits are wrong
  // only because that block has 8 data bits. In the two-bit DTR and RTS fields, 0x20 and 0x2000
  // are the value 2, handshake, and setting the whole RTS mask gives 3, toggle.
  const Case cases[] = {
      {"baud rate 0", [](OsDcb& d) { d.baud_rate = 0; }},
      {"4 data bits", [](OsDcb& d) { d.byte_size = 4; }},
      {"9 data bits", [](OsDcb& d) { d.byte_size = 9; }},
      {"parity 5", [](OsDcb& d) { d.parity = 5; }},
      {"stop bits 3", [](OsDcb& d) { d.stop_bits = 3; }},
      {"1.5 stop bits with 8 data bits", [](OsDcb& d) { d.stop_bits = kOsStopBitsOneAndHalf; }},
      {"parity checking", [](OsDcb& d) { d.flags |= kOsDcbParityCheck; }},
      {"CTS flow control", [](OsDcb& d) { d.flags |= kOsDcbOutxCtsFlow; }},
      {"DSR flow control", [](OsDcb& d) { d.flags |= kOsDcbOutxDsrFlow; }},
      {"XON/XOFF out", [](OsDcb& d) { d.flags |= kOsDcbOutX; }},
      {"XON/XOFF in", [](OsDcb& d) { d.flags |= kOsDcbInX; }},
      {"DTR handshake", [](OsDcb& d) { d.flags = (d.flags & ~kOsDcbDtrControlMask) | 0x20; }},
      {"RTS handshake", [](OsDcb& d) { d.flags = (d.flags & ~kOsDcbRtsControlMask) | 0x2000; }},
      {"RTS toggle", [](OsDcb& d) { d.flags |= kOsDcbRtsControlMask; }},
      {"error character", [](OsDcb& d) { d.flags |= kOsDcbErrorChar; }},
      {"NUL stripping", [](OsDcb& d) { d.flags |= kOsDcbNull; }},
      {"abort on error", [](OsDcb& d) { d.flags |= kOsDcbAbortOnError; }},
  };
  for (const Case& c : cases) {
    OsDcb dcb = good;
    c.change(dcb);
    EXPECT_EQ(os_SerialSetState(port_, &dcb), -1) << c.what;
    EXPECT_EQ(errno, oserr::kInvalidParameter) << c.what;
    OsDcb now{};
    ASSERT_EQ(os_SerialGetState(port_, &now), 0);
    // Compares whole structures, which shows that a refused block changes nothing at all, not even
    // the fields that were valid in it.
    EXPECT_EQ(memcmp(&now, &good, sizeof now), 0) << c.what << ": the port was changed";
  }
}

TEST_F(Serial, AnyNonZeroBaudRateIsStoredExactly) {
  open_like_link();
  // 123457, 250000 and 3 have no standard code, while 115200 and 300 do. The last rate must be one
  // without a code, because the check after the loop looks at what it left behind.
  for (uint32_t rate : {123457u, 250000u, 115200u, 300u, 3u}) {
    OsDcb dcb{};
    ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
    dcb.baud_rate = rate;
    ASSERT_EQ(os_SerialSetState(port_, &dcb), 0) << rate;
    ASSERT_EQ(os_SerialGetState(port_, &dcb), 0);
    EXPECT_EQ(dcb.baud_rate, rate);  // read back through termios2
  }
  termios t{};
  ASSERT_EQ(tcgetattr(master_, &t), 0);
  EXPECT_EQ(t.c_cflag & CBAUD, 0010000u) << "a rate of no standard code is BOTHER";
}

TEST_F(Serial, ReadsEndAsTheirTimeOutsSay) {
  open_like_link();
  struct Case {
    const char* what;
    OsCommTimeouts t;
    std::string waiting;  // already received before the read
    uint32_t ask;
    uint32_t expect;
    long long min_ms;
  };
  // The second case gives 20 x 10 + 100 = 300 ms. Where a long limit must not run out, it is set
  // far above the 2000 ms of slack allowed below: a read that waited out the 5000 ms constant or
  // the 10000 ms interval would fail the upper bound.
  const Case cases[] = {
      {"link: 10 ms total, nothing comes", {0, 0, 10, 0, 0}, "", 1, 0, 10},
      {"total = 10 ms per byte + 100 ms", {0, 10, 100, 0, 0}, "", 20, 0, 300},
      {"all asked for arrived: at once", {0, 0, 5000, 0, 0}, "12.345\n", 7, 7, 0},
      {"interval passes after the last byte", {80, 0, 0, 0, 0}, "abc", 100, 3, 80},
      {"interval with total: total wins", {10000, 0, 150, 0, 0}, "abc", 100, 3, 150},
      {"MAXDWORD interval: at once, nothing", {kOsMaxDword, 0, 0, 0, 0}, "", 10, 0, 0},
      {"MAXDWORD interval: at once, what is there", {kOsMaxDword, 0, 0, 0, 0}, "xy", 10, 2, 0},
      {"first byte: waits for it, no more", {kOsMaxDword, kOsMaxDword, 5000, 0, 0}, "q", 10, 1, 0},
      {"first byte: none within the constant",
       {kOsMaxDword, kOsMaxDword, 120, 0, 0},
       "",
       10,
       0,
       120},
  };
  for (const Case& c : cases) {
    // Drops bytes left by the previous case; otherwise wait_waiting would see more than it expects
    // and fail.
    ASSERT_EQ(os_SerialPurge(port_, kOsPurgeRxClear), 0);
    if (!c.waiting.empty()) {
      to_port(c.waiting);
      ASSERT_TRUE(wait_waiting(static_cast<uint32_t>(c.waiting.size()))) << c.what;
    }
    ASSERT_EQ(os_SerialSetTimeouts(port_, &c.t), 0);
    char buf[128];
    // Starts at 99 so that an expected count of 0 must have been written by the call.
    uint32_t got = 99;
    const auto start = Clock::now();
    EXPECT_EQ(os_SerialRead(port_, buf, c.ask, &got), 0) << c.what;
    const long long spent = ms_since(start);
    EXPECT_EQ(got, c.expect) << c.what;
    // Taking the smaller count keeps the comparison inside the filled part of buf even if the read
    // reports a wrong number.
    EXPECT_EQ(std::string(buf, std::min(got, c.expect)), c.waiting.substr(0, c.expect)) << c.what;
    EXPECT_GE(spent, c.min_ms) << c.what;
    EXPECT_LT(spent, c.min_ms + 2000) << c.what;
  }
}

TEST_F(Serial, ReadTimeOutHoldsAcrossSignals) {
  open_like_link();
  struct sigaction sa {};
  // An empty handler is enough, but there must be one: the default action of SIGALRM ends the
  // process.
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &sa, nullptr), 0);
  // A signal comes every 20 ms, about 15 times during the 300 ms read. A read that gave up on the
  // first would end too early, and one that restarted its full wait after each would not end while
  // the timer runs.
  itimerval tick{{0, 20000}, {0, 20000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &tick, nullptr), 0);
  const OsCommTimeouts t{0, 0, 300, 0, 0};
  ASSERT_EQ(os_SerialSetTimeouts(port_, &t), 0);
  char buf[8];
  uint32_t got = 99;
  const auto start = Clock::now();
  const int rc = os_SerialRead(port_, buf, sizeof buf, &got);
  const long long spent = ms_since(start);
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(got, 0u);
  EXPECT_GE(spent, 300);
  EXPECT_LT(spent, 3000);
}

TEST_F(Serial, WriteCutShortByItsTimeOutReportsTheCountAnd1460) {
  open_like_link();
  const OsCommTimeouts t{0, 0, 10, 0, 200};
  ASSERT_EQ(os_SerialSetTimeouts(port_, &t), 0);
  // 4 MiB is far more than a pseudo-terminal buffers, so the write stalls after a part. The call
  // still returns 0, and only the count and error 1460 show that it was cut short.
  const std::vector<char> data(4 << 20, 'x');  // nobody reads the other end
  uint32_t written = 0;
  const auto start = Clock::now();
  EXPECT_EQ(os_SerialWrite(port_, data.data(), static_cast<uint32_t>(data.size()), &written), 0);
  const long long spent = ms_since(start);
  EXPECT_GT(written, 0u);
  EXPECT_LT(written, data.size());
  EXPECT_EQ(errno, oserr::kTimeout);
  EXPECT_EQ(os_GetLastError(), oserr::kTimeout);
  EXPECT_GE(spent, 200);
  EXPECT_LT(spent, 3000);
}

TEST_F(Serial, OpenPortIsBusyForEveryOtherOpener) {
  open_like_link();
  OsSerialHandle second = nullptr;
  EXPECT_EQ(os_SerialOpen("COM7", &second), -1);
  EXPECT_EQ(errno, oserr::kAccessDenied);
  EXPECT_EQ(second, nullptr);
  // The same refusal must hold for another process, not just for a second open within this one.
  const int child = vtxtest::RunInChild([] {
    OsSerialHandle h = nullptr;
    if (os_SerialOpen("COM7", &h) == 0) return 1;
    return errno == oserr::kAccessDenied ? 0 : 2;
  });
  EXPECT_EQ(child, 0);

  // Closed, it opens again, as the link's reopen after a failure needs.
  ASSERT_EQ(os_SerialClose(port_), 0);
  port_ = nullptr;
  open_like_link();
  ASSERT_EQ(os_SerialClose(port_), 0);
  port_ = nullptr;
  open_like_link();
}

TEST_F(Serial, PurgeDiscardsWhatWasReceived) {
  open_like_link();
  to_port("stale reply\n");
  // Waits for all 12 bytes first. Any that arrived after the purge would be counted below and make
  // the test fail by chance.
  ASSERT_TRUE(wait_waiting(12));
  ASSERT_EQ(
      os_SerialPurge(port_, kOsPurgeTxClear | kOsPurgeRxClear | kOsPurgeTxAbort | kOsPurgeRxAbort),
      0);
  uint32_t waiting = 99;
  ASSERT_EQ(os_SerialBytesWaiting(port_, &waiting), 0);
  EXPECT_EQ(waiting, 0u);
  // 0x10 is outside the four purge flags used above, so the call must refuse it with 87.
  EXPECT_EQ(os_SerialPurge(port_, 0x10), -1);
  EXPECT_EQ(errno, oserr::kInvalidParameter);
}

TEST_F(Serial, DeviceThatHasGoneAwayGives1117) {
  open_like_link();
  // Closing the master hangs up the slave, as when an adapter is unplugged. The member is reset so
  // that TearDown does not close a descriptor number that may have been reused.
  close(master_);
  master_ = -1;
  char buf[8];
  uint32_t n = 0;
  EXPECT_EQ(os_SerialRead(port_, buf, sizeof buf, &n), -1);
  EXPECT_EQ(errno, oserr::kIoDevice);
  EXPECT_EQ(os_SerialWrite(port_, "*IDN?\n", 6, &n), -1);
  EXPECT_EQ(errno, oserr::kIoDevice);
}

TEST_F(Serial, NullHandleGives6) {
  uint32_t n = 0;
  OsDcb dcb{};
  EXPECT_EQ(os_SerialGetState(nullptr, &dcb), -1);
  EXPECT_EQ(errno, oserr::kInvalidHandle);
  EXPECT_EQ(os_SerialRead(nullptr, &dcb, 1, &n), -1);
  EXPECT_EQ(errno, oserr::kInvalidHandle);
  EXPECT_EQ(os_SerialClose(nullptr), -1);
  EXPECT_EQ(errno, oserr::kInvalidHandle);
}

}  // namespace
