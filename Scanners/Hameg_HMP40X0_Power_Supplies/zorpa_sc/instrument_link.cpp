#include "zorpa_sc/instrument_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "database/comm_stats.h"
#include "database/debug_output.h"
#include "platform/os_error.h"
#include "platform/os_serial.h"
#include "platform/os_socket.h"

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

// A line longer than this while synchronising is no reply of ours.
constexpr size_t kSyncLineMax = 512;
// The synchronisation reply's room in link_Transact's terms.
constexpr int kSyncReplySize = 100;

enum class Mode { kClosed, kSerial, kTcp };

struct Link {
  Mode mode = Mode::kClosed;
  OsSerialHandle port = nullptr;
  // Invalid in TCP mode once the connection was given up; the next
  // transaction connects afresh.
  OsSocket socket = kOsInvalidSocket;
  ConnectionSettings settings{};
  // Every reply read so far belonged to its query and none is under way.
  // Over TCP the link is out of step exactly while it has no connection;
  // a serial line stays out of step across a reopening of its port, as
  // what is under way on it still comes.
  bool in_step = true;
  std::string serial_port;  // the port `in_step` belongs to
  // Raised whenever what the instrument was told may have been lost since:
  // a new connection or port, a synchronisation, a loss of step.
  uint32_t generation = 1;
  const char* sync_query = nullptr;
  LinkReplyTest* is_reply = nullptr;
};

Link g;

// Rounded up, so a wait never ends before its deadline.
uint32_t MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Leaves `code` in errno and the last error when a failing call left none.
void EnsureError(int32_t code) {
  if (errno == 0) os_SetError(code);
}

// The text of a fixed field up to its first NUL, never past the field.
std::string FieldText(const char* field, size_t size) {
  return std::string(field, strnlen(field, size));
}

void DropSocket() {
  if (g.socket == kOsInvalidSocket) return;
  ++g.generation;
  const OsErrorKeeper keep;
  os_CloseSocket(g.socket);
  g.socket = kOsInvalidSocket;
  os_WsaCleanup();
}

void CloseAll() {
  DropSocket();
  if (g.port != nullptr) {
    const OsErrorKeeper keep;
    os_SerialClose(g.port);
    g.port = nullptr;
  }
  g.mode = Mode::kClosed;
  ++g.generation;
}

// A fresh connection is in step: nothing of an old reply can reach it.
int ConnectTcp() {
  const int32_t started = os_WsaStartup(kOsWsaVersion22);
  if (started != 0) {
    os_SetError(started);
    return -1;
  }
  const std::string address = FieldText(g.settings.ip_address, sizeof g.settings.ip_address);
  const auto port = static_cast<uint16_t>(g.settings.tcp_port & 0xFFFFu);
  OsSocket s = kOsInvalidSocket;
  if (os_TcpConnect(address.c_str(), port, kLinkTimeoutMs, &s) != 0) {
    // The attempt's socket is gone already; end the use of the library.
    const int32_t code = errno != 0 ? errno : oserr::kWsaTimedOut;
    os_WsaCleanup();
    os_SetError(code);
    return -1;
  }
  g.socket = s;
  g.in_step = true;
  ++g.generation;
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
  if (name != g.serial_port) {
    // Another line: nothing of the last one's replies can come here.
    g.serial_port = name;
    g.in_step = true;
  }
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
  g.port = port;
  g.mode = Mode::kSerial;
  ++g.generation;
  return 0;
}

bool Send(const char* command, uint32_t length) {
  errno = 0;
  if (g.mode == Mode::kTcp && g.socket == kOsInvalidSocket && ConnectTcp() != 0) return false;
  if (g.mode == Mode::kTcp) {
    if (os_SendWithin(g.socket, command, length, kLinkTimeoutMs) == static_cast<int>(length))
      return true;
    EnsureError(oserr::kWsaTimedOut);
    // Part of the line may have gone: the connection is not to be trusted.
    DropSocket();
    g.in_step = false;
    return false;
  }
  if (g.mode == Mode::kSerial) {
    uint32_t written = 0;
    if (os_SerialWrite(g.port, command, length, &written) == 0 && written == length) return true;
    EnsureError(oserr::kTimeout);
    // Part of the line may have gone, and what the instrument made of it
    // is not known.
    ++g.generation;
    return false;
  }
  os_SetError(oserr::kInvalidHandle);
  return false;
}

// The reply of the current query is lost or still under way.
void LoseStep() {
  g.in_step = false;
  ++g.generation;
  if (g.mode == Mode::kTcp) DropSocket();
}

