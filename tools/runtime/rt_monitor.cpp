#include "runtime/rt_monitor.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/tag_pieces.h"
#include "runtime/rt_events.h"

namespace {

constexpr int kSyserKind = 6;
constexpr int kStatsKind = 5;
// The statistics change at every scan; the log shows them at most this often.
constexpr int64_t kStatsLogIntervalMs = 5000;
constexpr size_t kRecentLines = 200;

const char* kStatsRows[] = {"ST", "RS", "RB", "RP", "RT", "RE", "RC", "TB", "TP", "TE"};

std::string fixed_text(const char* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != '\0') ++n;
  std::string s(p, n);
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return s;
}

std::string kind_title(int kind) {
  switch (kind) {
    case 0: return "analogue inputs";
    case 1: return "digital inputs";
    case 2: return "analogue outputs";
    case 3: return "digital outputs";
    case 4: return "counter inputs";
    case 5: return "communication statistics";
    default: return "system errors";
  }
}

}  // namespace

int64_t rt_NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string rt_ClockText() {
  Timestamp now{};
  time_Now(&now);
  return rt_FormatStamp(now);
}

RtMonitor::RtMonitor(const RtSite& site) : site_(site) {
  for (const RtSiteTable& t : site.tables) {
    RtTableState s;
    s.code = t.code;
    s.kind = t.kind;
    tables_.push_back(s);
  }
  if (!site.syser_code.empty()) {
    RtTableState s;
    s.code = site.syser_code;
    s.kind = kSyserKind;
    tables_.push_back(s);
  }
}

std::string RtMonitor::TagOf(const std::string& code, int channel) const {
  for (const RtTableState& t : tables_)
    if (strncasecmp(t.code.c_str(), code.c_str(), 2) == 0 && channel >= 1 &&
        static_cast<size_t>(channel) <= t.channels.size())
      return t.channels[static_cast<size_t>(channel - 1)].tag;
  return "";
}

void RtMonitor::Poll(std::vector<std::string>* lines) {
  poll_device(lines);
  for (RtTableState& t : tables_) poll_table(t, lines);
  poll_errors(lines);
  first_ = false;
}

void RtMonitor::poll_device(std::vector<std::string>* lines) {
  if (db_OpenDevices() != 0) return;
  DeviceRecord* rec = db_FindDevice(site_.driver.c_str(), site_.number);
  if (rec == nullptr) return;
  void* seg = shm_FindView(kDbDeviceSegment);
  RtDeviceState d;
  d.present = true;
  if (seg == nullptr || shm_Lock(seg) != 0) return;
  d.running = rec->running;
  d.ready = rec->ready;
  d.busy = rec->busy;
  d.pid = rec->scanner_pid;
  d.scan_duration_ms = rec->scan_duration_ms;
  std::memcpy(&d.scan_rate_ms, rec->config_area, sizeof d.scan_rate_ms);
  d.next_scan = rec->next_scan;
  shm_Unlock(seg);

  const RtDeviceState old = device_;
  device_ = d;
  if (d.pid != old.pid && d.pid != 0)
    lines->push_back("scanner: process " + std::to_string(d.pid) + " in the device record");
  if (d.running != old.running && (d.running != 0 || old.present))
    lines->push_back(d.running ? "scanner: running" : "scanner: not running");
  if (d.ready != old.ready && (d.ready != 0 || old.present))
    lines->push_back(d.ready ? "scanner: ready" : "scanner: not ready");
  if (d.busy != old.busy)
    lines->push_back(d.busy ? "scanner: busy"
                            : "scanner: idle, next scan " + rt_FormatStamp(d.next_scan));
  else if (!d.busy && std::memcmp(&d.next_scan, &old.next_scan, sizeof d.next_scan) != 0 &&
           d.next_scan.seconds != 0)
    lines->push_back("scanner: next scan " + rt_FormatStamp(d.next_scan));
  if (d.scan_rate_ms != old.scan_rate_ms && d.scan_rate_ms != 0)
    lines->push_back("device: scan rate " + std::to_string(d.scan_rate_ms) + " ms");
}

