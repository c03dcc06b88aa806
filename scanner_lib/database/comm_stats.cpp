#include "database/comm_stats.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "database/channel_config_layout.h"
#include "database/db_directory.h"
#include "database/named_dirs.h"
#include "database/process_util.h"
#include "database/shm_segment.h"
#include "database/tag_pieces.h"
#include "database/time_util.h"
#include "database/value_store.h"
#include "platform/os_dynlib.h"
#include "platform/os_error.h"

namespace {

// The type decides how the texts are used: a kChanTypeDO row takes both as state texts, the other
// rows pass text1 to tag_SetUnits and leave text2 unread.
struct StatsRow {
  const char* suffix;
  const char* description;
  const char* text1;  // HighStateText, or Units
  const char* text2;  // LowStateText
  uint8_t type;
};

// Index r here is row r + 1 of the kStatsRow constants, so "RB" at index 2 is kStatsRowRxBytes =
// 3. Reordering this table means renumbering those constants too.
constexpr StatsRow kRows[kStatsRowsPerGroup] = {
    {"ST", "STATUS", "ENABLED", "DISABLED", kChanTypeDO},
    {"RS", "RESET COUNTS", "RESET", "NORESET", kChanTypeDO},
    {"RB", "RECEIVE BYTES", "BYTES", "", kChanTypeAO},
    {"RP", "RECEIVE PACKETS", "PACKETS", "", kChanTypeAO},
    {"RT", "RECEIVE TIMEOUTS", "TIMEOUTS", "", kChanTypeAO},
    {"RE", "RECEIVE COMM ERRORS", "ERRORS", "", kChanTypeAO},
    {"RC", "RECEIVE CRC ERRORS", "ERRORS", "", kChanTypeAO},
    {"TB", "TRANSMIT BYTES", "BYTES", "", kChanTypeAO},
    {"TP", "TRANSMIT PACKETS", "PACKETS", "", kChanTypeAO},
    {"TE", "TRANSMIT ERRORS", "ERRORS", "", kChanTypeAO},
};

constexpr size_t kDeviceNameMax = 12;
constexpr size_t kStateTextSize = 32;

// One block per device: raw counters, status words and floats to publish,
// each G x 10 entries, all zero at the start.
struct Counters {
  explicit Counters(uint32_t groups) : groups(groups) {}
  uint32_t groups;
  std::unique_ptr<uint32_t[]> counts;
  std::unique_ptr<uint32_t[]> status;
  std::unique_ptr<float[]> values;
  // Per group, a bit per row whose counter may differ from its float: a
  // publication converts only those, the others being equal since the last
  // one. Every change of a counter sets its bit.
  std::unique_ptr<uint16_t[]> dirty;

