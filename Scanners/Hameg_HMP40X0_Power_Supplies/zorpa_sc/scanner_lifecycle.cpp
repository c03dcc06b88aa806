#include "zorpa_sc/scanner_lifecycle.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/channel_reader.h"
#include "config/desc_library.h"
#include "config/device_config.h"
#include "config/xml_document.h"
#include "database/alarm_events.h"
#include "database/comm_stats.h"
#include "database/named_dirs.h"
#include "database/process_util.h"
#include "database/saved_values.h"
#include "database/shm_segment.h"
#include "database/syserr.h"
#include "database/wake_mailslot.h"
#include "platform/os_error.h"
#include "platform/os_event.h"
#include "platform/os_process.h"
#include "platform/os_wait.h"
#include "zorpa_sc/scan_cycle.h"

namespace {

// Retry period of a device that cannot be initialised.
constexpr uint32_t kRetryMs = 1000;
// The first 16-bit word of a failed channel's runtime record.
constexpr uint16_t kChannelRecordFailed = 13;

void* g_block = nullptr;  // every kind's local arrays, in kind order
std::string g_directory;  // the device's directory name

// Each bound table's parts as checked when it was bound; the header in
// shared memory is not read again for them.
struct TableParts {
  uint32_t* status = nullptr;
  float* values = nullptr;
  uint16_t channels = 0;
};
TableParts g_tables[kScanKinds];

bool IsNumericKind(int kind) { return kind == kKindAI || kind == kKindAO || kind == kKindCI; }
bool IsOutputKind(int kind) { return kind == kKindAO || kind == kKindDO; }

// Local 32-bit arrays per channel of each kind: AI and CI working words,
// working values, last reported values and zero offsets; DI working words;
// AO remembered words, remembered values and last reported values; DO
// remembered words.
constexpr size_t kLocalArrays[kScanKinds] = {4, 1, 3, 1, 4};

// The kind's table code as a terminated text; empty when the device has no
// such table.
struct TableCode {
  char text[3] = {};
  bool empty() const { return text[0] == '\0'; }
};

TableCode CodeOf(const DeviceRecord* device, int kind) {
  TableCode code;
  if (device == nullptr || kind < 0 || kind >= static_cast<int>(kDbDeviceTables)) return code;
  code.text[0] = device->table_codes[kind][0];
  code.text[1] = code.text[0] != '\0' ? device->table_codes[kind][1] : '\0';
  return code;
}

const DeviceConfigArea* RecordConfig(const DeviceRecord* device) {
  return reinterpret_cast<const DeviceConfigArea*>(device->config_area);
}

int32_t RecordScanRate(const DeviceRecord* device) {
  int32_t rate = 0;
  std::memcpy(&rate, device->config_area + offsetof(DeviceConfigArea, scan_rate), sizeof rate);
  return rate;
}

// The lock of qv_device, taken for the fields the runtime server reads.
class DeviceLock {
 public:
  DeviceLock() : segment_(shm_OpenSegment(kDbDeviceSegment)) {
    locked_ = segment_ != SHM_FAILED && shm_Lock(segment_) == 0;
  }
  ~DeviceLock() {
    if (!locked_) return;
    const OsErrorKeeper keep;
    shm_Unlock(segment_);
  }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

