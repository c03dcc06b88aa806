// Reading the runtime server's replies: the leading result, the code and
// text of a failure, list replies taken apart into records, and the numbers
// in their fields. Everything is read within the bytes received.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The reply buffer of the listing and value commands.
inline constexpr uint32_t kRtsListReply = 32768;

struct RtsReplyHead {
  int32_t result = 0;
  int32_t code = 0;  // result -1: the failure's code
  std::string text;  // code 1465: the text after the comma that follows it
};

// The head of a reply of `length` bytes (a NUL ends it early): 0, or -1 when
// it does not begin with a decimal number, or is a failure ("-1") without a
// number from its byte 3 on.
int rts_ParseReplyHead(const char* reply, uint32_t length, RtsReplyHead* out);

// A field's decimal number as the C library's atoi reads it (blanks, a
// sign, digits; nothing: 0), held to the range of 64 bits.
int64_t rts_FieldNumber(const char* field);

// Takes a list reply apart: "<count>,<record>;<record>;...", text ending in
// a NUL. Each record that is not empty is cut into at most max_fields
// fields and handed to `store` with its field count, at most `limit`
// records. Returns the records stored; -1 with errno 13 when the text has
// no ',' or a record has fewer than min_fields fields (the records before
// it stay stored). The text is cut in place.
int rts_SplitListReply(char* text, int min_fields, int max_fields, int limit,
                       const std::function<void(char** fields, int count)>& store);

// The most records one list reply can hold: each takes at least its
// min_fields - 1 commas and a ';'.
constexpr int rts_ListReplyCapacity(int min_fields) {
  return static_cast<int>(kRtsListReply) / (min_fields > 0 ? min_fields : 1);
}
