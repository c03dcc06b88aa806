#include "platform/os_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <string_view>
#include <vector>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_registry.h"
#include "platform/os_serial_dcb.h"
#include "platform/os_serial_termios2.h"

// Allocated by os_SerialOpen and deleted by os_SerialClose, which also closes fd. The magic marks
// a live port and is checked by each call that takes a handle.
struct OsSerialPort {
  uint32_t magic;
  int fd;
  OsCommTimeouts timeouts;
  // A port without modem lines keeps the DTR and RTS requests here only.
  bool has_modem_lines;
  // Starts with both lines on and is replaced by os_SerialSetState only when has_modem_lines is
  // false.
  int requested_lines;
};

namespace {

constexpr uint32_t kMagic = 0x4C524553;  // "SERL"
constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr uint32_t kMaxValueName = 16384;
constexpr uint32_t kMaxPortData = 256;

using Clock = std::chrono::steady_clock;

struct Speed {
  uint32_t bps;
  speed_t code;
};
// Rates that have a termios speed code. Any other rate is still usable, but goes through
// osserial_SetSpeed.
constexpr Speed kStandardSpeeds[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

const Speed* standard_speed(uint32_t bps) {
  for (const Speed& s : kStandardSpeeds)
    if (s.bps == bps) return &s;
  return nullptr;
}

int fail_errno() {
  os_SetErrorFromErrno();
  return -1;
}

bool valid(OsSerialHandle h) { return h != nullptr && h->magic == kMagic; }

// Closes the key on every way out of the enumeration. Copying is disabled because two owners would
// close the same key twice.
class KeyCloser {
 public:
  explicit KeyCloser(HKEY k) : k_(k) {}
  ~KeyCloser() { os_RegCloseKey(k_); }
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;

 private:
  HKEY k_;
};

// The registry's device for `port`; *found false when it names none.
int32_t registry_device(std::string_view port, std::string* path, bool* found) {
  *found = false;
  HKEY key = nullptr;
  int32_t rc = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &key);
  if (rc == oserr::kFileNotFound || rc == oserr::kPathNotFound) return 0;
  if (rc != 0) return rc;
  KeyCloser closer(key);
  std::vector<char> name(kMaxValueName);
  std::vector<uint8_t> data(kMaxPortData);
  for (uint32_t index = 0;; ++index) {
    uint32_t name_len = kMaxValueName;
    uint32_t size = kMaxPortData;
    uint32_t type = REG_NONE;
    rc = os_RegEnumValue(key, index, name.data(), &name_len, nullptr, &type, data.data(), &size);
    if (rc == oserr::kNoMoreItems) return 0;
    // Too long for a port name or a device path: cannot be the one.
    if (rc == oserr::kMoreData) continue;
    if (rc != 0) return rc;
    if (type != REG_SZ || size > kMaxPortData) continue;
    std::string_view text(reinterpret_cast<const char*>(data.data()), size);
    text = text.substr(0, text.find('\0'));
    if (!os_EqualNoCase(text, port)) continue;
    std::string device(name.data(), name_len);
    if (device.empty() || device[0] != '/' || device.find('\0') != std::string::npos)
      return oserr::kInvalidName;
    *path = std::move(device);
    *found = true;
    return 0;
  }
}

// COMn with n from 1 is /dev/ttyS<n-1>.
bool default_device(std::string_view port, std::string* path) {
  if (port.size() < 4 || !os_StartsNoCase(port, "com")) return false;
  const std::string_view digits = port.substr(3);
  if (digits[0] < '1' || digits[0] > '9') return false;
  uint32_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  char buf[16];
  const auto res = std::to_chars(buf, buf + sizeof buf, n - 1);
  *path = "/dev/ttyS" + std::string(buf, res.ptr);
  return true;
}

// Measured on the steady clock, so changes to the system time do not stretch or shorten a
// time-out.
uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// poll takes an int, so longer waits are capped. The callers loop and work out the remaining time
// again, so a capped wait does not end the operation early.
int poll_wait(uint64_t ms) { return ms > INT_MAX ? INT_MAX : static_cast<int>(ms); }

// Modem-line bits for DTR and RTS control of a control block.
int lines_of(uint32_t flags, int* clear) {
  // Each line lands in exactly one of the two masks. With flags 0x0010, DTR is set and RTS is
  // cleared; any control value other than enable counts as clear.
  int set = 0;
  *clear = 0;
  ((flags & kOsDcbDtrControlMask) == kOsDcbDtrControlEnable ? set : *clear) |= TIOCM_DTR;
  ((flags & kOsDcbRtsControlMask) == kOsDcbRtsControlEnable ? set : *clear) |= TIOCM_RTS;
  return set;
}

}  // namespace

