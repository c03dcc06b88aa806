/*
 * Sends device commands to the runtime server and turns its replies, or the lines of a capture
 * file, into fixed-size records. rts_GetDevices asks the server first and turns to DEVCAP.TXT when
 * the call fails, or at once when the listing would be too large for a reply. Reply fields are
 * copied as they arrive, while capture fields go through parse_device, which checks them in order
 * and reports the position of the first bad one. Its two callers differ only in how they look for
 * duplicates: through an index, or by walking the earlier records.
 */
#include "runtime_client/rts_devices.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "database/capture_file.h"
#include "database/process_util.h"
#include "platform/os_error.h"
#include "runtime_client/rts_connection.h"
#include "runtime_client/rts_listing.h"
#include "runtime_client/rts_reply.h"
#include "runtime_client/rts_request.h"

namespace {

constexpr size_t kRequest = 64;
constexpr int kMaxSeLength = 32765;
constexpr size_t kTextCut = 30;
constexpr size_t kNameMax = 8;
constexpr size_t kPrintNameMax = 24;
constexpr int kCaptureFields = 9;
constexpr int kRanges = 6;


// Returns -2, which keeps a rejected record apart from the 1 of an accepted one. Offset and length
// mark the offending text; a missing field passes 0 and 0.
int reject(const char* message, int offset, int length) {
  cap_FormatParseError(1, message, offset, length);
  return -2;
}

// The record is zeroed before it is filled, so fields the reply lacks read as empty. Ranges start
// at field 4: f[4] goes to ranges[0] and f[9] to ranges[5], and later fields are ignored.
void fill_from_reply(DeviceListRecord* r, char** f, int n) {
  std::memset(r, 0, sizeof *r);
  rts_CopyField(r->name, sizeof r->name, f[0]);
  r->number = static_cast<uint16_t>(rts_FieldNumber(f[1]));
  rts_CopyField(r->print_name, sizeof r->print_name, f[2]);
  rts_CopyField(r->directory_name, sizeof r->directory_name, f[3]);
  // Every range is cleared first: a reply of nine fields leaves the sixth
  // empty, never as the caller's array had it.
  for (int i = 4; i < n && i - 4 < kRanges; ++i)
    rts_ReadRange(f[i], r->ranges[i - 4].prefix, &r->ranges[i - 4].count);
}

// Which earlier record a new one repeats: 0 none, 1 by name and number, 2
// by print name.
using RepeatTest = int (*)(const DeviceListRecord& record, const void* context);

int parse_device(DeviceListRecord* record, char** fields, const int* offsets, int nfields,
                 RepeatTest repeated, const void* context);

// The keys of the duplicate test: name and number together, print name.
std::string name_and_number(const DeviceListRecord& r) {
  // Joins both parts into one key, such as "DISK,7". The bounded length also copes with a name
  // that fills its array without a terminator.
  return std::string(r.name, strnlen(r.name, sizeof r.name)) + ',' + std::to_string(r.number);
}
std::string_view print_name(const DeviceListRecord& r) {
  return {r.print_name, strnlen(r.print_name, sizeof r.print_name)};
}

int parse_capture_record(DeviceListRecord* r, char** f, const int* o, int n,
                         CapRecordIndex* index) {
  // The lambda captures nothing, because RepeatTest is a plain function pointer; the index travels
  // through the context argument instead. A null index turns the duplicate test off.
  const int rc = parse_device(
      r, f, o, n,
      [](const DeviceListRecord& d, const void* context) {
        const auto* i = static_cast<const CapRecordIndex*>(context);
        return i == nullptr ? 0 : i->Repeated(name_and_number(d), print_name(d));
      },
      index);
  // Added only after the whole record is accepted, so a line rejected for a bad range does not
  // make a later line a duplicate.
  if (rc == 1 && index != nullptr) index->Add(name_and_number(*r), print_name(*r));
  return rc;
}

int from_capture_file(const char* server, const char* selector, DeviceListRecord* records) {
  const RtsCaptureListing<DeviceListRecord> listing{"DEVCAP.TXT", kCaptureFields, 3,
                                                    parse_capture_record};
  return listing.Read(server, selector, records);
}

}  // namespace

