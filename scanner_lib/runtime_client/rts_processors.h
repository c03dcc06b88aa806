// The runtime's data processors, commanded, counted and listed through the
// runtime server, with the runtime's DATPROC.TXT standing in for the count
// and the list when the server does not answer.
//
// Names and selectors go into requests only when they hold no ',', ';' or
// control character (a selector may be "*,<n>"); else 87 and nothing is
// sent. A request longer than its 64-byte buffer is refused with 111.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/capture_file.h"

// One record of the TP list.
struct ProcessorTableRecord {
  uint8_t number1;
  uint8_t number2;
  char text[255];
};
static_assert(sizeof(ProcessorTableRecord) == 257);
static_assert(offsetof(ProcessorTableRecord, text) == 2);

// The fields of a record of the IP reply.
inline constexpr int kRtsProcessorReplyFields = 5;

// CP: code 'C', 'I', 'R' or 'T' (either case), or a number of 256 or more;
// C and T run the logger guard around the request. Another letter: -1 with
// errno 0, nothing sent.
int rts_CommandProcessor(const char* server, int code, const char* name);
// DP and EP; errno is 0 before the call.
int rts_DisableProcessor(const char* server, const char* name);
int rts_EnableProcessor(const char* server, const char* name);
// QP, else the record count of DATPROC.TXT; -1.
int rts_CountProcessors(const char* server);
// IP, else DATPROC.TXT: the records stored (never more than the selector
// asks for), 0, -1, or -2 when a DATPROC.TXT record was rejected.
int rts_GetProcessors(const char* server, const char* selector, ProcessorListRecord* records);
// TP: the records stored, 0, or -1.
int rts_GetProcessorTable(const char* server, const char* selector,
                          ProcessorTableRecord* records);