int32_t os_SerialDevicePath(const char* port, std::string* path) {
  if (port == nullptr || path == nullptr) return oserr::kInvalidParameter;
  std::string_view name(port);
  // Removes the four-character device prefix, so "\\.\COM3" is looked up as "COM3".
  if (name.starts_with("\\\\.\\")) name.remove_prefix(4);
  if (name.empty()) return oserr::kFileNotFound;
  bool found = false;
  // The registry is asked first, so an entry for COM1 overrides /dev/ttyS0. A registry error is
  // returned as it is, without trying the default.
  if (const int32_t rc = registry_device(name, path, &found); rc != 0) return rc;
  if (found) return 0;
  return default_device(name, path) ? 0 : oserr::kFileNotFound;
}

int os_SerialOpen(const char* port, OsSerialHandle* out) {
  if (out == nullptr) return os_Fail(oserr::kInvalidParameter);
  *out = nullptr;
  std::string path;
  if (const int32_t rc = os_SerialDevicePath(port, &path); rc != 0) return os_Fail(rc);
  int fd;
  do {
    // Non-blocking, so that a port without carrier opens at once; every wait
    // is a poll under the port's time-outs.
    fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  // The guard owns the descriptor until release() passes it to the new port object.
  OsFd guard(fd);
  // The path may lead to an existing object that is not a terminal; it is reported as if the port
  // did not exist.
  if (!isatty(fd)) return os_Fail(oserr::kFileNotFound);
  int rc;
  do {
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  // TIOCEXCL does not stop root, the lock does.
  if (rc != 0) return errno == EWOULDBLOCK ? os_Fail(oserr::kAccessDenied) : fail_errno();
  if (ioctl(fd, TIOCEXCL) != 0) return fail_errno();
  int lines = 0;
  // A failure here is not an error: it marks a device without modem lines, such as a
  // pseudo-terminal. The value read is not kept.
  const bool has_lines = ioctl(fd, TIOCMGET, &lines) == 0;
  // Opening a terminal raises DTR and RTS.
  *out = new OsSerialPort{kMagic, guard.release(), {}, has_lines, TIOCM_DTR | TIOCM_RTS};
  return 0;
}

int os_SerialClose(OsSerialHandle h) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  // Exclusive mode belongs to the terminal, not to this descriptor, so it is lifted before the
  // close. The result is ignored because closing goes ahead regardless.
  ioctl(h->fd, TIOCNXCL);
  const int rc = close(h->fd);
  // Saved because the cleanup below may change errno before it is examined.
  const int err = errno;
  h->magic = 0;
  delete h;
  // Linux has released the descriptor even when close reports EINTR, so that case counts as closed
  // and must not be retried.
  if (rc != 0 && err != EINTR) {
    errno = err;
    return fail_errno();
  }
  return 0;
}

int os_SerialGetState(OsSerialHandle h, OsDcb* dcb) {
  if (!valid(h) || dcb == nullptr)
    return os_Fail(valid(h) ? oserr::kInvalidParameter : oserr::kInvalidHandle);
  termios t{};
  if (tcgetattr(h->fd, &t) != 0) return fail_errno();
  uint32_t bps = 0;
  if (osserial_GetSpeed(h->fd, &bps) != 0) return fail_errno();
  // The remembered request stands in for the real lines; the ioctl below overwrites it when the
  // port has them.
  int lines = h->requested_lines;
  if (h->has_modem_lines && ioctl(h->fd, TIOCMGET, &lines) != 0) return fail_errno();

  osserial_DcbFromTermios(t, lines, bps, dcb);
  return 0;
}

int os_SerialSetState(OsSerialHandle h, const OsDcb* dcb) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  // Unsupported settings are refused before the device is touched.
  if (dcb == nullptr || !osserial_DcbSupported(*dcb)) return os_Fail(oserr::kInvalidParameter);
  termios t{};
  // Starts from the current settings, so whatever osserial_ApplyDcb leaves alone keeps its value.
  if (tcgetattr(h->fd, &t) != 0) return fail_errno();
  osserial_ApplyDcb(*dcb, &t);
  // 115200 is in the table and is applied together with the framing in one tcsetattr; 250000 is
  // not and needs the separate call below.
  const Speed* standard = standard_speed(dcb->baud_rate);
  if (standard != nullptr && cfsetspeed(&t, standard->code) != 0) return fail_errno();
  int rc;
  do {
    rc = tcsetattr(h->fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail_errno();
  // Must follow tcsetattr, which also writes the speed held in t and could replace a custom rate.
  // If this step fails, the new framing is already in force.
  if (standard == nullptr && osserial_SetSpeed(h->fd, dcb->baud_rate) != 0) return fail_errno();

  int clear = 0;
  int set = lines_of(dcb->flags, &clear);
  if (h->has_modem_lines) {
    // These calls change only the bits they are given, leaving other modem lines alone.
    if (ioctl(h->fd, TIOCMBIS, &set) != 0 || ioctl(h->fd, TIOCMBIC, &clear) != 0)
      return fail_errno();
  } else {
    h->requested_lines = set;
  }
  return 0;
}

int os_SerialGetTimeouts(OsSerialHandle h, OsCommTimeouts* t) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  if (t == nullptr) return os_Fail(oserr::kInvalidParameter);
  *t = h->timeouts;
  return 0;
}

int os_SerialSetTimeouts(OsSerialHandle h, const OsCommTimeouts* t) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  if (t == nullptr) return os_Fail(oserr::kInvalidParameter);
  // Stored as given with no range check; reads and writes that start later use the new values.
  h->timeouts = *t;
  return 0;
}

