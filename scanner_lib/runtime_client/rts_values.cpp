#include "runtime_client/rts_values.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os_error.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_request.h"

namespace {

constexpr size_t kTextRequest = 32768;  // RV, CV, TC
constexpr size_t kTagRequest = 512;     // SV, FV
constexpr size_t kMaxTag = 7;
constexpr size_t kRangeTextLimit = 8192;
constexpr uint32_t kValuesOffset = 8;
constexpr uint32_t kWordsOffset = 2;
constexpr uint32_t kStatusBadOrOff = 0x20;
constexpr uint32_t kStatusCarriesValue = 0x80;
constexpr uint32_t kStatusState = 0x1;


// On return *received holds the length the call reported, not the buffer's size. Unlike
// rts_CallForText it adds no NUL, because the replies are binary.
int call_text(const char* server, const std::string& request, void* reply, uint32_t size,
              uint32_t* received) {
  if (!rts_FitsRequest(request, kTextRequest)) return -1;
  *received = size;
  return rts_CallText(server, request.c_str(), reply, received);
}

uint32_t load32(const uint8_t* p) {
  uint32_t v;
  // Copied rather than read through a cast pointer, since a byte buffer need not be aligned for a
  // 32-bit load.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// NULL counts as too long, so strlen does not see it. For such a tag both setters return 0 with
// errno 0 and send nothing.
bool tag_too_long(const char* tag) { return tag == nullptr || std::strlen(tag) > kMaxTag; }

// Both names become arguments of the request, where a comma would shift the ones after it. Empty
// names pass.
bool identity_is_safe(const std::string& computer, const std::string& user) {
  return rts_IsSafeArgument(computer.c_str()) && rts_IsSafeArgument(user.c_str());
}

// The shortest text that reads back to the same float: 0.1 rather than
// 0.100000001, and 1234567 whole. std::to_chars writes it in the C locale,
// so its decimal separator is a point whatever the user's locale uses.
std::string value_text(double value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<float>(value));
  return std::string(buf, ec == std::errc() ? end : buf);
}

}  // namespace

int rts_ReadValues(const char* server, const char* text, void* reply) {
  errno = 0;
  if (text == nullptr || reply == nullptr) return os_Fail(oserr::kInvalidParameter);
  uint32_t received = 0;
  return call_text(server, std::string("RV,") + text, reply, kRtsValueReplySize, &received);
}

int rts_ReadValueRange(const char* server, const char* table, int first, int last, float* values) {
  errno = 0;
  // These refusals leave errno at 0, unlike the ones below, which set a code.
  if (first < 1 || last < first || values == nullptr) return -1;
  if (!rts_IsSafeArgument(table)) return os_Fail(oserr::kInvalidParameter);
  std::string text = table;
  for (int n = first; n <= last; ++n) {
    // Six bytes are a comma and five digits. The test comes before the append, and its limit lies
    // well below the request buffer that call_text checks against.
    if (text.size() + 6 >= kRangeTextLimit) return os_Fail(oserr::kBufferOverflow);
    text += "," + std::to_string(n);
  }
  uint8_t reply[kRtsValueReplySize];
  uint32_t received = 0;
  if (call_text(server, "RV," + text, reply, kRtsValueReplySize, &received) == -1) return -1;
  uint32_t at = kValuesOffset;
  for (int n = first; n <= last; ++n) {
    // The first comparison must come first: the lengths are unsigned, so received - at would wrap
    // to a huge number if at were already past the end. Values stored before a short reply is
    // noticed stay in the caller's array.
    if (received < at || received - at < 4) return os_Fail(kRtsInvalidReply);
    // Entries vary in length. With statuses 0x80, 0x1 and 0x20, the first is at byte 8 with its
    // value at 12, the second at 16 gives 1.0, and the third at 20 stores nothing; decoding ends
    // at byte 24.
    const uint32_t status = load32(reply + at);
    at += 4;
    float& v = values[n - first];
    // The caller's element keeps its old content, so a caller can preset the array to recognise
    // such points. This test comes before the value test, so no value bytes are skipped even if
    // both bits are set.
    if ((status & kStatusBadOrOff) != 0) continue;
    if ((status & kStatusCarriesValue) != 0) {
      if (received - at < 4) return os_Fail(kRtsInvalidReply);
      std::memcpy(&v, reply + at, sizeof v);
      at += 4;
    } else {
      v = (status & kStatusState) != 0 ? 1.0f : 0.0f;
    }
  }
  return 0;
}

