#include "zorpa_sc/instrument_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "database/comm_stats.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_serial.h"
#include "platform/os_socket.h"
#include "zorpa_sc/debug_output.h"

namespace {

using Clock = std::chrono::steady_clock;

// Flag bits of the control block that the link keeps as the port had them
// (binary mode, the enabling bits of DTR and RTS, continue after XOFF and
// the reserved bits 15 to 31), and those it sets.
constexpr uint32_t kDcbKeep = 0xFFFF9091u;
constexpr uint32_t kDcbSet =
    kOsDcbBinary | kOsDcbDtrControlEnable | kOsDcbTxContinueOnXoff | kOsDcbRtsControlEnable;
static_assert(kDcbSet == 0x1091u);

// Serial reads return after this long with what has arrived.
constexpr uint32_t kSerialReadSliceMs = 10;

OsSerialHandle g_port = nullptr;
OsSocket g_socket = kOsInvalidSocket;
// A reply came too late or was cut short: its rest may still be on its way.
bool g_drain_pending = false;
// Every line uses the same time-outs: each is set once per socket, not per
// line, as a setting costs a system call.
bool g_send_timeout_set = false;
bool g_recv_timeout_set = false;

int64_t MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Leaves `code` in errno and the last error when a failing call left none.
void EnsureError(int32_t code) {
  if (errno == 0) os_SetError(code);
}

// The text of a fixed field up to its first NUL, never past the field.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void CloseAll() {
  if (g_socket != kOsInvalidSocket) {
    os_CloseSocket(g_socket);
    g_socket = kOsInvalidSocket;
    g_send_timeout_set = false;
    g_recv_timeout_set = false;
    os_WsaCleanup();
  }
  if (g_port != nullptr) {
    os_SerialClose(g_port);
    g_port = nullptr;
  }
  g_drain_pending = false;
}

int OpenTcp(const ConnectionSettings& settings) {
  const int32_t started = os_WsaStartup(kOsWsaVersion22);
  if (started != 0) {
    os_SetError(started);
    return -1;
  }
  const std::string address = FieldText(settings.ip_address, sizeof settings.ip_address);
  const auto port = static_cast<uint16_t>(settings.tcp_port & 0xFFFFu);
  OsSocket s = kOsInvalidSocket;
  if (os_TcpConnect(address.c_str(), port, kLinkTimeoutMs, &s) != 0) {
    // The attempt's socket is gone already; end the use of the library.
    const int32_t code = errno != 0 ? errno : oserr::kWsaTimedOut;
    os_WsaCleanup();
    os_SetError(code);
    return -1;
  }
  g_socket = s;
  return 0;
}

int OpenSerial(const ConnectionSettings& settings) {
  // A full six-character name has its terminator in the reserved bytes.
  const std::string name =
      FieldText(settings.com_port, sizeof settings.com_port + sizeof settings.reserved30);
  const std::string path = "\\\\.\\" + name;
  OsSerialHandle port = nullptr;
  if (os_SerialOpen(path.c_str(), &port) != 0) {
    EnsureError(oserr::kFileNotFound);
    return -1;
  }
  auto fail = [port]() {
    const int32_t code = errno != 0 ? errno : oserr::kInvalidParameter;
    os_SerialClose(port);
    os_SetError(code);
    return -1;
  };
  os_SerialPurge(port, kOsPurgeTxClear);
  os_SerialPurge(port, kOsPurgeRxClear);
  OsDcb dcb{};
  if (os_SerialGetState(port, &dcb) != 0) return fail();
  dcb.length = sizeof(OsDcb);
  dcb.baud_rate = settings.baud_rate;
  dcb.byte_size = 8;
  dcb.stop_bits = kOsStopBitsOne;
  dcb.flags = (dcb.flags & kDcbKeep) | kDcbSet;
  if (os_SerialSetState(port, &dcb) != 0) return fail();
  const OsCommTimeouts timeouts{0, 0, kSerialReadSliceMs, 0, kLinkTimeoutMs};
  os_SerialSetTimeouts(port, &timeouts);
  g_port = port;
  return 0;
}