int os_SerialPurge(OsSerialHandle h, uint32_t flags) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  constexpr uint32_t kAll = kOsPurgeTxAbort | kOsPurgeRxAbort | kOsPurgeTxClear | kOsPurgeRxClear;
  // Unknown bits are refused before anything is discarded.
  if ((flags & ~kAll) != 0) return os_Fail(oserr::kInvalidParameter);
  const bool tx = flags & kOsPurgeTxClear;
  const bool rx = flags & kOsPurgeRxClear;
  if (!tx && !rx) return 0;
  // Flags 0x0C flush both directions in one call, 0x04 only the output and 0x08 only the input.
  if (tcflush(h->fd, tx && rx ? TCIOFLUSH : (tx ? TCOFLUSH : TCIFLUSH)) != 0) return fail_errno();
  return 0;
}

int os_SerialBytesWaiting(OsSerialHandle h, uint32_t* count) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  if (count == nullptr) return os_Fail(oserr::kInvalidParameter);
  int n = 0;
  if (ioctl(h->fd, FIONREAD, &n) != 0) return fail_errno();
  *count = n > 0 ? static_cast<uint32_t>(n) : 0;
  return 0;
}

int os_SerialWrite(OsSerialHandle h, const void* buf, uint32_t len, uint32_t* written) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  if (written == nullptr || (buf == nullptr && len != 0)) return os_Fail(oserr::kInvalidParameter);
  *written = 0;
  const OsCommTimeouts& to = h->timeouts;
  const bool limited = to.write_total_multiplier != 0 || to.write_total_constant != 0;
  // Computed in 64 bits, where even the largest 32-bit inputs fit. A multiplier of 2, 100 bytes
  // and a constant of 50 allow 250 ms for the whole call.
  const uint64_t limit =
      uint64_t{to.write_total_multiplier} * len + uint64_t{to.write_total_constant};
  const auto start = Clock::now();
  const auto* p = static_cast<const uint8_t*>(buf);
  uint32_t done = 0;
  while (done < len) {
    const ssize_t n = write(h->fd, p + done, len - done);
    if (n > 0) {
      // The device may take only part of the data. The caller's count follows each step, so it is
      // right even if a later step fails.
      done += static_cast<uint32_t>(n);
      *written = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail_errno();
    // Reached when the device takes nothing for now. -1 lets poll wait without limit when no write
    // time-out is set.
    int wait = -1;
    if (limited) {
      const uint64_t spent = elapsed_ms(start);
      // Checked only after a write has been turned away, so even a tiny limit permits a first
      // attempt.
      if (spent >= limit) {
        os_SetError(oserr::kTimeout);
        return 0;
      }
      wait = poll_wait(limit - spent);
    }
    pollfd pfd{h->fd, POLLOUT, 0};
    // The poll result is not inspected further: on readiness, expiry or a signal, the loop tries
    // to write again and then checks the limit.
    if (poll(&pfd, 1, wait) < 0 && errno != EINTR) return fail_errno();
  }
  return 0;
}

