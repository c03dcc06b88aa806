// The runtime database as the runtime server publishes it: the directories
// of devices (qv_device), data processors (qv_datproc) and loggers
// (qv_loggers), the system-error table (qv_errors), and per two-letter table
// code its value table qv_<code>, channel configurations qv_<code>_conf and
// event bitmaps qv_<code>_event. Lookups by name and by table code, and who
// owns a table.
//
// Records live in shared memory: counts are checked against their segment's
// data length, and fixed-width names are compared and copied bounded.
// Directory views and segment views are kept for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/shm_layout.h"
#include "database/time_util.h"
#include "platform/os_error.h"

inline constexpr const char* kDbDeviceSegment = "qv_device";
inline constexpr const char* kDbProcessorSegment = "qv_datproc";
inline constexpr const char* kDbLoggerSegment = "qv_loggers";
inline constexpr const char* kDbErrorSegment = "qv_errors";

inline constexpr size_t kDeviceConfigAreaSize = 704;
inline constexpr size_t kDbChannelConfigSize = 216;  // one per channel in qv_<code>_conf
inline constexpr size_t kDbChannelRecordSize = 264;  // per-channel records of a value table
inline constexpr size_t kSysErrorEntrySize = 386;
inline constexpr size_t kSysErrorLegacyEntrySize = 57;
inline constexpr uint32_t kDbDeviceTables = 5;  // AI, DI, AO, DO, CI; the sixth trails

// Channel kinds: 0 ai, 1 di, 2 ao, 3 do, 4 ci, 5 and 6 dc (diagnostics).
enum ChannelKind : int { kKindAI = 0, kKindDI, kKindAO, kKindDO, kKindCI, kKindDC5, kKindDC6 };

struct DeviceRecord {
  char driver_name[9];  // NUL-padded; the first 5 characters name the driver
  char print_name[25];
  uint16_t device_number;
  char directory_name[12];
  char table_codes[kDbDeviceTables][2];  // first byte 0: no such table
  uint8_t running;                       // written by the scanner
  uint8_t reserved59;
  uint8_t config_area[kDeviceConfigAreaSize];  // the driver's DeviceConfigArea
  int32_t scan_duration_ms;
  Timestamp next_scan;
  uint8_t busy;
  uint8_t reserved777[3];
  uint32_t scanner_pid;
  uint8_t ready;
  uint8_t reserved785[3];
};
static_assert(sizeof(DeviceRecord) == 788);
static_assert(offsetof(DeviceRecord, print_name) == 9);
static_assert(offsetof(DeviceRecord, device_number) == 34);
static_assert(offsetof(DeviceRecord, directory_name) == 36);
static_assert(offsetof(DeviceRecord, table_codes) == 48);
static_assert(offsetof(DeviceRecord, running) == 58);
static_assert(offsetof(DeviceRecord, config_area) == 60);
static_assert(offsetof(DeviceRecord, scan_duration_ms) == 764);
static_assert(offsetof(DeviceRecord, next_scan) == 768);
static_assert(offsetof(DeviceRecord, busy) == 776);
static_assert(offsetof(DeviceRecord, scanner_pid) == 780);
static_assert(offsetof(DeviceRecord, ready) == 784);

struct ProcessorRecord {
  char name[9];  // NUL-padded, e.g. "ALARM", "DERIVED", "SYSER"
  char print_name[25];
  char table_code[2];
  int8_t kind;
  uint8_t running;
  uint8_t reserved38;
  uint8_t keep_history;
  uint32_t pid;
  uint8_t reserved44[16];
};
static_assert(sizeof(ProcessorRecord) == 60);
static_assert(offsetof(ProcessorRecord, print_name) == 9);
static_assert(offsetof(ProcessorRecord, table_code) == 34);
static_assert(offsetof(ProcessorRecord, kind) == 36);
static_assert(offsetof(ProcessorRecord, running) == 37);
static_assert(offsetof(ProcessorRecord, keep_history) == 39);
static_assert(offsetof(ProcessorRecord, pid) == 40);