int SetRecvTimeout() {
  if (g_recv_timeout_set) return 0;
  if (os_SocketSetRecvTimeout(g_socket, kLinkTimeoutMs) != 0) return -1;
  g_recv_timeout_set = true;
  return 0;
}

int SetSendTimeout() {
  if (g_send_timeout_set) return 0;
  if (os_SocketSetSendTimeout(g_socket, kLinkTimeoutMs) != 0) return -1;
  g_send_timeout_set = true;
  return 0;
}

// Reads and throws away what arrives until nothing has come for quiet_ms,
// for at most bound_ms; with quiet_ms 0, only what is already there.
void DrainSocket(uint32_t quiet_ms, uint32_t bound_ms) {
  if (SetRecvTimeout() != 0) return;
  char scratch[4096];
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  for (;;) {
    const int64_t since_start = MsSince(start);
    if (since_start > static_cast<int64_t>(bound_ms)) return;
    const int64_t wait =
        std::max<int64_t>(0, std::min<int64_t>(static_cast<int64_t>(quiet_ms) - MsSince(last),
                                               static_cast<int64_t>(bound_ms) - since_start));
    const int fds[1] = {g_socket};
    if (os_WaitForAny(fds, nullptr, 1, static_cast<uint32_t>(wait)) != kOsWaitObject0) return;
    if (os_Recv(g_socket, scratch, sizeof scratch) <= 0) return;
    last = Clock::now();
  }
}

void DrainSerial(uint32_t quiet_ms, uint32_t bound_ms) {
  char scratch[4096];
  const Clock::time_point start = Clock::now();
  Clock::time_point last = start;
  while (MsSince(start) < static_cast<int64_t>(bound_ms) &&
         MsSince(last) < static_cast<int64_t>(quiet_ms)) {
    uint32_t n = 0;
    if (os_SerialRead(g_port, scratch, sizeof scratch, &n) != 0) return;
    if (n > 0) last = Clock::now();
  }
}

// Before a transaction: the rest of a late or cut reply, then (before a
// query) whatever else is waiting. The caller's errno is kept.
void DiscardStaleInput(bool query) {
  const OsErrorKeeper keep;
  if (g_socket != kOsInvalidSocket) {
    if (g_drain_pending) DrainSocket(kLinkQuietMs, kLinkDrainBoundMs);
    if (query) DrainSocket(0, kLinkTimeoutMs);
  } else if (g_port != nullptr) {
    if (g_drain_pending) DrainSerial(kLinkQuietMs, kLinkDrainBoundMs);
    if (query) os_SerialPurge(g_port, kOsPurgeRxClear);
  }
  g_drain_pending = false;
}

bool Send(const char* command, uint32_t length) {
  errno = 0;
  if (g_socket != kOsInvalidSocket) {
    if (SetSendTimeout() == 0 && os_Send(g_socket, command, length) == static_cast<int>(length))
      return true;
    EnsureError(oserr::kWsaTimedOut);
    return false;
  }
  if (g_port != nullptr) {
    uint32_t written = 0;
    if (os_SerialWrite(g_port, command, length, &written) == 0 && written == length) return true;
    EnsureError(oserr::kTimeout);
    return false;
  }
  os_SetError(oserr::kInvalidHandle);
  return false;
}

// Cuts the reply after the first line feed among the `n` bytes just stored
// at reply + got; true when there was one.
bool TakeLine(char* reply, uint32_t got, uint32_t n, uint32_t room) {
  void* lf = std::memchr(reply + got, '\n', n);
  if (lf == nullptr) return false;
  const auto end = static_cast<uint32_t>(static_cast<char*>(lf) - reply) + 1;
  std::memset(reply + end, 0, room - end);
  return true;
}

