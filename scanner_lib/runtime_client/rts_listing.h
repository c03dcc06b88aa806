// What the processor and device commands share: the command request of an
// object with the logger guard around it, a channel range "<prefix>:<count>"
// read from a reply field, and the records a selector asks for read from a
// capture file when the server does not answer.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/capture_file.h"
#include "runtime_client/rts_request.h"

// Sends "<command>,<name>,<code>" (a 64-byte request, a result-only
// reply): code one of `letters` (either case, sent in upper case) or a
// number of 256 or more; another code gives -1 with errno 0 and sends
// nothing. For the letters of `guarded` the loggers are disabled for
// reconfigure before the request and enabled again after it, whatever its
// result: a failure there makes the result -1. A name that is no safe
// argument is refused with 87.
int rts_CommandObject(const char* server, const char* command, int code, const char* name,
                      const char* letters, const char* guarded);

// The result of a count request ("QP,", "QE,"), or when the call fails the
// record count of the server's capture file `file`; -1.
int rts_CountWithCapture(const char* server, const char* request, const char* file);

// Clears the range, then, when the field holds ':', takes the first two
// characters before it as the prefix and the decimal number after it as
// the count (kept in 16 bits).
void rts_ReadRange(const char* field, char* prefix, uint16_t* count);

// The records of one capture file that a selector asks for: "*,<n>" the
// first n (each checked against those before it), "<k>" the k-th alone, a
// name the first record whose print name equals it ignoring case, or whose
// name agrees with it on 5 characters ignoring case. `parse` is the file's
// record parser (1 accepted, -2 rejected), testing for duplicates against
// the index of the records accepted before (none: NULL).
template <typename Record>
struct RtsCaptureListing {
  using Parser = int (*)(Record* record, char** fields, const int* offsets, int n,
                         CapRecordIndex* index);
  const char* file;
  int max_fields;
  int print_name_field;  // 1-based
  Parser parse;

  // The records stored; 0 when the file cannot be opened or nothing
  // matches; -1 without a configuration root; -2 for a rejected record.
  int Read(const char* server, const char* selector, Record* records) const {
    CaptureFile capture;
    bool no_root = false;
    if (capture.Open(server, file, &no_root) < 0) return no_root ? -1 : 0;
    char* fields[16] = {};
    int offsets[16] = {};
    if (selector[0] == '*') {
      const int n = std::atoi(selector + 2);
      int stored = 0;
      CapRecordIndex accepted;
      while (stored < n) {
        const int got = cap_NextFields(fields, offsets, max_fields);
        if (got <= 0) break;
        if (parse(&records[stored], fields, offsets, got, &accepted) != 1) return -2;
        ++stored;
      }
      return stored;
    }
    if (selector[0] >= '0' && selector[0] <= '9') {
      const int k = std::atoi(selector);
      if (k < 1) return 0;
      int got = 0;
      for (int i = 0; i < k; ++i) {
        got = cap_NextFields(fields, offsets, max_fields);
        if (got <= 0) return 0;
      }
      return parse(&records[0], fields, offsets, got, nullptr);
    }
    for (;;) {
      const int got = cap_NextFields(fields, offsets, max_fields);
      if (got <= 0) return 0;
      const bool by_print_name =
          got >= print_name_field && strcasecmp(fields[print_name_field - 1], selector) == 0;
      if (by_print_name || strncasecmp(fields[0], selector, 5) == 0)
        return parse(&records[0], fields, offsets, got, nullptr);
    }
  }
};