struct LoggerRecord {
  uint8_t reserved0[9];
  uint8_t enabled;
  uint8_t reserved10[2];
  uint32_t pid;
  uint8_t reserved16[21];
  char name[135];  // NUL-terminated
};
static_assert(sizeof(LoggerRecord) == 172);
static_assert(offsetof(LoggerRecord, enabled) == 9);
static_assert(offsetof(LoggerRecord, pid) == 12);
static_assert(offsetof(LoggerRecord, name) == 37);

// The data of qv_<code>: this header, then N status words, N values and,
// when the data length allows, N per-channel records of 264 bytes.
struct ValueTable {
  char table_code[2];
  uint16_t bytes_per_channel;  // 8 in every table this system writes
  uint16_t channel_count;
  uint16_t error_code;
  int32_t duration_ms;
  Timestamp config_time;
};
static_assert(sizeof(ValueTable) == 20);
static_assert(offsetof(ValueTable, bytes_per_channel) == 2);
static_assert(offsetof(ValueTable, channel_count) == 4);
static_assert(offsetof(ValueTable, error_code) == 6);
static_assert(offsetof(ValueTable, duration_ms) == 8);
static_assert(offsetof(ValueTable, config_time) == 12);

// ValueStatus: the bits of a status word.
inline constexpr uint32_t kStatusState = 0x1;  // digital state; numeric: significant change
inline constexpr uint32_t kStatusAcknowledged = 0x2;
inline constexpr uint32_t kStatusAlarmHigh = 0x4;
inline constexpr uint32_t kStatusEvent = 0x8;
inline constexpr uint32_t kStatusEventHigh = 0x10;
inline constexpr uint32_t kStatusBad = 0x20;  // bad or off scan
inline constexpr uint32_t kStatusNoAck = 0x40;
inline constexpr uint32_t kStatusHasValue = 0x80;
inline constexpr uint32_t kStatusRuntime100 = 0x100;  // the runtime's, passed through
inline constexpr uint32_t kStatusWarningHigh = 0x200;
inline constexpr uint32_t kStatusWarning = 0x400;
inline constexpr uint32_t kStatusAlarm = 0x800;
inline constexpr uint32_t kStatusRuntime1000 = 0x1000;  // the runtime's, passed through

// A value table's parts, checked against its data length.
struct DbValueTableView {
  ValueTable* table;
  uint32_t* status;          // channel_count words
  float* values;             // channel_count values
  uint8_t* channel_records;  // NULL when the table has none
  uint32_t channel_count;
  uint32_t data_length;
};
// 0, or -1 with errno 0 when the segment is not a value table whose
// channels fit its data.
int db_CheckValueTable(void* data_segment, DbValueTableView* out);
// The same for a segment whose data length (shm_GetDataLength) the caller
// has kept: it is fixed when the segment is made. Every value write checks
// its table's header again, so this is inline.
inline int db_CheckValueTableOfLength(void* data_segment, int64_t data_length,
                                      DbValueTableView* out) {
  if (data_segment == nullptr || data_length < static_cast<int64_t>(sizeof(ValueTable)) ||
      out == nullptr)
    return os_Fail(0);
  const auto L = static_cast<uint64_t>(data_length);
  auto* data = static_cast<uint8_t*>(data_segment) + kDatabaseDataOffset;
  auto* table = reinterpret_cast<ValueTable*>(data);
  const uint64_t n = table->channel_count;
  if (sizeof(ValueTable) + 8 * n > L) return os_Fail(0);
  out->table = table;
  out->status = reinterpret_cast<uint32_t*>(data + sizeof(ValueTable));
  out->values = reinterpret_cast<float*>(data + sizeof(ValueTable) + 4 * n);
  const uint64_t bpc = table->bytes_per_channel;
  const bool records = L >= (bpc + kDbChannelRecordSize) * n + sizeof(ValueTable);
  out->channel_records = records && n != 0 ? data + sizeof(ValueTable) + bpc * n : nullptr;
  out->channel_count = static_cast<uint32_t>(n);
  out->data_length = static_cast<uint32_t>(L);
  return 0;
}

