// The runtime's devices (one scanner each), commanded, counted and listed
// through the runtime server, with the runtime's DEVCAP.TXT standing in for
// the count and the list when the server does not answer.
//
// Names and selectors go into requests only when they hold no ',', ';' or
// control character (a selector may be "*,<n>"); else 87 and nothing is
// sent. A request longer than its 64-byte buffer is refused with 111.
#pragma once

#include <cstddef>
#include <cstdint>

struct DeviceChannelRange {
  char prefix[2];  // one or two letters, not terminated when two; "" for none
  uint16_t count;
};
static_assert(sizeof(DeviceChannelRange) == 4);

// One device as the listings hand it out, in arrays of consecutive records.
struct DeviceListRecord {
  char name[10];  // the driver name, up to 8 characters
  uint16_t number;
  char print_name[25];
  char directory_name[13];             // "<NAME>_<number>"
  DeviceChannelRange ranges[6];        // one per ChannelKind 0 to 5
};
static_assert(sizeof(DeviceListRecord) == 74);
static_assert(offsetof(DeviceListRecord, number) == 10);
static_assert(offsetof(DeviceListRecord, print_name) == 12);
static_assert(offsetof(DeviceListRecord, directory_name) == 37);
static_assert(offsetof(DeviceListRecord, ranges) == 50);

// One record of the TE list.
struct DeviceTableRecord {
  uint8_t number1;
  uint8_t number2;
  int32_t number3;
  char text[256];
};
static_assert(sizeof(DeviceTableRecord) == 264);
static_assert(offsetof(DeviceTableRecord, number3) == 4);
static_assert(offsetof(DeviceTableRecord, text) == 8);

// The fields of a record of the IE reply: at least 9, at most 10.
inline constexpr int kRtsDeviceReplyFields = 9;

// CE: code 'C', 'I' or 'R' (either case), or a number of 256 or more; C
// runs the logger guard around the request. Another letter: -1 with errno
// 0, nothing sent.
int rts_CommandDevice(const char* server, int code, const char* name);
// DE and EE; errno is 0 before the call.
int rts_DisableDevice(const char* server, const char* name);
int rts_EnableDevice(const char* server, const char* name);
// SE with the caller's buffer of length + 3 bytes as the reply buffer; -1
// for a length above 32765 (nothing sent). errno is 0 before the call.
int rts_SendSE(const char* server, const char* name, void* reply, int length);
// IE, else DEVCAP.TXT (also without asking the server when the first n
// asked for would not fit a reply): the records stored (never more than
// the selector asks for), 0, -1, or -2 when a DEVCAP.TXT record was
// rejected.
int rts_GetDevices(const char* server, const char* selector, DeviceListRecord* records);
// TE: the records stored, 0, or -1.
int rts_GetDeviceTable(const char* server, const char* selector, DeviceTableRecord* records);
// QE, else the record count of DEVCAP.TXT; -1.
int rts_CountDevices(const char* server);

// Checks a DEVCAP.TXT record (name, number 1 to 99, print name, up to six
// channel ranges) into record, compared with the records from `first` up
// to it for duplicates: 1, or -2 with the capture-file reader's error text
// composed. `server` is not used.
int rts_ParseDeviceRecord(const char* server, DeviceListRecord* record, char** fields,
                          const int* offsets, int nfields, const DeviceListRecord* first);