void RtMonitor::poll_table(RtTableState& t, std::vector<std::string>* lines) {
  void* data = db_GetDataSegment(t.code.c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0) return;
  void* conf = db_GetConfSegment(t.code.c_str());
  const int64_t conf_len = conf != nullptr ? shm_GetDataLength(conf) : -1;
  const uint32_t n = view.channel_count;
  const bool have_conf = conf_len >= 0 && static_cast<uint64_t>(conf_len) >= 216ull * n;

  RtTableState s;
  s.code = t.code;
  s.kind = t.kind;
  s.present = true;
  s.channels.resize(n);
  if (shm_Lock(data) != 0) return;
  s.error_code = view.table->error_code;
  s.duration_ms = view.table->duration_ms;
  std::memcpy(&s.config_time, &view.table->config_time, sizeof s.config_time);
  for (uint32_t i = 0; i < n; ++i) {
    std::memcpy(&s.channels[i].status, view.status + i, sizeof(uint32_t));
    std::memcpy(&s.channels[i].value, view.values + i, sizeof(float));
  }
  shm_Unlock(data);
  if (have_conf && shm_Lock(conf) == 0) {
    const uint8_t* recs = static_cast<const uint8_t*>(conf) + kDatabaseDataOffset;
    for (uint32_t i = 0; i < n; ++i) {
      ChannelConfig c;
      std::memcpy(c.bytes, recs + 216ull * i, sizeof c.bytes);
      RtChannelState& ch = s.channels[i];
      ch.type = c.digital.type;
      ch.tag = tag_GetTag(c.bytes);
      if (chan_ViewOfType(ch.type) == kChannelViewDigital) {
        ch.high_text = fixed_text(c.digital.high_state_text, 32);
        ch.low_text = fixed_text(c.digital.low_state_text, 32);
      } else {
        ch.units = tag_GetUnits(c.bytes);
      }
    }
    shm_Unlock(conf);
  }

  const RtTableState old = t;
  t = s;
  if (!old.present) {
    // The first look: every channel as it is.
    if (t.kind != kStatsKind)
      for (size_t i = 0; i < t.channels.size(); ++i) lines->push_back(channel_text(t, i));
    return;
  }
  if (s.error_code != old.error_code)
    lines->push_back(t.code + ": " +
                     (s.error_code == 0 ? std::string("scanned without error")
                                        : "error code " + std::to_string(s.error_code)));
  if (std::memcmp(&s.config_time, &old.config_time, sizeof s.config_time) != 0)
    lines->push_back(t.code + ": configuration of " + rt_FormatStamp(s.config_time) + " loaded");
  if (t.kind == kStatsKind) {
    bool changed = false;
    for (size_t i = 0; i < s.channels.size() && i < old.channels.size(); ++i)
      changed |= s.channels[i].value != old.channels[i].value ||
                 s.channels[i].status != old.channels[i].status;
    const int64_t now = rt_NowMs();
    if (changed && (last_stats_line_ms_ < 0 || now - last_stats_line_ms_ >= kStatsLogIntervalMs)) {
      last_stats_line_ms_ = now;
      lines->push_back(stats_text(t));
    }
    return;
  }
  for (size_t i = 0; i < s.channels.size(); ++i) {
    const bool changed = i >= old.channels.size() ||
                         s.channels[i].status != old.channels[i].status ||
                         std::memcmp(&s.channels[i].value, &old.channels[i].value, 4) != 0 ||
                         s.channels[i].tag != old.channels[i].tag;
    if (changed) lines->push_back(channel_text(t, i));
  }
}

std::string RtMonitor::channel_text(const RtTableState& t, size_t i) const {
  const RtChannelState& c = t.channels[i];
  std::string s = t.code + "." + std::to_string(i + 1);
  if (!c.tag.empty()) s += " " + c.tag;
  const bool digital = chan_ViewOfType(c.type) == kChannelViewDigital;
  if (digital) {
    const bool on = (c.status & kStatusState) != 0;
    const std::string& text = on ? c.high_text : c.low_text;
    s += on ? " on" : " off";
    if (!text.empty()) s += " (" + text + ")";
  } else {
    s += " " + rt_FormatValue(c.value);
    if (!c.units.empty()) s += " " + c.units;
  }
  const std::string words = rt_StatusWords(c.status);
  if (!words.empty()) s += " [" + words + "]";
  return s;
}