int rts_SendCV(const char* server, const char* text, void* reply) {
  errno = 0;
  if (text == nullptr || reply == nullptr) return os_Fail(oserr::kInvalidParameter);
  uint32_t received = 0;
  return call_text(server, std::string("CV,") + text, reply, kRtsValueReplySize, &received);
}

int rts_SendTC(const char* server, const char* text, int n, uint32_t* words) {
  if (text == nullptr) return os_Fail(oserr::kInvalidParameter);
  // Counts the three bytes of "TC," and applies the same bound as call_text, but before the text
  // is copied.
  if (std::strlen(text) + 3 >= kTextRequest) return os_Fail(oserr::kBufferOverflow);
  // Limits n to the whole words that fit in the reply buffer after its first two bytes.
  constexpr int kMaxWords = static_cast<int>((kRtsValueReplySize - kWordsOffset) / 4);
  if (n < 0 || n > kMaxWords || (n > 0 && words == nullptr))
    return os_Fail(oserr::kInvalidParameter);
  uint8_t reply[kRtsValueReplySize];
  uint32_t received = 0;
  const int rc =
      call_text(server, std::string("TC,") + text, reply, kRtsValueReplySize, &received);
  if (rc == -1) return -1;
  if (n == 0) return rc;
  // With 12 bytes received, (12 - 2) / 4 gives 2 words and the odd 2 bytes are dropped. If n is 3,
  // those two words are still copied before the call fails.
  const uint32_t whole = received > kWordsOffset ? (received - kWordsOffset) / 4 : 0;
  const uint32_t copied = whole < static_cast<uint32_t>(n) ? whole : static_cast<uint32_t>(n);
  if (copied != 0) std::memcpy(words, reply + kWordsOffset, copied * 4);
  if (copied < static_cast<uint32_t>(n)) return os_Fail(kRtsInvalidReply);
  return rc;
}

int rts_SetStringValue(const char* server, const char* tag, const char16_t* text) {
  errno = 0;
  if (tag_too_long(tag)) return 0;
  const std::string computer = rts_ComputerName();
  const std::string user = rts_UserName();
  if (!rts_IsSafeArgument(tag) || !identity_is_safe(computer, user) || text == nullptr)
    return os_Fail(oserr::kInvalidParameter);
  std::string request = std::string("SV,") + tag + "," + computer + "," + user + ",";
  for (const char16_t* p = text; *p != 0; ++p) {
    request.push_back(static_cast<char>(*p & 0xFF));
    request.push_back(static_cast<char>(*p >> 8));
  }
  request.append(2, '\0');
  if (request.size() > kTagRequest) return os_Fail(oserr::kBufferOverflow);
  char reply[kRtsResultReply];
  uint32_t size = sizeof reply;
  return rts_Call(server, request.data(), static_cast<uint32_t>(request.size()), reply, &size);
}

int rts_SetFloatValue(const char* server, const char* tag, double value) {
  errno = 0;
  if (tag_too_long(tag)) return 0;
  const std::string computer = rts_ComputerName();
  const std::string user = rts_UserName();
  if (!rts_IsSafeArgument(tag) || !identity_is_safe(computer, user))
    return os_Fail(oserr::kInvalidParameter);
  const std::string request =
      std::string("FV,") + tag + "," + value_text(value) + "," + computer + "," + user;
  if (!rts_FitsRequest(request, kTagRequest)) return -1;
  char reply[kRtsResultReply + 1];
  return rts_CallForText(server, request, reply, kRtsResultReply);
}

int rts_WriteFloatRange(const char* server, const char* prefix, int first, int last,
                        const float* values) {
  if (first < 1 || last < first || values == nullptr || prefix == nullptr) return -1;
  for (int n = first; n <= last; ++n) {
    char tag[24];
    // The precision cuts the prefix to two characters: "ABC" with 12 gives "AB12". The width of 1
    // turns an empty prefix into a blank.
    std::snprintf(tag, sizeof tag, "%1.2s%d", prefix, n);
    // Stops at the first -1; values already sent stay written. Other results do not stop the loop
    // and are not passed on.
    if (rts_SetFloatValue(server, tag, values[n - first]) == -1) return -1;
  }
  return 0;
}