// Reads what arrives within the time left until `deadline` into `buf`:
// the count (at least 1), 0 when the time ran out, -1 with errno on a
// failure (10054 when the connection ended).
int ReadSome(char* buf, uint32_t room, Clock::time_point deadline) {
  if (g.mode == Mode::kTcp) {
    const uint32_t left = MsLeft(deadline);
    if (left == 0) return 0;
    const int n = os_RecvWithin(g.socket, buf, room, left);
    if (n > 0) return n;
    if (n == 0) {
      os_SetError(oserr::kWsaConnReset);
      return -1;
    }
    if (errno == oserr::kWsaTimedOut) return 0;
    EnsureError(oserr::kWsaConnReset);
    return -1;
  }
  for (;;) {
    uint32_t waiting = 0;
    uint32_t want = room;
    if (os_SerialBytesWaiting(g.port, &waiting) == 0) want = waiting == 0 ? 1 : std::min(waiting, room);
    uint32_t n = 0;
    if (os_SerialRead(g.port, buf, want, &n) != 0) {
      EnsureError(oserr::kIoDevice);
      return -1;
    }
    if (n > 0) return static_cast<int>(n);
    if (Clock::now() >= deadline) return 0;
  }
}

void CountTimeout() {
  stats_AddRxTimeouts(0, 1);
  stats_AddRxErrors(0, 1);
}

// A query's reply, within one time-out for all of it. With `stale`, lines
// of the synchronisation reply's form are not this query's and are passed
// over. 0, or -1 with errno; the counts of a failure are made here.
int Receive(char* reply, uint32_t room, LinkReplyTest* stale) {
  if (room == 0) {
    // No room for any of it: the whole reply is still to come.
    LoseStep();
    return 0;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLinkTimeoutMs);
  LinkReplyReader reader;
  link_BeginReply(&reader, reply, room, stale);
  for (;;) {
    const int n = ReadSome(reply + reader.got, room - reader.got, deadline);
    if (n == 0) {
      os_SetError(g.mode == Mode::kTcp ? oserr::kWsaTimedOut : oserr::kTimeout);
      CountTimeout();
      LoseStep();
      return -1;
    }
    if (n < 0) {
      stats_AddRxErrors(0, 1);
      LoseStep();
      return -1;
    }
    switch (link_AddReplyBytes(&reader, static_cast<uint32_t>(n))) {
      case kLinkReplyMore: break;
      case kLinkReplyDone: return 0;
      case kLinkReplyOutOfStep: LoseStep(); return 0;
    }
  }
}

// true when `size` bytes at `text` are whole lines of the synchronisation
// reply's form, or none.
bool OnlySyncReplies(char* text, size_t size) {
  while (size > 0) {
    char* lf = static_cast<char*>(std::memchr(text, '\n', size));
    if (lf == nullptr) return false;
    const size_t end = static_cast<size_t>(lf - text) + 1;
    const char saved = text[end];
    text[end] = '\0';
    const bool sync = g.is_reply(text);
    text[end] = saved;
    if (!sync) return false;
    text += end;
    size -= end;
  }
  return true;
}

// Sends the synchronisation query and reads until a reply of its form
// arrives, discarding every line before it. 0 with the reply in `reply`,
// or -1 with errno; counts the exchange as one transaction.
//
// The reply taken may be that of an earlier synchronisation that gave up,
// with this one's still to come: every reply sent before it is gone, and
// what can still come before the next query's own reply are replies of
// the synchronisation's form only, which a query passes over.
int Synchronise(char* reply, uint32_t room) {
  if (g.mode == Mode::kTcp && g.socket == kOsInvalidSocket && ConnectTcp() != 0) {
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    return -1;
  }
  const auto length = static_cast<uint32_t>(std::strlen(g.sync_query));
  debug_Write(g.sync_query);
  if (!Send(g.sync_query, length)) {
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    return -1;
  }
  stats_AddTxPackets(0, 1);
  stats_AddTxBytes(0, length);
  g.in_step = false;
  ++g.generation;

  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kLinkSyncWaitMs);
  // The line under way; one longer than the buffer is judged by its head
  // and the rest of it dropped up to its line feed.
  char line[kSyncLineMax + 1];
  size_t have = 0;
  enum class Tail { kNone, kDrop, kAnswer } tail = Tail::kNone;
  // `reply` holds room + 1 bytes: the reply stays terminated.
  auto take = [&](const char* text, size_t size) {
    std::memset(reply, 0, room + 1);
    std::memcpy(reply, text, std::min<size_t>(size, room));
    debug_Write(reply);
  };
  for (;;) {
    const int n = ReadSome(line + have, static_cast<uint32_t>(kSyncLineMax - have), deadline);
    if (n <= 0) {
      if (n == 0) {
        os_SetError(g.mode == Mode::kTcp ? oserr::kWsaTimedOut : oserr::kTimeout);
        CountTimeout();
      } else {
        stats_AddRxErrors(0, 1);
      }
      LoseStep();
      return -1;
    }
    have += static_cast<size_t>(n);
    size_t start = 0;
    for (;;) {
      char* lf = static_cast<char*>(std::memchr(line + start, '\n', have - start));
      if (lf == nullptr) break;
      const size_t end = static_cast<size_t>(lf - line) + 1;
      bool answer = tail == Tail::kAnswer;
      if (tail == Tail::kNone) {
        const char saved = line[end];
        line[end] = '\0';
        answer = g.is_reply(line + start);
        if (answer) {
          take(line + start, end - start);
        } else {
          debug_Write(line + start);
        }
        line[end] = saved;
      }
      if (answer) {
        // What came with it goes too: replies of its own form answered
        // synchronisations that gave up; anything else was not asked for.
        g.in_step = OnlySyncReplies(line + end, have - end);
        if (!g.in_step) LoseStep();
        stats_AddRxPackets(0, 1);
        stats_AddRxBytes(0, room + 1);
        return 0;
      }
      tail = Tail::kNone;
      start = end;
    }
    std::memmove(line, line + start, have - start);
    have -= start;
    if (have == kSyncLineMax) {
      if (tail == Tail::kNone) {
        line[have] = '\0';
        if (g.is_reply(line)) {
          take(line, have);
          tail = Tail::kAnswer;
        } else {
          tail = Tail::kDrop;
        }
      }
      have = 0;
    }
  }
}