int os_SerialRead(OsSerialHandle h, void* buf, uint32_t len, uint32_t* read_count) {
  if (!valid(h)) return os_Fail(oserr::kInvalidHandle);
  if (read_count == nullptr || (buf == nullptr && len != 0)) return os_Fail(oserr::kInvalidParameter);
  *read_count = 0;
  const OsCommTimeouts& to = h->timeouts;
  // Three modes follow from the time-outs: take what is there, return on the first data, or the
  // ordinary total and interval limits.
  const bool at_once = to.read_interval == kOsMaxDword && to.read_total_multiplier == 0 &&
                       to.read_total_constant == 0;
  const bool first_byte = to.read_interval == kOsMaxDword &&
                          to.read_total_multiplier == kOsMaxDword && to.read_total_constant != 0 &&
                          to.read_total_constant != kOsMaxDword;
  bool has_total = to.read_total_multiplier != 0 || to.read_total_constant != 0;
  // A multiplier of 1, 100 bytes and a constant of 500 give 600 ms, counted from the start of the
  // call.
  uint64_t total = uint64_t{to.read_total_multiplier} * len + uint64_t{to.read_total_constant};
  // In this mode the multiplier is only a marker, so the product is dropped and the constant alone
  // is the limit.
  if (first_byte) total = to.read_total_constant;
  if (at_once) has_total = false;
  // An interval of kOsMaxDword outside the two special modes is taken as an ordinary, very long
  // interval.
  const bool has_interval = to.read_interval != 0 && !at_once && !first_byte;

  const auto start = Clock::now();
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t got = 0;
  // Time of the latest arrival, in milliseconds since start like now below, so the two can be
  // compared directly.
  uint64_t last_byte = 0;
  while (got < len) {
    // Poll first: with VMIN 0 an empty read would look like a hang-up.
    const uint64_t now = elapsed_ms(start);
    uint64_t wait = UINT64_MAX;
    if (has_total) {
      // Leaving the loop is the time-out path: the call returns 0 and *read_count holds what
      // arrived.
      if (now >= total) break;
      wait = total - now;
    }
    // The interval runs only after a first byte; until then just the total limit applies.
    if (has_interval && got > 0) {
      const uint64_t end = last_byte + to.read_interval;
      if (now >= end) break;
      // The nearer deadline wins. With a total of 600, an interval of 20, the last byte at 130 and
      // now at 135, the wait is min(465, 15) = 15 ms.
      wait = std::min(wait, end - now);
    }
    // A zero wait only tests for data. The loop goes on reading until nothing is ready or the
    // buffer is full.
    if (at_once) wait = 0;
    pollfd pfd{h->fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, wait == UINT64_MAX ? -1 : poll_wait(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_errno();
    }
    // Expiry is not decided here: the loop returns to the limit checks, which end the read or
    // compute a further wait.
    if (ready == 0) {
      if (at_once) break;
      continue;
    }
    const ssize_t n = read(h->fd, p + got, len - got);
    if (n > 0) {
      got += static_cast<uint32_t>(n);
      *read_count = got;
      // Each arrival restarts the interval, however many bytes it brought.
      last_byte = elapsed_ms(start);
      if (first_byte) break;
      continue;
    }
    if (n == 0) return os_Fail(oserr::kIoDevice);  // hung up
    // Data can be gone again after poll reported it, so EAGAIN leads back to waiting, as does an
    // interrupted read.
    if (errno != EAGAIN && errno != EINTR) return fail_errno();
  }
  return 0;
}