  // The row accessors check no bounds, so g must be below groups. Group 2 starts at entry 20.
  uint32_t* count_row(uint32_t g) { return &counts[g * kStatsRowsPerGroup]; }
  uint32_t* status_row(uint32_t g) { return &status[g * kStatsRowsPerGroup]; }
  float* value_row(uint32_t g) { return &values[g * kStatsRowsPerGroup]; }
};
constexpr uint16_t kAllRows = (1u << kStatsRowsPerGroup) - 1;
constexpr uint16_t row_bit(uint32_t row_index) { return static_cast<uint16_t>(1u << row_index); }

struct StatsState {
  char code[3] = {};
  // The statistics table's segments, found at set-up: views never change,
  // so a publication checks only the table's header again.
  void* data = nullptr;
  int64_t data_length = -1;
  ShmResolved conf{};
  char port[kStatsPortTextSize] = {};
  bool initialised = false;
  // Set by every stats_Init and cleared only after a publication got through, so a failed first
  // attempt is still forced later.
  bool first_publication = false;
  std::unique_ptr<Counters> counters;
};

StatsState g_stats;
std::mutex g_publish_lock;  // serialises publication within the process

std::unique_ptr<Counters> allocate_counters(uint32_t groups) {
  std::unique_ptr<Counters> c(new (std::nothrow) Counters(groups));
  if (!c) return nullptr;
  const size_t n = static_cast<size_t>(groups) * kStatsRowsPerGroup;
  c->counts.reset(new (std::nothrow) uint32_t[n]());
  c->status.reset(new (std::nothrow) uint32_t[n]());
  c->values.reset(new (std::nothrow) float[n]());
  c->dirty.reset(new (std::nothrow) uint16_t[groups]);
  if (!c->counts || !c->status || !c->values || !c->dirty) return nullptr;
  std::fill_n(c->dirty.get(), groups, kAllRows);
  return c;
}

void switch_off() {
  g_stats.counters.reset();
  g_stats.initialised = false;
}

// The result points into the caller's text and must not outlive it. Text without a terminator is
// cut at max, and null gives an empty view.
std::string_view bounded(const char* text, size_t max) {
  return text != nullptr ? std::string_view(text, strnlen(text, max)) : std::string_view();
}

// A text built in a fixed buffer: set-up builds forty of them and
// allocates nothing for them. Whatever does not fit is cut.
class FixedText {
 public:
  FixedText& append(std::string_view text) {
    const size_t n = std::min(text.size(), sizeof buf_ - 1 - size_);
    std::memcpy(buf_ + size_, text.data(), n);
    size_ += n;
    buf_[size_] = '\0';
    return *this;
  }
  // The number in decimal, with leading zeros up to width digits.
  FixedText& number(unsigned value, int width) {
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, value);
    for (int n = static_cast<int>(r.ptr - digits); n < width; ++n) append("0");
    return append(std::string_view(digits, static_cast<size_t>(r.ptr - digits)));
  }
  const char* c_str() const { return buf_; }
  std::string_view view() const { return {buf_, size_}; }

 private:
  char buf_[64] = {};
  size_t size_ = 0;
};

// "<name>_<number>_<group>_<last>" with the number and group left out when
// 0; the name is cut shorter the more parts follow it.
FixedText channel_text(std::string_view name, uint16_t number, uint16_t group,
                       std::string_view last) {
  FixedText out;
  if (number != 0 && group != 0) {
    out.append(name.substr(0, 5)).append("_").number(number, 0).append("_").number(group, 3);
  } else if (number != 0) {
    out.append(name.substr(0, 9)).append("_").number(number, 0);
  } else if (group != 0) {
    out.append(name.substr(0, 8)).append("_").number(group, 3);
  } else {
    out.append(name.substr(0, 12));
  }
  out.append("_").append(last);
  return out;
}

// A text of 32 characters or more fills the field and leaves no terminator. The longest one built
// here, "DISABLED", a space and 19 port characters, takes 28.
void set_state_text(char (&field)[kStateTextSize], std::string_view text) {
  std::memset(field, 0, sizeof field);
  std::memcpy(field, text.data(), std::min(text.size(), sizeof field));
}

// The device's port text from its description plug-in, "" when there is
// none. The plug-in's name is built from the device name, so only a plain
// name is ever loaded.
void read_port_text(const DeviceRecord* device, std::string_view name) {
  // Cleared first, so every early return below leaves an empty text and not that of the device set
  // up before.
  std::memset(g_stats.port, 0, sizeof g_stats.port);
  const std::string prefix(name.substr(0, 5));
  if (os_IsPlainLibraryName(prefix.c_str()) == 0) return;
  const std::string file = prefix + "_ex.dll";
  HMODULE lib = os_LoadLibrary(file.c_str());
  if (lib == nullptr) {
    const char* bin = path_GetNamed("VTX_BIN");
    if (bin != nullptr && *bin != '\0')
      lib = os_LoadLibrary((std::string(bin) + "\\" + file).c_str());
  }
  if (lib == nullptr) return;
  typedef void GetConfigPortFn(const void* device_record, int size, char* out);
  auto* get_port = reinterpret_cast<GetConfigPortFn*>(os_GetProcAddress(lib, "Ex_Get_Config_Port"));
  if (get_port != nullptr) {
    // Zeroed, so a plug-in that writes nothing yields an empty port text.
    char buf[kStatsPortTextSize] = {};
    get_port(device, kStatsPortTextSize, buf);
    // The plug-in is not ours to trust: keep what lies before a terminator.
    std::memcpy(g_stats.port, buf, strnlen(buf, sizeof buf - 1));
  }
  // The text has been copied by now, so nothing kept points into the library.
  os_FreeLibrary(lib);
}


}  // namespace