std::string RtMonitor::stats_text(const RtTableState& t) const {
  std::string s = t.code + " statistics:";
  for (size_t i = 0; i < t.channels.size() && i < 10; ++i) {
    const RtChannelState& c = t.channels[i];
    s += std::string(" ") + kStatsRows[i] + " ";
    if (i < 2)
      s += (c.status & kStatusState) ? "1" : "0";
    else
      s += std::to_string(static_cast<uint64_t>(c.value));
  }
  return s;
}

void RtMonitor::poll_errors(std::vector<std::string>* lines) {
  if (db_OpenErrors() != 0) return;
  DbErrorTable et{};
  if (db_GetErrorTable(&et) != 0) return;
  void* seg = shm_FindView(kDbErrorSegment);
  if (seg == nullptr || shm_Lock(seg) != 0) return;
  std::vector<std::pair<std::string, std::string>> now;
  const uint32_t count = std::min(et.count, et.capacity);
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = reinterpret_cast<const char*>(et.entries + kSysErrorEntrySize * i);
    std::string name = fixed_text(e + 1, 130);
    if (name.empty()) continue;
    now.emplace_back(std::move(name), fixed_text(e + 131, 255));
  }
  shm_Unlock(seg);
  for (const auto& [name, message] : now) {
    const auto old = std::find_if(errors_.begin(), errors_.end(),
                                  [&n = name](const auto& e) { return e.first == n; });
    if (old == errors_.end()) {
      lines->push_back("error: " + name + ": " + (message.empty() ? "none" : message));
    } else if (old->second != message) {
      lines->push_back("error: " + name + ": " + (message.empty() ? "cleared" : message));
    }
  }
  errors_ = std::move(now);
}

void RtMonitor::Remember(const std::string& line) {
  recent_.push_back(line);
  while (recent_.size() > kRecentLines) recent_.pop_front();
}

std::vector<std::string> RtMonitor::Render(int cols, int rows, const std::string& header) const {
  std::vector<std::string> out;
  out.push_back(header);
  const RtDeviceState& d = device_;
  std::string dev = "device " + site_.device + " (" + site_.print_name + ")";
  if (d.present) {
    dev += d.running ? "  running" : "  not running";
    dev += d.ready ? " ready" : "";
    dev += d.busy ? " busy" : "";
    if (d.pid != 0) dev += "  pid " + std::to_string(d.pid);
    dev += "  last scan " + std::to_string(d.scan_duration_ms) + " ms";
    dev += "  next " + rt_FormatStamp(d.next_scan);
  }
  out.push_back(dev);
  for (const auto& [name, message] : errors_)
    out.push_back("error " + name + ": " + (message.empty() ? "none" : message));
  for (const RtTableState& t : tables_) {
    if (!t.present) continue;
    std::string title = t.code + " " + kind_title(t.kind);
    if (t.error_code != 0) title += "  error code " + std::to_string(t.error_code);
    out.push_back(title);
    if (t.kind == kStatsKind) {
      out.push_back("  " + stats_text(t));
      continue;
    }
    for (size_t i = 0; i < t.channels.size(); ++i) out.push_back("  " + channel_text(t, i));
  }
  out.push_back("recent:");
  const size_t room =
      rows > static_cast<int>(out.size()) + 2 ? static_cast<size_t>(rows) - out.size() - 2 : 0;
  const size_t first = recent_.size() > room ? recent_.size() - room : 0;
  for (size_t i = first; i < recent_.size(); ++i) out.push_back("  " + recent_[i]);
  if (rows > 1 && out.size() > static_cast<size_t>(rows - 1))
    out.resize(static_cast<size_t>(rows - 1));
  for (std::string& line : out)
    if (cols > 0 && line.size() > static_cast<size_t>(cols)) line.resize(static_cast<size_t>(cols));
  return out;
}
