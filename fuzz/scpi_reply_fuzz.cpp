// The power supply's replies as the scanner reads them, without a
// connection: the instrument link's splitting of a reply off the bytes as
// they arrive (in pieces, with or without its line feed, too long, behind
// stale identifications) and the protocol's reading of the number, the
// state or the identification in it.
//
// Input: byte 0 chooses the path (bit 0: identifications before the reply
// are stale, as for every query but the synchronisation's own; bits 1-7:
// the room for the reply, 0 for a query's 99 bytes), byte 1 the size of the
// pieces; the rest is what the instrument sends.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_env.h"
#include "zorpa_sc/instrument_link.h"
#include "zorpa_sc/scpi_protocol.h"

namespace {

bool IsIdentification(const char* line) { return scpi_IsIdentification(line); }

// What the link promises: the lines it passes over are whole stale ones
// that fit the room; the reply is the first other line up to and with its
// line feed, or the first `room` bytes of it; it is NUL-terminated and
// zeros follow it; and it is out of step exactly when bytes came after it
// or it has no line feed.
void CheckReply(const std::string& sent, bool stale, uint32_t room, size_t given,
                LinkReplyState state, const std::string& buffer) {
  size_t start = 0;
  for (;;) {
    const size_t lf = sent.find('\n', start);
    if (!stale || lf == std::string::npos || lf - start + 1 > room) break;
    const std::string line = sent.substr(start, lf - start + 1);
    if (!scpi_IsIdentification(line.c_str())) break;
    start = lf + 1;
  }
  const size_t lf = sent.find('\n', start);
  const bool whole = lf != std::string::npos && lf - start + 1 <= room;
  const size_t length = whole ? lf - start + 1 : std::min<size_t>(room, sent.size() - start);
  if (!whole && sent.size() - start < room) {
    FUZZ_CHECK(state == kLinkReplyMore);
    return;
  }
  FUZZ_CHECK(std::memcmp(buffer.data(), sent.data() + start, length) == 0);
  for (size_t i = length; i < buffer.size(); ++i) FUZZ_CHECK(buffer[i] == '\0');
  const bool more_given = given > start + length;
  FUZZ_CHECK(state == (whole && !more_given ? kLinkReplyDone : kLinkReplyOutOfStep));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool stale = (data[0] & 1) != 0;
  const uint32_t room = (data[0] >> 1) != 0 ? data[0] >> 1 : kScpiReplySize - 1;
  const size_t piece = 1 + data[1] % 128;
  const std::string sent(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string buffer(room + 1, '\0');
  LinkReplyReader reader;
  link_BeginReply(&reader, buffer.data(), room, stale ? IsIdentification : nullptr);
  LinkReplyState state = kLinkReplyMore;
  size_t given = 0;
  while (state == kLinkReplyMore && given < sent.size()) {
    const size_t n = std::min({piece, sent.size() - given, size_t{reader.room - reader.got}});
    std::memcpy(buffer.data() + reader.got, sent.data() + given, n);
    given += n;
    state = link_AddReplyBytes(&reader, static_cast<uint32_t>(n));
  }
  CheckReply(sent, stale, room, given, state, buffer);
  if (state == kLinkReplyMore) return 0;

  // The reply as the input handlers and the opening read it.
  const char* reply = buffer.c_str();
  float f = 0;
  int i = 0;
  errno = 0;
  if (scpi_ParseFloatReply(reply, &f) != 0) FUZZ_CHECK(errno == 13);
  errno = 0;
  if (scpi_ParseIntReply(reply, &i) != 0) FUZZ_CHECK(errno == 13);
  const int outputs = scpi_OutputsOf(reply);
  FUZZ_CHECK(outputs >= 1 && outputs <= scpi_MaxOutput());
  (void)scpi_IsIdentification(reply);
  return 0;
}