void stats_Init(const DeviceRecord* device, const char* code) {
  g_stats.first_publication = true;
  std::memset(g_stats.code, 0, sizeof g_stats.code);
  if (code != nullptr) std::memcpy(g_stats.code, code, strnlen(code, 2));
  if (device == nullptr) {
    switch_off();
    return;
  }

  char name_buf[kDeviceNameMax + 1] = {};
  std::memcpy(name_buf, device->driver_name,
              strnlen(device->driver_name, sizeof device->driver_name));
  util_UpperN(name_buf, kDeviceNameMax);
  const std::string_view name(name_buf);

  read_port_text(device, name);

  // A table that does not suit leaves the statistics off: counting into an
  // earlier block after this would publish into the wrong table.
  void* data = db_GetDataSegment(g_stats.code);
  void* conf = db_GetConfSegment(g_stats.code);
  DbValueTableView view{};
  if (data == nullptr || conf == nullptr || db_CheckValueTable(data, &view) != 0 ||
      view.table->bytes_per_channel != 8) {
    switch_off();
    return;
  }
  const uint32_t groups = view.channel_count / kStatsRowsPerGroup;
  const int64_t conf_length = shm_GetDataLength(conf);
  if (groups < 1 || conf_length < static_cast<int64_t>(groups) * kStatsRowsPerGroup *
                                      static_cast<int64_t>(kChannelConfigSize)) {
    switch_off();
    return;
  }

  std::unique_ptr<Counters> fresh = allocate_counters(groups);
  if (!fresh) {
    switch_off();
    return;
  }
  g_stats.counters = std::move(fresh);
  Counters& c = *g_stats.counters;

  if (shm_Resolve(conf, &g_stats.conf) != 0 || shm_LockResolved(&g_stats.conf) != 0) {
    switch_off();
    return;
  }
  g_stats.data = data;
  g_stats.data_length = shm_GetDataLength(data);
  c.count_row(0)[0] = device->running;
  auto* records = static_cast<uint8_t*>(conf) + kDatabaseDataOffset;
  for (uint32_t g = 0; g < groups; ++g) {
    ChannelConfig generated[kStatsRowsPerGroup];
    stats_MakeChannelConfigs(name_buf, device->device_number, static_cast<uint16_t>(g), generated);
    std::memcpy(records + static_cast<size_t>(g) * kStatsRowsPerGroup * kChannelConfigSize,
                generated, sizeof generated);
    c.status_row(g)[0] |= kStatusHasValue;
  }
  Timestamp now;
  time_Now(&now);
  std::memcpy(&view.table->config_time, &now, sizeof now);
  shm_SignalResolved(&g_stats.conf, 0);
  shm_UnlockResolved(&g_stats.conf);

  g_stats.initialised = true;
  stats_Publish();
}

void stats_Add(uint16_t group, uint32_t amount, uint16_t row) {
  if (!g_stats.initialised || !g_stats.counters) return;
  Counters& c = *g_stats.counters;
  if (group >= c.groups || row < 1 || row > kStatsRowsPerGroup) return;
  c.count_row(group)[0] = 1;
  c.count_row(group)[row - 1] += amount;
  c.dirty[group] |= row_bit(0) | row_bit(row - 1u);
  if (group != 0) {
    c.count_row(0)[row - 1] += amount;
    c.dirty[0] |= row_bit(row - 1u);
  }
  stats_Publish();
}

void stats_AddRxBytes(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowRxBytes);
}
void stats_AddRxPackets(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowRxPackets);
}
void stats_AddRxTimeouts(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowRxTimeouts);
}
void stats_AddRxErrors(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowRxErrors);
}
void stats_AddRxCrcErrors(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowRxCrcErrors);
}
void stats_AddTxBytes(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowTxBytes);
}
void stats_AddTxPackets(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowTxPackets);
}
void stats_AddTxErrors(uint16_t group, uint32_t amount) {
  stats_Add(group, amount, kStatsRowTxErrors);
}