int rts_CommandDevice(const char* server, int code, const char* name) {
  return rts_CommandObject(server, "CE", code, name, "CIR", "C");
}

int rts_DisableDevice(const char* server, const char* name) {
  // rts_Call leaves errno untouched on success, so clearing it here is what makes it 0 after a
  // successful command.
  errno = 0;
  return rts_CallNamed(server, "DE", name, kRequest);
}

int rts_EnableDevice(const char* server, const char* name) {
  errno = 0;
  return rts_CallNamed(server, "EE", name, kRequest);
}

int rts_SendSE(const char* server, const char* name, void* reply, int length) {
  errno = 0;
  if (length > kMaxSeLength) return -1;
  if (length < 0 || reply == nullptr || !rts_IsSafeArgument(name))
    return os_Fail(oserr::kInvalidParameter);
  const std::string request = std::string("SE,") + name + "," + std::to_string(length);
  if (!rts_FitsRequest(request, kRequest)) return -1;
  // The buffer must hold three bytes more than the length named in the request: for 100 the server
  // is asked for 100 and the call may fill 103. At the largest length, 32765, that comes to 32768.
  uint32_t size = static_cast<uint32_t>(length) + 3;
  return rts_CallText(server, request.c_str(), reply, &size);
}

int rts_CountDevices(const char* server) {
  return rts_CountWithCapture(server, "QE,", "DEVCAP.TXT");
}

int rts_GetDevices(const char* server, const char* selector, DeviceListRecord* records) {
  int limit = 0;
  if (!rts_CheckSelector(selector, &limit)) return -1;
  if (records == nullptr) return os_Fail(oserr::kInvalidParameter);
  if (selector[0] == '*') {
    if (limit <= 0) return 0;
    // More records than a reply can hold: the capture file at once.
    if (int64_t{limit} * 100 >= kRtsListReply) return from_capture_file(server, selector, records);
  }
  // Tells a call that failed from other results of the listing: only the former leads to the
  // capture file, which then fills the array again from its start.
  bool call_failed = false;
  int stored = 0;
  const int rc = rts_CallList(
      server, "IE", selector, kRequest, kRtsDeviceReplyFields, kRtsDeviceReplyFields + 1,
      [&](char** f, int n) { fill_from_reply(&records[stored++], f, n); }, &call_failed);
  return call_failed ? from_capture_file(server, selector, records) : rc;
}

int rts_GetDeviceTable(const char* server, const char* selector, DeviceTableRecord* records) {
  if (records == nullptr) return os_Fail(oserr::kInvalidParameter);
  // The callback appends without checking a bound, so the array needs room for each record the
  // selector can bring.
  int stored = 0;
  return rts_CallList(server, "TE", selector, kRequest, 3, 5, [&](char** f, int n) {
    DeviceTableRecord& r = records[stored++];
    std::memset(&r, 0, sizeof r);
    r.number1 = static_cast<uint8_t>(rts_FieldNumber(f[0]));
    r.number2 = static_cast<uint8_t>(rts_FieldNumber(f[1]));
    r.number3 = static_cast<int32_t>(rts_FieldNumber(f[2]));
    if (n >= 4 && f[3][0] != '\0') rts_CopyField(r.text, kTextCut + 1, f[3]);
    // A fifth field that is not empty replaces the text taken from the fourth. The fourth is
    // limited to kTextCut, while this one may use the whole array.
    if (n >= 5 && f[4][0] != '\0') rts_CopyField(r.text, sizeof r.text, f[4]);
  });
}

int rts_ParseDeviceRecord(const char*, DeviceListRecord* record, char** fields,
                          const int* offsets, int nfields, const DeviceListRecord* first) {
  // Describes the records from first up to, but not including, the one being parsed. Both pointers
  // must lie in the same array; a null first means there is nothing to compare with.
  struct Earlier {
    const DeviceListRecord* first;
    const DeviceListRecord* record;
  } const earlier{first, record};
  return parse_device(
      record, fields, offsets, nfields,
      [](const DeviceListRecord& d, const void* context) {
        const auto* e = static_cast<const Earlier*>(context);
        // The earliest matching record decides the answer, and within one record the name and
        // number are tested before the print name.
        for (const DeviceListRecord* r = e->first; r != nullptr && r < e->record; ++r) {
          if (std::strcmp(r->name, d.name) == 0 && r->number == d.number) return 1;
          if (std::strcmp(r->print_name, d.print_name) == 0) return 2;
        }
        return 0;
      },
      &earlier);
}