// Before a query: back into step, or -1 with errno.
int GetInStep() {
  if (g.in_step) return 0;
  if (g.mode == Mode::kSerial) {
    if (g.sync_query == nullptr || g.is_reply == nullptr) {
      // Nothing to synchronise with: what is waiting is all that can go.
      os_SerialPurge(g.port, kOsPurgeRxClear);
      g.in_step = true;
      return 0;
    }
    char scratch[kSyncReplySize];
    return Synchronise(scratch, sizeof scratch - 1);
  }
  return 0;  // TCP connects afresh when it sends
}

}  // namespace

void link_BeginReply(LinkReplyReader* reader, char* reply, uint32_t room, LinkReplyTest* stale) {
  *reader = LinkReplyReader{reply, room, 0, stale};
}

LinkReplyState link_AddReplyBytes(LinkReplyReader* reader, uint32_t n) {
  char* const reply = reader->reply;
  reader->got += n;
  for (;;) {
    const void* lf = std::memchr(reply, '\n', reader->got);
    if (lf == nullptr) break;
    const auto end = static_cast<uint32_t>(static_cast<const char*>(lf) - reply) + 1;
    if (reader->stale != nullptr) {
      const char saved = reply[end];
      reply[end] = '\0';
      const bool stale = reader->stale(reply);
      if (stale) debug_Write(reply);
      reply[end] = saved;
      if (stale) {
        std::memmove(reply, reply + end, reader->got - end);
        reader->got -= end;
        // What moved down no longer stands where it was.
        std::memset(reply + reader->got, 0, reader->room - reader->got);
        continue;
      }
    }
    // Nothing after the line feed can belong to this reply.
    const bool more = end < reader->got;
    std::memset(reply + end, 0, reader->room - end);
    reader->got = end;
    return more ? kLinkReplyOutOfStep : kLinkReplyDone;
  }
  // Cut short: the rest of the reply is still coming.
  return reader->got < reader->room ? kLinkReplyMore : kLinkReplyOutOfStep;
}

void link_SetSyncQuery(const char* query, LinkReplyTest* is_reply) {
  g.sync_query = query;
  g.is_reply = is_reply;
}

int link_Open(const ConnectionSettings* settings) {
  CloseAll();
  if (settings == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  switch (settings->connection) {
    case kConnectionEthernet:
      g.settings = *settings;
      if (ConnectTcp() != 0) return -1;
      g.mode = Mode::kTcp;
      return 0;
    case kConnectionSerial: return OpenSerial(*settings);
    default: os_SetError(oserr::kInvalidParameter); return -1;
  }
}

void link_Close() { CloseAll(); }

void link_LoseStep() { LoseStep(); }

uint32_t link_Generation() { return g.generation; }

int link_InStep() {
  if (g.mode == Mode::kTcp) return g.socket != kOsInvalidSocket && g.in_step ? 1 : 0;
  return g.in_step ? 1 : 0;
}

int link_Synchronise(char* reply, int reply_size) {
  if (reply == nullptr || reply_size < 2) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  if (g.sync_query == nullptr || g.is_reply == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  if (g.mode == Mode::kClosed) {
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  return Synchronise(reply, static_cast<uint32_t>(reply_size - 1));
}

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
  const bool reads = query && reply != nullptr;
  // Every line goes in step: a setting sent behind a reply still on its way
  // would belong to the generation before the synchronisation.
  if (g.mode != Mode::kClosed && GetInStep() != 0) {
    // Never sent: counted as a send that failed.
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    return -1;
  }

  if (!Send(text, len)) {
    stats_AddTxErrors(0, 1);
    stats_AddRxErrors(0, 1);
    return -1;
  }
  stats_AddTxPackets(0, 1);
  stats_AddTxBytes(0, len);

  if (reads) {
    const auto size = static_cast<uint32_t>(reply_size);
    std::memset(reply, 0, size);
    // Replies of the synchronisation's form answer one that gave up.
    LinkReplyTest* stale =
        g.sync_query != nullptr && std::strcmp(text, g.sync_query) != 0 ? g.is_reply : nullptr;
    if (Receive(reply, size - 1, stale) != 0) return -1;
    debug_Write(reply);
  } else if (query) {
    // A reply comes that nobody reads.
    LoseStep();
  }
  stats_AddRxPackets(0, 1);
  stats_AddRxBytes(0, reply != nullptr ? static_cast<uint32_t>(reply_size) : 0);
  return 0;
}
