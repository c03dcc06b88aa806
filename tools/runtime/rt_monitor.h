// What vtx-runtime shows of the database: the scanner's fields of the device
// record, each table's values and status bits, the system-error entries and
// the statistics channels. Each look compares with the last one and tells
// what changed, as notes; the live view draws the latest state.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "database/db_directory.h"
#include "database/time_util.h"
#include "runtime/rt_events.h"
#include "runtime/rt_site.h"

struct RtChannelState {
  std::string tag;
  std::string units;
  std::string high_text;  // digital state texts
  std::string low_text;
  uint8_t type = 0;
  uint8_t quantity = 0;  // the channel's hardware bytes: what it is of
  int8_t output = 0;     // which output of the instrument (0 none)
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

// What a line of vtx-runtime is about. The log shows every kind; the live
// view shows channels and the device in its panes, and keeps the rest.
enum class RtNoteKind {
  kChannel,   // a channel's value or status, a table's error code, statistics
  kDevice,    // the scanner's fields of the device record: busy, next scan
  kEvent,     // system errors, configurations, the scanner's start and end
  kAlarm,     // an alarm or event record received
  kFeedback,  // a command and what it answered
};

struct RtNote {
  RtNoteKind kind;
  std::string text;
};

class RtMonitor {
 public:
  explicit RtMonitor(const RtSite& site);

  // Looks at the database; appends a note for every change since the last
  // look (the first look reports what is there).
  void Poll(std::vector<RtNote>* notes);

  const RtDeviceState& device() const { return device_; }
  // The Tag of a channel (1-based) of a table of the site, or "".
  std::string TagOf(const std::string& code, int channel) const;

  // Keeps a note, stamped `clock`, for the live view. Channel and device
  // notes are not kept: the view shows their state.
  void Remember(const RtNote& note, const std::string& clock);
  // The commands that make a visible change on the site's instrument (an
  // output's current limit, voltage and switch, found by their
  // quantities), with what each sets, or `brief`ly the commands alone; ""
  // when the site has none.
  std::string VisibleChange(bool brief = false) const;
  // A command was entered: the feedback shown is its own from now on.
  void BeginFeedback(const std::string& command);
  // The last n notes kept, each with its clock, oldest first.
  std::vector<std::string> Recent(size_t n) const;

  // Pages of the channel list: +1 the next one, -1 the one before; with
  // `cycle`, past the last page comes the first.
  void TurnPage(int delta, bool cycle = false);
  // The live view: `cols` wide and at most `rows` - 1 lines, leaving the
  // last row to the command line. From the top: the header, the device,
  // the system errors, one page of the channel list, then always the
  // latest events, alarms and command feedback. `now` hides a next scan
  // time that has passed: the scanner publishes it at a reconfigure, not
  // at every scan.
  std::vector<std::string> Render(int cols, int rows, const std::string& header,
                                  const Timestamp& now) const;

 private:
  void poll_device(std::vector<RtNote>* notes);
  void poll_table(RtTableState& t, std::vector<RtNote>* notes);
  void poll_errors(std::vector<RtNote>* notes);
  std::string channel_text(const RtTableState& t, size_t i) const;
  std::vector<std::string> stats_parts(const RtTableState& t) const;
  // The channel list cut into pages of `rows` lines, each page beginning
  // with the heading of the table it shows.
  std::vector<std::vector<std::string>> channel_pages(size_t rows) const;
  // The device's instrument for the system-error entry `name`: the
  // device's own entry is about its link.
  RtInstrumentPlace PlaceFor(const std::string& name) const {
    return name == site_.print_name ? place_ : RtInstrumentPlace{};
  }

  RtSite site_;
  RtDeviceState device_;
  uint8_t area_[kDeviceConfigAreaSize] = {};  // the device's configuration area, as last read
  RtInstrumentPlace place_;  // where its instrument is, from the area
  std::vector<RtTableState> tables_;
  std::vector<std::pair<std::string, std::string>> errors_;  // entry name, message
  int64_t last_stats_line_ms_ = -1;
  std::deque<RtNote> history_;  // texts with their clock
  std::string command_;
  std::vector<std::string> feedback_;
  mutable int page_ = 0;
  mutable int pages_ = 1;  // as the last view had them
};

// The entries of the system-error table that have a name: each entry's
// name (a device's print name) and the message it shows ("" for none). 0, or
// -1 when the table is not there.
int rt_ReadSystemErrors(std::vector<std::pair<std::string, std::string>>* out);

// Milliseconds of a steady clock.
int64_t rt_NowMs();
// The wall clock as HH:MM:SS.mmm, the prefix of every logged line.
std::string rt_ClockText();