void stats_Publish() {
  if (!g_stats.initialised || !g_stats.counters) return;
  std::lock_guard<std::mutex> hold(g_publish_lock);
  Counters& c = *g_stats.counters;
  DbValueTableView view{};
  // The table's header is re-checked each time: the runtime may have
  // changed it.
  if (db_CheckValueTableOfLength(g_stats.data, g_stats.data_length, &view) != 0 ||
      view.channel_count < c.groups * kStatsRowsPerGroup || shm_LockResolved(&g_stats.conf) != 0)
    return;

  bool changed = false;
  for (uint32_t g = 0; g < c.groups; ++g) {
    uint32_t* counts = c.count_row(g);
    uint32_t* status = c.status_row(g);
    float* values = c.value_row(g);
    const uint32_t active = counts[0] != 0 ? kStatusState : 0;
    if ((status[0] & kStatusState) != active) {
      status[0] = (status[0] & ~kStatusState) | active;
      changed = true;
    }
    const uint32_t reset_word = view.status[g * kStatsRowsPerGroup + kStatsRowReset - 1];
    if ((reset_word & kStatusState) != 0) {
      std::memset(counts, 0, kStatsRowsPerGroup * sizeof *counts);
      c.dirty[g] = kAllRows;
      status[kStatsRowReset - 1] &= ~kStatusState;
      changed = true;
    }
    for (uint32_t rows = c.dirty[g]; rows != 0; rows &= rows - 1) {
      const auto r = static_cast<uint32_t>(std::countr_zero(rows));
      const float v = static_cast<float>(counts[r]);
      if (values[r] != v) {
        values[r] = v;
        changed = true;
      }
    }
    c.dirty[g] = 0;
  }
  shm_UnlockResolved(&g_stats.conf);

  const int last = static_cast<int>(c.groups * kStatsRowsPerGroup);
  if (g_stats.first_publication) {
    val_ForceDigital(g_stats.code, 1, last, c.status.get());
    val_ForceAnalog(g_stats.code, 1, last, c.values.get());
    g_stats.first_publication = false;
  } else if (changed) {
    val_WriteDigital(g_stats.code, 1, last, c.status.get());
    val_WriteAnalog(g_stats.code, 1, last, c.values.get());
  }
}

void stats_Exit() {
  if (!g_stats.initialised || !g_stats.counters) return;
  Counters& c = *g_stats.counters;
  for (uint32_t g = 0; g < c.groups; ++g) {
    c.count_row(g)[0] = 0;
    c.dirty[g] |= row_bit(0);
  }
  stats_Publish();
  switch_off();
  std::memset(g_stats.port, 0, sizeof g_stats.port);
}

void stats_MakeChannelConfigs(const char* device_name, uint16_t device_number, uint16_t group,
                              ChannelConfig records[kStatsRowsPerGroup]) {
  if (records == nullptr) return;
  std::memset(records, 0, kStatsRowsPerGroup * sizeof(ChannelConfig));
  const std::string_view name = bounded(device_name, kDeviceNameMax);
  const std::string_view port = bounded(g_stats.port, sizeof g_stats.port - 1);
  for (uint16_t r = 0; r < kStatsRowsPerGroup; ++r) {
    const StatsRow& row = kRows[r];
    ChannelConfig& rec = records[r];
    const uint32_t flags = 0x1;  // Enable, the same bit in both views
    std::memcpy(rec.bytes + kChanFlagsOffset, &flags, sizeof flags);
    tag_SetTag(&rec, channel_text(name, device_number, group, row.suffix).c_str());
    tag_SetDescription(&rec, channel_text(name, device_number, group, row.description).c_str());
    rec.analog.type = row.type;
    if (row.type == kChanTypeDO) {
      FixedText high, low;
      high.append(row.text1);
      low.append(row.text2);
      if (r + 1 == kStatsRowStatus && !port.empty()) {
        high.append(" ").append(port);
        low.append(" ").append(port);
      }
      set_state_text(rec.digital.high_state_text, high.view());
      set_state_text(rec.digital.low_state_text, low.view());
    } else {
      tag_SetUnits(&rec, row.text1);
    }
  }
}