// 0, or -1 with errno; the counts of a failure are made here.
int ReceiveTcp(char* reply, uint32_t room) {
  if (SetRecvTimeout() != 0) {
    EnsureError(oserr::kWsaNotConn);
    stats_AddRxErrors(0, 1);
    return -1;
  }
  uint32_t got = 0;
  while (got < room) {
    const int n = os_Recv(g_socket, reply + got, room - got);
    if (n < 0) {
      const int32_t code = errno != 0 ? errno : oserr::kWsaTimedOut;
      if (code == oserr::kWsaTimedOut) {
        stats_AddRxTimeouts(0, 1);
        g_drain_pending = true;
      }
      os_SetError(code);
      stats_AddRxErrors(0, 1);
      return -1;
    }
    if (n == 0) {
      // Closed before the line feed: what came is no reply.
      os_SetError(oserr::kWsaConnReset);
      stats_AddRxErrors(0, 1);
      return -1;
    }
    if (TakeLine(reply, got, static_cast<uint32_t>(n), room)) return 0;
    got += static_cast<uint32_t>(n);
  }
  // Cut short: the rest of the reply follows.
  g_drain_pending = true;
  return 0;
}

int ReceiveSerial(char* reply, uint32_t room) {
  const Clock::time_point start = Clock::now();
  uint32_t got = 0;
  while (got < room) {
    uint32_t waiting = 0;
    uint32_t want = room - got;
    if (os_SerialBytesWaiting(g_port, &waiting) == 0)
      want = waiting == 0 ? 1 : std::min(waiting, want);
    uint32_t n = 0;
    if (os_SerialRead(g_port, reply + got, want, &n) != 0) {
      EnsureError(oserr::kIoDevice);
      stats_AddRxErrors(0, 1);
      return -1;
    }
    if (TakeLine(reply, got, n, room)) return 0;
    got += n;
    if (n > 0) continue;
    if (MsSince(start) >= kLinkTimeoutMs) {
      os_SetError(oserr::kTimeout);
      stats_AddRxTimeouts(0, 1);
      stats_AddRxErrors(0, 1);
      g_drain_pending = true;
      return -1;
    }
  }
  g_drain_pending = true;
  return 0;
}

}  // namespace

int link_Open(const ConnectionSettings* settings) {
  CloseAll();
  if (settings == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  switch (settings->connection) {
    case kConnectionEthernet: return OpenTcp(*settings);
    case kConnectionSerial: return OpenSerial(*settings);
    default: os_SetError(oserr::kInvalidParameter); return -1;
  }
}

void link_Close() { CloseAll(); }

int link_Transact(const char* command, int length, char* reply, int reply_size) {
  if (length < 0 || (command == nullptr && length > 0) || reply_size < 0 ||
      (reply != nullptr && reply_size == 0)) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  const auto len = static_cast<uint32_t>(length);
  // The debug output wants the command terminated; a line fits on the stack.
  char line[256];
  std::string long_line;
  const char* text = line;
  if (len < sizeof line) {
    if (len != 0) std::memcpy(line, command, len);
    line[len] = '\0';
  } else {
    long_line.assign(command, len);
    text = long_line.c_str();
  }
  debug_Write(text);

  const bool query = len != 0 && std::memchr(text, '?', len) != nullptr;
  DiscardStaleInput(query);

  const bool sent = Send(text, len);
  if (sent) {
    stats_AddTxPackets(0, 1);
    stats_AddTxBytes(0, len);
  } else {
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    return -1;
  }

  if (reply != nullptr && query) {
    const auto size = static_cast<uint32_t>(reply_size);
    std::memset(reply, 0, size);
    const int rc =
        g_socket != kOsInvalidSocket ? ReceiveTcp(reply, size - 1) : ReceiveSerial(reply, size - 1);
    if (rc != 0) return -1;
    debug_Write(reply);
  }
  stats_AddRxPackets(0, 1);
  stats_AddRxBytes(0, reply != nullptr ? static_cast<uint32_t>(reply_size) : 0);
  return 0;
}