 private:
  void* segment_;
  bool locked_ = false;
};

void SetBusy(uint8_t busy) {
  if (scan_state.device == nullptr) return;
  const OsErrorKeeper keep;
  const DeviceLock lock;
  scan_state.device->busy = busy;
}

// A configuration failure: the XML wrapper's text unchanged, else the
// driver's message with the code.
void ReportConfigFailure(int32_t code) {
  const OsErrorKeeper keep;
  if (os_GetLastError() == kCfgXmlParseError) {
    syserr_ReportText(xml_GetErrorText());
  } else {
    syserr_Report(scan_driver_hooks.config_read_failed, code, 0, 0);
  }
}

void ReportMasked(const char* format) {
  const OsErrorKeeper keep;
  syserr_Report(format, errno & 0xFFF, 0, 0);
}

// Saves one kind's words. A failure goes to the event log once, and again
// only after a save has succeeded since, so an operator learns that values
// are not kept without the log filling at every SaveRate. true when saved.
bool SaveWords(int kind, const uint32_t* words, const ChannelConfig* channels, uint32_t count) {
  static bool failure_reported = false;
  if (saved_WriteAll(g_directory.c_str(), kind, words, channels, count) == 0) {
    failure_reported = false;
    return true;
  }
  if (failure_reported) return false;
  failure_reported = true;
  const int32_t code = errno;
  const char* dir = path_GetNamed("VTX_SAVED_VALUES");
  std::string text = scan_state.device != nullptr
                         ? std::string(scan_state.device->print_name,
                                       strnlen(scan_state.device->print_name,
                                               sizeof scan_state.device->print_name))
                         : g_directory;
  char number[16];
  std::snprintf(number, sizeof number, " -%04d", static_cast<int>(code));
  text += ": CAN'T SAVE VALUES IN ";
  text += dir != nullptr ? dir : "VTX_SAVED_VALUES";
  text += number;
  evlog_ReportError(".", 1, text.c_str());
  return false;
}

bool UsesZeroOffset(const ChannelConfig& c) {
  uint32_t flags = 0;
  std::memcpy(&flags, c.bytes + kChanFlagsOffset, sizeof flags);
  const uint8_t type = c.bytes[offsetof(ChannelAnalogView, type)];
  return (flags & analog_flag::kEnable) != 0 && (flags & analog_flag::kReferenceEnable) != 0 &&
         (type == kChanTypeAI || type == kChanTypeCI);
}

// Channels that do not use a zero offset have none.
void ClearUnusedZeroOffsets(const KindBinding& b) {
  if (b.zero_offsets == nullptr || b.channels == nullptr) return;
  for (uint16_t i = 0; i < b.count; ++i) {
    if (!UsesZeroOffset(b.channels[i])) b.zero_offsets[i] = 0.0f;
  }
}

void Unbind(int kind) {
  scan_bindings[kind] = KindBinding{};
  g_tables[kind] = TableParts{};
}

// The record's sixth table code, when the directory carries it and it is
// not empty.
bool SixthCode(const DeviceRecord* device, TableCode* code) {
  const uint32_t n = db_DeviceCount();
  for (uint32_t i = 0; i < n; ++i) {
    if (db_GetDevice(i) != device) continue;
    const char* sixth = db_GetDeviceSixthCode(i);
    if (sixth == nullptr || sixth[0] == '\0') return false;
    code->text[0] = sixth[0];
    code->text[1] = sixth[1];
    code->text[2] = '\0';
    return true;
  }
  return false;
}

void ReadIdentity() {
  // Longer names are cut to the fields of the event records.
  char computer[256] = {};
  uint32_t size = sizeof computer;
  if (os_GetComputerName(computer, &size) != 0) {
    std::memcpy(scan_state.computer_name, computer, sizeof scan_state.computer_name - 1);
  }
  char user[1024] = {};
  size = sizeof user;
  if (os_GetUserName(user, &size) != 0) {
    std::memcpy(scan_state.user_name, user, sizeof scan_state.user_name - 1);
  }
  scan_state.computer_name[sizeof scan_state.computer_name - 1] = '\0';
  scan_state.user_name[sizeof scan_state.user_name - 1] = '\0';
}

// First pass over a kind: its data segment, when it is a value table of
// 8 bytes per channel whose channels fit the data. The count is lowered to
// the table's. The kind's share of the local block, in bytes.
size_t BindTable(int kind) {
  Unbind(kind);
  const TableCode code = CodeOf(scan_state.device, kind);
  if (code.empty()) return 0;
  void* segment = db_GetDataSegment(code.text);
  if (segment == nullptr) return 0;
  DbValueTableView view{};
  if (db_CheckValueTable(segment, &view) != 0 || view.table->bytes_per_channel != 8) return 0;
  KindBinding& b = scan_bindings[kind];
  b.data_segment = segment;
  b.table = view.table;
  const uint16_t most = scan_driver_hooks.kinds[kind].max_channels;
  b.count = view.channel_count < most ? static_cast<uint16_t>(view.channel_count) : most;
  b.channel_records = view.channel_records;
  g_tables[kind] = {view.status, view.values, static_cast<uint16_t>(view.channel_count)};
  return kLocalArrays[kind] * sizeof(uint32_t) * b.count;
}

// Second pass: the kind's arrays from `*next` on, and which of them are
// the table's.
void LayOut(int kind, uint8_t** next) {
  KindBinding& b = scan_bindings[kind];
  auto take = [&]() {
    auto* a = reinterpret_cast<uint32_t*>(*next);
    *next += sizeof(uint32_t) * b.count;
    return a;
  };
  uint32_t* table_status = g_tables[kind].status;
  float* table_values = g_tables[kind].values;
  switch (kind) {
    case kKindAI:
    case kKindCI:
      b.working_status = take();
      b.working_values = reinterpret_cast<float*>(take());
      b.last_reported = reinterpret_cast<float*>(take());
      b.zero_offsets = reinterpret_cast<float*>(take());
      b.remembered_status = table_status;
      b.remembered_values = table_values;
      break;
    case kKindDI:
      b.working_status = take();
      b.remembered_status = table_status;
      break;
    case kKindAO:
      b.remembered_status = take();
      b.remembered_values = reinterpret_cast<float*>(take());
      b.last_reported = reinterpret_cast<float*>(take());
      b.working_status = table_status;
      b.working_values = table_values;
      break;
    case kKindDO:
      b.remembered_status = take();
      b.working_status = table_status;
      break;
    default: break;
  }
  if (b.last_reported != nullptr) {
    for (uint16_t i = 0; i < b.count; ++i)
      std::memcpy(&b.last_reported[i], &kScanNoValueBits, sizeof kScanNoValueBits);
  }
}

// Second pass over a bound kind: its configuration segment, which must
// hold a record for every channel of the table, and the channel file.
// false when the kind is unbound again; -1 in *failed for an unreadable
// channel file.
bool BindChannels(int kind, bool* failed) {
  KindBinding& b = scan_bindings[kind];
  const TableCode code = CodeOf(scan_state.device, kind);
  void* conf = db_GetConfSegment(code.text);
  const int64_t length = conf != nullptr ? shm_GetDataLength(conf) : -1;
  if (length < 0 ||
      static_cast<uint64_t>(length) < uint64_t{g_tables[kind].channels} * kChannelConfigSize) {
    Unbind(kind);
    return false;
  }
  b.channels = static_cast<ChannelConfig*>(db_GetChannelConfigs(code.text));
  if (chan_ReloadIfChanged(kind, b.table) == -1) {
    *failed = true;
    return false;
  }
  return true;
}

void RestoreSaved(int kind) {
  KindBinding& b = scan_bindings[kind];
  const char* name = g_directory.c_str();
  const TableParts& t = g_tables[kind];
  if (IsOutputKind(kind) && scan_state.save_outputs != 0) {
    uint32_t* target = kind == kKindAO ? reinterpret_cast<uint32_t*>(t.values) : t.status;
    const OsErrorKeeper keep;
    if (shm_Lock(b.data_segment) == 0) {
      saved_Read(name, kind, scan_state.save_by_tag, target, b.channels, t.channels);
      shm_Unlock(b.data_segment);
    }
  }
  if (b.zero_offsets != nullptr) {
    const OsErrorKeeper keep;
    saved_Read(name, kind, 0, reinterpret_cast<uint32_t*>(b.zero_offsets), b.channels, b.count);
    ClearUnusedZeroOffsets(b);
  }
}

// One attempt: open the device, configure every bound kind, scan once
// forced. 1 when done, 0 when a stop ended it, -1 on failure with errno.
int AttemptInitialise(DeviceRecord* device) {
  if (scan_driver_hooks.open != nullptr && scan_driver_hooks.open(device) == -1) return -1;
  if (scan_state.running.load() == 0) return 0;
  for (int kind = 0; kind < kScanKinds; ++kind) {
    const KindBinding& b = scan_bindings[kind];
    ConfigHandler* configure = scan_driver_hooks.kinds[kind].configure;
    if (b.data_segment == nullptr || configure == nullptr) continue;
    if (configure(&scan_state.local_config, b.count, b.channels) == -1) return -1;
    if (scan_state.running.load() == 0) return 0;
  }
  if (scan_Device(1) == -1) return -1;
  return scan_state.running.load() != 0 ? 1 : 0;
}

// The pause between two attempts lasts its whole period: scan codes that
// came during a failed attempt (an outage's time-outs make it long) must
// not start the next one at once. A stop ends it early.
void WaitBeforeRetry() {
  const auto start = std::chrono::steady_clock::now();
  while (scan_state.running.load() != 0) {
    const int left = os_WaitTimeLeft(kRetryMs, start);
    if (left == 0) return;
    wake_Wait(static_cast<uint32_t>(left));
  }
}

}  // namespace

