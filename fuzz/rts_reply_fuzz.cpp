// The runtime-server client's reading of a reply: its head (the result, a
// failure's code and text) read only within the bytes received, and a list
// reply taken apart into at most the records asked for, each field inside
// the reply's text.
//
// Input: the reply's bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_env.h"
#include "runtime_client/rts_reply.h"

namespace {

constexpr int kMaxFields = 10;
constexpr int kLimit = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 32768) return 0;
  // Exactly the bytes received: a reply need not end in a NUL.
  std::vector<char> exact(data, data + size);
  RtsReplyHead head;
  if (rts_ParseReplyHead(exact.data(), static_cast<uint32_t>(exact.size()), &head) == 0) {
    FUZZ_CHECK(head.result == -1 || (head.code == 0 && head.text.empty()));
    FUZZ_CHECK(head.code == 1465 || head.text.empty());
    FUZZ_CHECK(head.text.size() < size);
  }

  // A list reply as the commands read it: terminated after the bytes
  // received.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  for (int min_fields = 1; min_fields <= 3; ++min_fields) {
    std::vector<char> copy = text;
    const char* begin = copy.data();
    const char* end = copy.data() + copy.size();
    int calls = 0;
    const int n = rts_SplitListReply(
        copy.data(), min_fields, kMaxFields, kLimit, [&](char** fields, int count) {
          ++calls;
          FUZZ_CHECK(count >= min_fields && count <= kMaxFields);
          for (int i = 0; i < count; ++i) {
            FUZZ_CHECK(fields[i] >= begin && fields[i] < end);
            FUZZ_CHECK(std::memchr(fields[i], '\0', static_cast<size_t>(end - fields[i])));
            (void)rts_FieldNumber(fields[i]);
          }
        });
    FUZZ_CHECK(n == -1 || n == calls);
    FUZZ_CHECK(calls <= kLimit);
  }
  return 0;
}
