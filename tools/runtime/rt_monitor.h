// What vtx-runtime shows of the database: the scanner's fields of the device
// record, each table's values and status bits, the system-error entries and
// the statistics channels. Each look compares with the last one and tells
// what changed, as lines; the live view draws the latest state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "database/time_util.h"
#include "runtime/rt_site.h"

struct RtChannelState {
  std::string tag;
  std::string units;
  std::string high_text;  // digital state texts
  std::string low_text;
  uint8_t type = 0;
  uint32_t status = 0;
  float value = 0.0f;
};

struct RtTableState {
  std::string code;
  int kind = -1;  // 0 to 5 as in the site, 6 for SYSER
  bool present = false;
  uint16_t error_code = 0;
  int32_t duration_ms = 0;
  Timestamp config_time{};
  std::vector<RtChannelState> channels;
};

struct RtDeviceState {
  bool present = false;
  uint8_t running = 0;
  uint8_t ready = 0;
  uint8_t busy = 0;
  uint32_t pid = 0;
  int32_t scan_duration_ms = 0;
  int32_t scan_rate_ms = 0;
  Timestamp next_scan{};
};

class RtMonitor {
 public:
  explicit RtMonitor(const RtSite& site);

  // Looks at the database; appends a line for every change since the last
  // look (the first look reports what is there).
  void Poll(std::vector<std::string>* lines);

  const RtDeviceState& device() const { return device_; }
  // The Tag of a channel (1-based) of a table of the site, or "".
  std::string TagOf(const std::string& code, int channel) const;

  // Keeps a line for the live view's list of recent events.
  void Remember(const std::string& line);
  // The last n lines kept.
  std::vector<std::string> Recent(size_t n) const {
    return {recent_.end() - static_cast<long>(std::min(n, recent_.size())), recent_.end()};
  }
  // The live view: `cols` wide, at most `rows` lines.
  std::vector<std::string> Render(int cols, int rows, const std::string& header) const;

 private:
  void poll_device(std::vector<std::string>* lines);
  void poll_table(RtTableState& t, std::vector<std::string>* lines);
  void poll_errors(std::vector<std::string>* lines);
  std::string channel_text(const RtTableState& t, size_t i) const;
  std::string stats_text(const RtTableState& t) const;

  RtSite site_;
  RtDeviceState device_;
  bool first_ = true;
  std::vector<RtTableState> tables_;
  std::vector<std::pair<std::string, std::string>> errors_;  // entry name, message
  int64_t last_stats_line_ms_ = -1;
  std::deque<std::string> recent_;
};

// Milliseconds of a steady clock.
int64_t rt_NowMs();
// The wall clock as HH:MM:SS.mmm, the prefix of every logged line.
std::string rt_ClockText();