const char* scan_DirectoryName() { return g_directory.c_str(); }

void scan_SetDevice(DeviceRecord* device) {
  scan_state.device = device;
  g_directory.clear();
  if (device == nullptr) return;
  const char* name = device->directory_name;
  g_directory.assign(name, strnlen(name, sizeof device->directory_name));
}

Timestamp scan_NextScanTime(const Timestamp* now, int32_t scan_rate_ms) {
  const uint32_t period = scan_rate_ms > 0 ? static_cast<uint32_t>(scan_rate_ms) : 0;
  return *time_NextAlignedTick(now, period);
}

int scan_InitialiseMemory() {
  DeviceRecord* device = scan_state.device;
  if (device == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  ReadIdentity();
  if (cfg_ReadDeviceConfig(&scan_state.local_config, sizeof scan_state.local_config) != 0) {
    ReportConfigFailure(errno);
    return -1;
  }
  {
    const DeviceLock lock;
    std::memcpy(device->config_area, &scan_state.local_config, sizeof device->config_area);
  }

  uint8_t save_outputs = 0;
  uint8_t save_by_tag = 0;
  uint32_t save_rate = 0;
  if (cfg_ReadSaveOptions(&save_outputs, &save_by_tag, &save_rate) != 0) save_outputs = 0;
  scan_state.save_outputs = save_outputs;
  scan_state.save_by_tag = save_by_tag;
  // The timer's arithmetic is signed: a longer period is held at its limit.
  scan_state.save_rate_ms =
      save_rate > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(save_rate);
  if (save_outputs != 0) {
    Timestamp now;
    time_Now(&now);
    scan_state.save_timer =
        *time_NextTick(&now, &now, static_cast<uint32_t>(scan_state.save_rate_ms));
  }

  size_t block_size = 0;
  for (int kind = 0; kind < kScanKinds; ++kind) block_size += BindTable(kind);

  if (scan_driver_hooks.startup != nullptr && scan_driver_hooks.startup(device) == -1) {
    ReportMasked("CAN'T LOAD PATH DESCS -%04d");
    scan_Exit(errno);
  }

  // Never an empty allocation: a device without tables still has a block.
  g_block = mem_Alloc(block_size != 0 ? block_size : sizeof(uint32_t));
  if (g_block == nullptr) {
    if (errno == 0) os_SetError(oserr::kNotEnoughMemory);
    ReportMasked("CAN'T GET MEMORY -%04d");
    return -1;
  }
  std::memset(g_block, 0, block_size);

  auto* next = static_cast<uint8_t*>(g_block);
  for (int kind = 0; kind < kScanKinds; ++kind) {
    if (scan_bindings[kind].data_segment == nullptr) continue;
    bool failed = false;
    if (!BindChannels(kind, &failed)) {
      if (!failed) continue;
      ReportConfigFailure(errno);
      return -1;
    }
    LayOut(kind, &next);
    RestoreSaved(kind);
  }
  return 0;
}

int scan_MarkAllFailed(int code) {
  DeviceRecord* device = scan_state.device;
  if (device != nullptr) device->scan_duration_ms = 0;
  for (int kind = 0; kind < kScanKinds; ++kind) {
    KindBinding& b = scan_bindings[kind];
    if (b.data_segment == nullptr || b.table == nullptr) continue;
    shm_Lock(b.data_segment);
    alarm_BeginBatch(b.table);
    b.table->error_code = static_cast<uint16_t>(code);
    b.table->duration_ms = 0;
    uint32_t* status = g_tables[kind].status;
    const float* values = g_tables[kind].values;
    const bool numeric = IsNumericKind(kind);
    for (uint16_t i = 0; i < b.count; ++i) {
      const uint32_t old = status[i];
      status[i] = (old & ~(kStatusAlarm | kStatusNoAck | kStatusAcknowledged)) | kStatusBad;
      // The alarm ends here; without its cleared record the alarm
      // processor would hold it after the channel recovers.
      if ((old & kStatusAlarm) != 0) {
        const float* value = numeric && (old & kStatusBad) == 0 ? &values[i] : nullptr;
        alarm_SendAlarmCleared(i, &old, scan_state.computer_name, scan_state.user_name, value);
      }
      if (b.channel_records != nullptr)
        shm_Store16(b.channel_records, size_t{kDbChannelRecordSize} * i, kChannelRecordFailed);
    }
    // Inputs keep their working words locally, outputs their remembered
    // ones; at start-up they may not exist yet.
    uint32_t* local = IsOutputKind(kind) ? b.remembered_status : b.working_status;
    if (local != nullptr && local != status) std::memcpy(local, status, sizeof(uint32_t) * b.count);
    alarm_EndBatch();
    shm_Signal(b.data_segment, 0);
    shm_Unlock(b.data_segment);
  }
  os_SetError(code);
  return 0;
}

int scan_InitialiseDevice(int code) {
  SetBusy(1);
  int attempt = 0;
  do {
    scan_MarkAllFailed(code);
    attempt = AttemptInitialise(scan_state.device);
    if (attempt != -1) break;
    if (os_GetLastError() == kCfgXmlParseError) {
      const OsErrorKeeper keep;
      syserr_ReportText(xml_GetErrorText());
    } else {
      ReportMasked("CAN'T INITIALISE DEVICE -%04d");
    }
    WaitBeforeRetry();
  } while (scan_state.running.load() != 0);

  if (scan_driver_hooks.after_initialise != nullptr) scan_driver_hooks.after_initialise();
  scan_FinishCycle();
  // A stop during the retries leaves the last failure shown.
  if (attempt == 1) syserr_Clear();
  return 1;
}

int scan_Reconfigure() {
  SetBusy(1);
  DeviceRecord* device = scan_state.device;
  if (cfg_ReadDeviceConfig(&scan_state.local_config, sizeof scan_state.local_config) != 0) {
    ReportConfigFailure(errno & 0xFFF);
    scan_Exit(errno);
  }
  {
    const DeviceLock lock;
    std::memcpy(device->config_area, &scan_state.local_config, sizeof device->config_area);
  }
  if (TableCode sixth; SixthCode(device, &sixth)) stats_Init(device, sixth.text);

  int sum = 0;
  for (int kind = 0; kind < kScanKinds && scan_state.running.load() != 0; ++kind) {
    const KindBinding& b = scan_bindings[kind];
    if (b.data_segment == nullptr) continue;
    const int reloaded = chan_ReloadIfChanged(kind, b.table);
    if (reloaded == -1) {
      ReportConfigFailure(errno & 0xFFF);
      scan_Exit(errno);
    }
    if (reloaded == 0) continue;
    ClearUnusedZeroOffsets(b);
    ConfigHandler* configure = scan_driver_hooks.kinds[kind].configure;
    if (configure != nullptr) sum += configure(&scan_state.local_config, b.count, b.channels);
  }
  if (sum != 0) return -1;
  if (scan_driver_hooks.after_initialise != nullptr) scan_driver_hooks.after_initialise();
  if (scan_Device(1) == -1) return -1;
  return scan_FinishCycle();
}

int scan_RezeroChannels(uint16_t count, const ChannelConfig* channels, float* zero_offsets,
                        const float* values, const uint32_t* status, int kind) {
  if (count == 0 || channels == nullptr || zero_offsets == nullptr || values == nullptr ||
      status == nullptr)
    return 0;
  bool changed = false;
  for (uint16_t i = 0; i < count; ++i) {
    uint32_t flags = 0;
    std::memcpy(&flags, channels[i].bytes + kChanFlagsOffset, sizeof flags);
    const bool usable = (status[i] & kStatusBad) == 0 && (status[i] & kStatusHasValue) != 0 &&
                        (flags & analog_flag::kReferenceEnable) != 0;
    const float offset = usable ? flt_Add(&zero_offsets[i], &values[i]) : 0.0f;
    // A NaN on either side counts as a change.
    if (!(offset == zero_offsets[i])) {
      zero_offsets[i] = offset;
      changed = true;
    }
  }
  if (changed) {
    const OsErrorKeeper keep;
    SaveWords(kind, reinterpret_cast<const uint32_t*>(zero_offsets), channels, count);
  }
  return 0;
}

int scan_InitialiseValues() {
  SetBusy(1);
  for (int kind : {kKindAI, kKindCI}) {
    const KindBinding& b = scan_bindings[kind];
    if (b.data_segment == nullptr) continue;
    if (scan_RezeroChannels(b.count, b.channels, b.zero_offsets, b.working_values, b.working_status,
                            kind) == -1)
      return -1;
  }
  if (scan_Device(0) == -1) return -1;
  return scan_FinishCycle();
}

int scan_ResetCounters() {
  const KindBinding& b = scan_bindings[kKindCI];
  if (b.data_segment == nullptr) return 0;
  SetBusy(1);
  ConfigHandler* reset = scan_driver_hooks.reset_counters;
  if (reset != nullptr && reset(RecordConfig(scan_state.device), b.count, b.channels) == -1)
    return -1;
  if (scan_Device(0) == -1) return -1;
  return scan_FinishCycle();
}

int scan_FinishCycle() {
  DeviceRecord* device = scan_state.device;
  const OsErrorKeeper keep;
  const DeviceLock lock;
  scan_state.pending_scans.store(0);
  if (device != nullptr) {
    Timestamp now;
    time_Now(&now);
    const Timestamp next = scan_NextScanTime(&now, RecordScanRate(device));
    std::memcpy(&device->next_scan, &next, sizeof next);
    device->busy = 0;
  }
  return 0;
}

int scan_SetBusy() {
  SetBusy(1);
  return 0;
}

void scan_SaveChangedOutputs() {
  const OsErrorKeeper keep;
  for (int kind : {kKindAO, kKindDO}) {
    if (CodeOf(scan_state.device, kind).empty() || scan_changed.marks[kind] == 0) continue;
    const KindBinding& b = scan_bindings[kind];
    if (b.remembered_status == nullptr) {
      scan_changed.marks[kind] = 0;
      continue;
    }
    const uint32_t* words = kind == kKindAO ? reinterpret_cast<const uint32_t*>(b.remembered_values)
                                            : b.remembered_status;
    // A failed save stays marked and is tried again at the next SaveRate.
    if (SaveWords(kind, words, b.channels, b.count)) scan_changed.marks[kind] = 0;
  }
}

void scan_Exit(int code) {
  scan_MarkAllFailed(code);
  if (scan_driver_hooks.close != nullptr) scan_driver_hooks.close();
  if (scan_state.device != nullptr) scan_state.device->running = 0;
  os_CloseHandle(0);
  wake_Uninstall();
  if (g_block != nullptr) {
    // The bindings point into the block.
    for (int kind = 0; kind < kScanKinds; ++kind) Unbind(kind);
    mem_Free(g_block);
    g_block = nullptr;
  }
  stats_Exit();
  std::exit(code);
}
