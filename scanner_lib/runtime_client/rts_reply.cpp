/*
 * Reads the text replies of the runtime server. The head is read strictly: a missing number or one
 * beyond 32 bits makes it invalid. Fields are read leniently, with 0 for anything that is not a
 * number. The list splitter writes NULs into the reply and hands out pointers into it, so the
 * store callback must copy what it wants to keep.
 */
#include "runtime_client/rts_reply.h"

#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include "database/capture_file.h"
#include "platform/os_error.h"
#include "runtime_client/rts_connection.h"

namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The decimal number at the start of text (blanks and a sign allowed):
// true with it in *out when there are digits and it fits 32 bits.
bool leading_number(std::string_view text, int32_t* out) {
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const size_t digits = i;
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    v = v * 10 + (text[i++] - '0');
    // The bound is one above the largest int32 so that the digits of -2147483648 pass; without the
    // minus sign the range test below rejects them. Testing at each digit also keeps v from
    // overflowing.
    if (v > int64_t{std::numeric_limits<int32_t>::max()} + 1) return false;
  }
  if (i == digits) return false;
  if (negative) v = -v;
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int rts_ParseReplyHead(const char* reply, uint32_t length, RtsReplyHead* out) {
  *out = RtsReplyHead{};
  if (reply == nullptr) return -1;
  // The search stops at length, so the reply need not be terminated.
  const void* nul = std::memchr(reply, '\0', length);
  const std::string_view text(
      reply, nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - reply) : length);
  if (!leading_number(text, &out->result)) return -1;
  if (out->result != -1) return 0;
  // For "-1,1465,bad tag" the code starts at byte 3, after "-1" and one separator; the comma found
  // at byte 7 then makes the text "bad tag".
  if (text.size() <= 3 || !leading_number(text.substr(3), &out->code)) return -1;
  if (out->code == kRtsXmlError) {
    const size_t comma = text.find(',', 3);
    if (comma != std::string_view::npos) out->text = std::string(text.substr(comma + 1));
  }
  return 0;
}

int64_t rts_FieldNumber(const char* field) {
  if (field == nullptr) return 0;
  const char* p = field;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t v = 0;
  // Below this bound another digit still fits. Once v reaches it, further digits are stepped over
  // without being added, so a very long number stays large instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 10 - 10;
  for (; *p >= '0' && *p <= '9'; ++p)
    if (v < kMax) v = v * 10 + (*p - '0');
  return negative ? -v : v;
}

int rts_SplitListReply(char* text, int min_fields, int max_fields, int limit,
                       const std::function<void(char** fields, int count)>& store) {
  char* comma = std::strchr(text, ',');
  if (comma == nullptr) {
    os_SetError(kRtsInvalidReply);
    return -1;
  }
  std::vector<char*> fields(static_cast<size_t>(max_fields > 0 ? max_fields : 1));
  int stored = 0;
  char* record = comma + 1;
  // Records beyond the limit are left unread and are no error, which protects an array sized by
  // the selector.
  while (record != nullptr && stored < limit) {
    char* end = std::strchr(record, ';');
    if (end != nullptr) *end = '\0';
    // In "2,a,b;c,d;" the last ';' leaves an empty record, which is skipped; two are stored. The
    // leading count is not compared with that number.
    if (*record != '\0') {
      const int n = cap_SplitFields(record, fields.data(), nullptr, max_fields);
      if (n < min_fields) {
        os_SetError(kRtsInvalidReply);
        return -1;
      }
      store(fields.data(), n);
      ++stored;
    }
    record = end != nullptr ? end + 1 : nullptr;
  }
  return stored;
}