// Directories. 0 (also when already open) or -1 with errno; a failed open
// is tried again at the next call.
int db_OpenDevices();
int db_OpenProcessors();
int db_OpenLoggers();
int db_OpenErrors();

// Records of the open directories: counts are those that fit the data.
uint32_t db_DeviceCount();
DeviceRecord* db_GetDevice(uint32_t index);  // NULL past the count
// The device's sixth (diagnostics) table code, 2 characters; NULL when the
// directory carries no trailing codes (data length below 4 + 790 x count).
const char* db_GetDeviceSixthCode(uint32_t index);
uint32_t db_ProcessorCount();
ProcessorRecord* db_GetProcessor(uint32_t index);
uint32_t db_LoggerCount();
LoggerRecord* db_GetLogger(uint32_t index);

// qv_errors: the count as stored, the data length, and the two parts
// (older 57-byte entries from data offset 4, current 386-byte entries after
// `capacity` older ones, capacity = (L - 4) / 443). The caller checks the
// count against the layout it reads.
struct DbErrorTable {
  uint32_t count;
  uint32_t data_length;
  uint32_t capacity;
  uint8_t* legacy_entries;
  uint8_t* entries;
};
int db_GetErrorTable(DbErrorTable* out);  // 0, or -1 when not open

// Lookups. Names compare ignoring case.
// First device whose driver name agrees with `name` on 5 characters and
// whose number is `number`; NULL when none or no directory.
DeviceRecord* db_FindDevice(const char* name, uint16_t number);
// The processor named `name` (8 characters at most), else the first agreeing
// on 5 characters; NULL when none.
ProcessorRecord* db_FindProcessor(const char* name);
// 1-based index of the logger, or 0 (errno 0 when it is not there).
int db_FindLogger(const char* name);

// Code index of a two-character table code (case-insensitive): processors
// first (index i), then six per device (P + 6d + k, k = 5 its sixth code).
// -1 for an empty or unknown code, or one whose qv_<code> does not open.
int db_FindCodeIndex(const char* code);

// Segment views by code (opened once, also for codes in no directory).
void* db_GetDataSegment(const char* code);
ValueTable* db_GetValueTable(const char* code);
uint32_t* db_GetStatusWords(const char* code);
void* db_GetConfSegment(const char* code);
void* db_GetChannelConfigs(const char* code);  // the first 216-byte record
void* db_GetEventSegment(const char* code);

// The owner of a table: pid, 0 when the code is in no directory, -1 when its
// qv_<code> does not open.
int64_t db_GetOwnerPid(const char* code);
// Print name in a process-wide buffer valid until the next call; "" when the
// code is in no directory, NULL when qv_<code> does not open.
const char* db_GetOwnerPrintName(const char* code);
// How the value store treats writes: -1 when qv_<code> does not open; 1 for
// codes in no directory, processors whose name begins with "modb" and a
// device's sixth table (the writer evaluates); 0 for a device's five tables;
// otherwise the processor's kind + 1.
int db_GetWriteMode(const char* code);
// The owning processor's keep-history flag; 0 for devices and unknown codes,
// -1 when qv_<code> does not open.
int db_GetKeepHistory(const char* code);

// The three above from one walk of the directories, as a writer wants them
// together, for a table whose qv_<code> the caller has opened: the segment
// is not looked for again. 0, or -1 with errno 0 for a NULL `out`.
struct DbWriteInfo {
  int mode;
  int64_t owner_pid;
  int keep_history;
};
int db_GetWriteInfo(const char* code, DbWriteInfo* out);
// A code as the look-ups compare it: upper-cased (first character in the
// low byte, 0 for an empty code), and the bits a directory's code must share
// with it, the case bit being free in letters only. A writer that walks for
// the same code at every write prepares it once.
struct DbCode {
  uint16_t key;
  uint16_t mask;
};
DbCode db_Code(const char* code);
int db_GetWriteInfoOf(DbCode code, DbWriteInfo* out);

// Short name of a channel kind 0 to 6; "" for any other.
const char* db_KindName(int kind);

// Moves the processor's record to the last place of the table (the count is
// left alone). 0.
int db_RemoveProcessor(const char* name);
