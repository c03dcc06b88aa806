// The power supply's replies as the scanner reads them: the instrument link
// over a TCP connection (the reply arriving in pieces, with or without its
// line feed, too long, cut off by a close) and the input handlers' reading
// of the number in it.
//
// Input: byte 0 chooses the path (bit 0 the link alone or an input
// handler, bit 1 analogue or digital, bits 2-3 the channel's Type), byte 1
// the size of the pieces; the rest is what the instrument sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "fuzz_env.h"
#include "platform/os_error.h"
#include "zorpa_sc/instrument_link.h"
#include "zorpa_sc/scpi_protocol.h"

namespace {

int g_listener = -1;
uint16_t g_port = 0;

void Listen() {
  g_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      listen(g_listener, 4) != 0 || getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &len))
    std::abort();
  g_port = ntohs(a.sin_port);
}

// Connections an input's link made after the instrument had served its one
// (a retry connects afresh); left queued, the next input's instrument would
// take one of them for its link's.
void DropLeftConnections() {
  for (;;) {
    pollfd p{g_listener, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return;
    const int s = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s < 0) return;
    close(s);
  }
}

// The instrument: takes one connection, reads lines until a query has come
// in, sends the reply in pieces and closes.
void Instrument(std::string reply, size_t piece) {
  pollfd p{g_listener, POLLIN, 0};
  if (poll(&p, 1, 2000) != 1) return;
  const int s = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (s < 0) return;
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[256];
  while (in.find('?') == std::string::npos) {
    pollfd q{s, POLLIN, 0};
    if (poll(&q, 1, 2000) != 1) break;
    const ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  for (size_t at = 0; at < reply.size(); at += piece) {
    const size_t n = std::min(piece, reply.size() - at);
    if (send(s, reply.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  close(s);
}

ConnectionSettings Settings() {
  ConnectionSettings c{};
  c.connection = kConnectionEthernet;
  std::memcpy(c.ip_address, "127.0.0.1", 10);
  c.tcp_port = g_port;
  return c;
}

// What the link promises of a successful query: the bytes sent up to and
// with the first line feed, or the first kScpiReplySize - 1 of them, and a
// NUL after them; and a failure with 10054 when the instrument closed the
// connection before either.
void CheckLinkReply(const std::string& sent, int rc, const char* reply) {
  const size_t room = kScpiReplySize - 1;
  const size_t lf = sent.find('\n');
  const bool complete = lf != std::string::npos && lf < room;
  if (!complete && sent.size() < room) {
    FUZZ_CHECK(rc == -1 && errno == 10054);
    return;
  }
  FUZZ_CHECK(rc == 0);
  const size_t want = complete ? lf + 1 : room;
  FUZZ_CHECK(std::memcmp(reply, sent.data(), want) == 0);
  for (size_t i = want; i < static_cast<size_t>(kScpiReplySize); ++i) FUZZ_CHECK(reply[i] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::Root();
  Listen();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t piece = 1 + data[1] % 128;
  const std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);

  DropLeftConnections();
  const ConnectionSettings settings = Settings();
  if (link_Open(&settings) != 0) std::abort();
  std::thread instrument(Instrument, sent, piece);

  if ((mode & 1) == 0) {
    char reply[kScpiReplySize];
    std::memset(reply, 0x55, sizeof reply);
    const int rc = link_Transact("MEAS:VOLT?\n", 11, reply, sizeof reply);
    CheckLinkReply(sent, rc, reply);
    if (rc == 0) {
      float f = 0;
      int i = 0;
      if (scpi_ParseFloatReply(reply, &f) != 0) FUZZ_CHECK(errno == 13);
      if (scpi_ParseIntReply(reply, &i) != 0) FUZZ_CHECK(errno == 13);
    }
  } else {
    const bool analog = (mode & 2) == 0;
    ChannelConfig channel{};
    const uint32_t flags = analog_flag::kEnable;
    std::memcpy(channel.bytes + kChanFlagsOffset, &flags, sizeof flags);
    const size_t hw = analog ? kChanAnalogHwOffset : kChanDigitalHwOffset;
    channel.bytes[hw] = static_cast<uint8_t>((mode >> 2) & 3);
    channel.bytes[hw + 1] = 1;
    uint32_t status = kStatusBad;
    float value = -1;
    const int rc = analog ? scpi_ReadAnalogInputs(nullptr, 1, &channel, &status, &value)
                          : scpi_ReadDigitalInputs(nullptr, 1, &channel, &status, &value);
    // A reply that is read leaves the channel good; any failure leaves it
    // as it was.
    if (rc != 0) FUZZ_CHECK(status == kStatusBad && (analog ? value == -1 : true));
  }
  // Closing first ends the instrument's wait when no query went out.
  link_Close();
  instrument.join();
  return 0;
}