namespace {

// Returns 1 for an accepted record and -2 for a rejected one. Fields are stored as soon as they
// pass, so a rejected record is left partly filled and must not be used.
int parse_device(DeviceListRecord* record, char** fields, const int* offsets, int nfields,
                 RepeatTest repeated, const void* context) {
  // Without offsets the record is shown without markers.
  auto offset = [&](int i) { return offsets != nullptr ? offsets[i] : 0; };
  auto length = [&](int i) {
    return offsets != nullptr ? static_cast<int>(std::strlen(fields[i])) : 0;
  };
  // Cleared before any check, so a rejected record does not keep ranges from earlier use of the
  // same memory.
  std::memset(record->ranges, 0, sizeof record->ranges);
  const char* name = nfields >= 1 ? fields[0] : "";
  if (name[0] == '\0') return reject("no device name specified", 0, 0);
  if (std::strlen(name) > kNameMax) return reject("device name too long", offset(0), length(0));
  rts_CopyField(record->name, sizeof record->name, name);

  if (nfields < 2 || fields[1][0] == '\0') return reject("no device number specified", 0, 0);
  short number = 0;
  // Reading at most three characters keeps the value within a short and still shows when it is too
  // big: "1000" is read as 100 and refused. Text after the digits is ignored, so "12a" gives 12.
  if (std::sscanf(fields[1], "%3hd", &number) != 1 || number < 1 || number > 99)
    return reject("invalid device number", offset(1), length(1));
  record->number = static_cast<uint16_t>(number);
  // Device disk with number 7 gets the directory name DISK_7, upper-cased just below; the name
  // field itself keeps its case.
  std::snprintf(record->directory_name, sizeof record->directory_name, "%s_%d", record->name,
                number);
  util_UpperN(record->directory_name, sizeof record->directory_name - 1);

  if (nfields < 3 || fields[2][0] == '\0') return reject("no print name specified", 0, 0);
  if (std::strlen(fields[2]) > kPrintNameMax)
    return reject("print name too long", offset(2), length(2));
  rts_CopyField(record->print_name, sizeof record->print_name, fields[2]);
  // Upper-cased before the repeat test, so prt1 and PRT1 count as the same print name.
  util_UpperN(record->print_name, kPrintNameMax);

  // The test reads the name, number and print name from the record, so it can run only after all
  // three are stored.
  switch (repeated(*record, context)) {
    case 1: {
      // The marker spans both fields and the separator between them: for "DISK,7" that is 4 + 1 +
      // 1 = 6 characters.
      const int both = offsets != nullptr ? length(0) + 1 + length(1) : 0;
      return reject("duplicate device name and number", offset(0), both);
    }
    case 2: return reject("duplicate print name", offset(2), length(2));
    default: break;
  }

  if (nfields <= 3) return reject("no channel range(s) defined", 0, 0);
  for (int i = 3; i < nfields && i - 3 < kRanges; ++i) {
    const char* colon = std::strchr(fields[i], ':');
    // A field without a colon is skipped but keeps its place: if field 3 has none, ranges[0] stays
    // zero and field 4 still goes to ranges[1].
    if (colon == nullptr) continue;
    DeviceChannelRange& range = record->ranges[i - 3];
    const size_t before = static_cast<size_t>(colon - fields[i]);
    // At most two characters are kept: "ABC:10" gives AB. A shorter prefix such as the one in
    // "A:5" is followed by the zeros set at the start.
    std::memcpy(range.prefix, fields[i], before < 2 ? before : 2);
    // The whole count is checked: one past 16 bits must not pass as a
    // small one.
    const int64_t count = rts_FieldNumber(colon + 1);
    if (cap_CheckChannelRange(range.prefix, count, offset(i), length(i)) == 0) return -2;
    // Narrowed only after the check has seen the full value; 65537 cut to 16 bits would be 1.
    range.count = static_cast<uint16_t>(count);
  }
  return 1;
}

}  // namespace
