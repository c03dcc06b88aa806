/*
 * Watches the runtime's shared memory and turns what changed into notes and a text screen. Each
 * poll copies a segment under its lock, releases it, and compares the copy with the one kept from
 * the poll before; the differences go to the caller as notes. The caller hands notes back through
 * Remember, which fills the history and command feedback that Render draws beside the latest
 * channel state. Render also works out the page count, which TurnPage needs to know where the last
 * page is.
 */
#include "runtime/rt_monitor.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/shm_segment.h"
#include "database/tag_pieces.h"
#include "runtime/rt_events.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

// Not a kind the site's tables bring along: the constructor gives it to the system-error table.
constexpr int kSyserKind = 6;
constexpr int kStatsKind = 5;
// The statistics change at every scan; the log shows them at most this often.
constexpr int64_t kStatsLogIntervalMs = 5000;
constexpr size_t kRecentLines = 200;
constexpr size_t kFeedbackLines = 20;
constexpr size_t kStatsRows = 10;  // one group: status, reset and eight counters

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

// A line of at most `cols` columns: whole, or cut after its last word that
// fits, with " ..." in place of the rest.
std::string shorten(const std::string& line, size_t cols) {
  if (line.size() <= cols) return line;
  constexpr std::string_view kMore = " ...";
  if (cols <= kMore.size()) return line.substr(0, cols);
  // Searching from cols - 4 leaves room for the mark. With 20 columns a blank at index 16 is the
  // last that will do: 16 characters and " ..." make 20. Lengths are counted in bytes.
  size_t cut = line.rfind(' ', cols - kMore.size());
  // A word longer than the line itself is cut where the line ends.
  if (cut == std::string::npos || cut == 0) cut = cols - kMore.size();
  while (cut > 0 && line[cut - 1] == ' ') --cut;
  return line.substr(0, cut) + std::string(kMore);
}

// Words of `text` filled into at most `lines` lines of `cols` columns, the
// lines after the first indented; the last one shortened by words when the
// text does not fit.
std::vector<std::string> wrap(const std::string& text, size_t cols, size_t lines) {
  std::vector<std::string> out;
  std::string rest = text;
  while (!rest.empty() && out.size() < lines) {
    // The last permitted line takes all that is left, and shorten marks the cut. Text that fits
    // ends the loop here too.
    if (rest.size() <= cols || out.size() + 1 == lines) {
      out.push_back(shorten(rest, cols));
      break;
    }
    // A blank at index `cols` itself is allowed, since the line before it is then exactly `cols`
    // long.
    size_t cut = rest.rfind(' ', cols);
    // From the second line on, `rest` starts with a two-blank indent. Breaking inside it would put
    // out a blank line and make no progress, so a long word is cut at the width instead.
    if (cut == std::string::npos || cut <= 2) cut = cols;
    out.push_back(rest.substr(0, cut));
    rest = rest.substr(cut);
    while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    if (!rest.empty()) rest = "  " + rest;
  }
  return out;
}

}  // namespace

// The steady clock does not jump when the system time is set, so differences are reliable; a
// single value has no meaning as a time of day.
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

// The order built here is the order of polling, of the notes and of the tables on the screen, with
// the system-error table last.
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

// Compares the first two characters of the code without regard to case. A channel out of range, or
// of a table with no channels read yet, gives "".
std::string RtMonitor::TagOf(const std::string& code, int channel) const {
  for (const RtTableState& t : tables_)
    if (strncasecmp(t.code.c_str(), code.c_str(), 2) == 0 && channel >= 1 &&
        static_cast<size_t>(channel) <= t.channels.size())
      return t.channels[static_cast<size_t>(channel - 1)].tag;
  return "";
}

// The device comes first because it refreshes place_, which the texts for table error codes use.
void RtMonitor::Poll(std::vector<RtNote>* notes) {
  poll_device(notes);
  for (RtTableState& t : tables_) poll_table(t, notes);
  poll_errors(notes);
}

// When the database, the record or the lock can't be had, it returns without a note and device_
// keeps its last state.
void RtMonitor::poll_device(std::vector<RtNote>* notes) {
  if (db_OpenDevices() != 0) return;
  DeviceRecord* rec = db_FindDevice(site_.driver.c_str(), site_.number);
  if (rec == nullptr) return;
  void* seg = shm_FindView(kDbDeviceSegment);
  RtDeviceState d;
  d.present = true;
  uint8_t area[sizeof area_];
  // Under the lock only plain copies are made. Building texts and looking up the serial device
  // wait until it is released, so the scanner is not held up by them.
  if (seg == nullptr || shm_Lock(seg) != 0) return;
  d.running = rec->running;
  d.ready = rec->ready;
  d.busy = rec->busy;
  d.pid = rec->scanner_pid;
  d.scan_duration_ms = rec->scan_duration_ms;
  // The scan rate is the first field of the configuration area, so it is copied from the area's
  // start.
  std::memcpy(&d.scan_rate_ms, rec->config_area, sizeof d.scan_rate_ms);
  d.next_scan = rec->next_scan;
  std::memcpy(area, rec->config_area, sizeof area);
  shm_Unlock(seg);
  // The place is worked out again only when the area's bytes differ, which spares a serial device
  // lookup at every poll.
  if (std::memcmp(area, area_, sizeof area) != 0) {
    std::memcpy(area_, area, sizeof area);
    place_ = rt_PlaceOf(area_);
  }

  // The old state is kept for the comparisons below, and device_ is already the new one when the
  // notes are made.
  const RtDeviceState old = device_;
  device_ = d;
  const auto event = [notes](std::string text) {
    notes->push_back({RtNoteKind::kEvent, std::move(text)});
  };
  // Notes of this kind are dropped by Remember, so the regular busy and idle changes don't push
  // events out of the history.
  const auto state = [notes](std::string text) {
    notes->push_back({RtNoteKind::kDevice, std::move(text)});
  };
  if (d.pid != old.pid && d.pid != 0)
    event("scanner: process " + std::to_string(d.pid) + " in the device record");
  // On the first look a scanner that is not running gives no note; later, a stop does.
  if (d.running != old.running && (d.running != 0 || old.present))
    event(d.running ? "scanner: running" : "scanner: not running");
  if (d.ready != old.ready && (d.ready != 0 || old.present))
    event(d.ready ? "scanner: ready" : "scanner: not ready");
  // The next scan time is compared only while the busy state stays the same, so an idle note that
  // already carries the time is not followed by a second one.
  if (d.busy != old.busy)
    state(d.busy ? "scanner: busy" : "scanner: idle, next scan " + rt_FormatStamp(d.next_scan));
  else if (!d.busy && std::memcmp(&d.next_scan, &old.next_scan, sizeof d.next_scan) != 0 &&
           d.next_scan.seconds != 0)
    state("scanner: next scan " + rt_FormatStamp(d.next_scan));
  if (d.scan_rate_ms != old.scan_rate_ms && d.scan_rate_ms != 0)
    state("device: scan rate " + std::to_string(d.scan_rate_ms) + " ms");
}

// Builds a fresh state beside the old one and swaps it in only after the data was read; an early
// return leaves `t` unchanged and gives no note.
void RtMonitor::poll_table(RtTableState& t, std::vector<RtNote>* notes) {
  void* data = db_GetDataSegment(t.code.c_str());
  DbValueTableView view{};
  if (data == nullptr || db_CheckValueTable(data, &view) != 0) return;
  void* conf = db_GetConfSegment(t.code.c_str());
  const int64_t conf_len = conf != nullptr ? shm_GetDataLength(conf) : -1;
  const uint32_t n = view.channel_count;
  // The product is 64 bits wide, so a large channel count can't wrap and pass the test. If the
  // configuration is shorter than 216 bytes a channel, none of it is read and tags and texts stay
  // empty.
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
  // Released before the configuration is locked, so the two locks are not held together. Values
  // and configuration may therefore come from slightly different moments.
  shm_Unlock(data);
  if (have_conf && shm_Lock(conf) == 0) {
    const uint8_t* recs = static_cast<const uint8_t*>(conf) + kDatabaseDataOffset;
    for (uint32_t i = 0; i < n; ++i) {
      ChannelConfig c;
      std::memcpy(c.bytes, recs + 216ull * i, sizeof c.bytes);
      RtChannelState& ch = s.channels[i];
      ch.type = c.digital.type;
      ch.tag = tag_GetTag(c.bytes);
      // The type decides which layout the record's bytes have, and so where the texts, the
      // quantity and the output number are found.
      if (chan_ViewOfType(ch.type) == kChannelViewDigital) {
        ch.high_text = rt_FieldText(c.digital.high_state_text, 32);
        ch.low_text = rt_FieldText(c.digital.low_state_text, 32);
        ch.quantity = c.bytes[kChanDigitalHwOffset];
        // The byte is signed: 0xFF is read as -1, which matches no output from 1 to 4 in
        // VisibleChange.
        ch.output = static_cast<int8_t>(c.bytes[kChanDigitalHwOffset + 1]);
      } else {
        ch.units = tag_GetUnits(c.bytes);
        ch.quantity = c.bytes[kChanAnalogHwOffset];
        ch.output = static_cast<int8_t>(c.bytes[kChanAnalogHwOffset + 1]);
      }
    }
    shm_Unlock(conf);
  }

  // A full copy, since channel_text reads the new state from `t` while the comparisons still need
  // the old one.
  const RtTableState old = t;
  t = s;
  const auto channel = [notes](std::string text) {
    notes->push_back({RtNoteKind::kChannel, std::move(text)});
  };
  if (!old.present) {
    // The first look: every channel as it is.
    if (t.kind != kStatsKind)
      for (size_t i = 0; i < t.channels.size(); ++i) channel(channel_text(t, i));
    return;
  }
  // A code that returns to 0 is noted as well, and the channels' bad bits then tell a stop from a
  // good scan.
  if (s.error_code != old.error_code) {
    // A scanner that stops marks every channel bad with the code 0; a good
    // scan leaves its channels as it read them.
    const bool all_bad =
        !s.channels.empty() && std::all_of(s.channels.begin(), s.channels.end(), [](const auto& c) {
          return (c.status & kStatusBad) != 0;
        });
    channel(t.code + ": " +
            (s.error_code != 0 ? "error code " + rt_DeviceCodeText(s.error_code, place_)
             : all_bad         ? std::string("every channel marked bad as the scanner stops")
                               : std::string("scanned without error")));
  }
  // The system-error processor stamps its table whenever it shows another
  // message; that is no configuration a user loaded.
  if (std::memcmp(&s.config_time, &old.config_time, sizeof s.config_time) != 0 &&
      t.kind != kSyserKind)
    notes->push_back({RtNoteKind::kEvent,
                      t.code + ": configuration of " + rt_FormatStamp(s.config_time) + " loaded"});
  if (t.kind == kStatsKind) {
    bool changed = false;
    for (size_t i = 0; i < s.channels.size() && i < old.channels.size(); ++i)
      changed |= s.channels[i].value != old.channels[i].value ||
                 s.channels[i].status != old.channels[i].status;
    const int64_t now = rt_NowMs();
    // A negative time means that no line was written yet. The time is shared by all statistics
    // tables. A change within the interval is not queued; the next line shows the counters as they
    // are by then.
    if (changed && (last_stats_line_ms_ < 0 || now - last_stats_line_ms_ >= kStatsLogIntervalMs)) {
      last_stats_line_ms_ = now;
      std::string line = t.code + " statistics: ";
      const std::vector<std::string> parts = stats_parts(t);
      for (size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? "" : "; ") + parts[i];
      channel(line);
    }
    return;
  }
  for (size_t i = 0; i < s.channels.size(); ++i) {
    // Values are compared by their bytes: a NaN differs from itself under !=, and would give a
    // note at every poll.
    const bool changed = i >= old.channels.size() ||
                         s.channels[i].status != old.channels[i].status ||
                         std::memcmp(&s.channels[i].value, &old.channels[i].value, 4) != 0 ||
                         s.channels[i].tag != old.channels[i].tag ||
                         s.channels[i].high_text != old.channels[i].high_text;
    if (changed) channel(channel_text(t, i));
  }
}

// Gives a line such as "AI.1 OUT1_V 12.000 V [alarm high]", or "DI.1 OUT1_ON on (text)" for a
// digital channel. `i` counts from 0, the number shown from 1.
std::string RtMonitor::channel_text(const RtTableState& t, size_t i) const {
  const RtChannelState& c = t.channels[i];
  std::string s = t.code + "." + std::to_string(i + 1);
  if (!c.tag.empty()) s += " " + c.tag;
  const bool digital = chan_ViewOfType(c.type) == kChannelViewDigital;
  if (digital) {
    // A digital channel's state is a status bit; its float value is not shown.
    const bool on = (c.status & kStatusState) != 0;
    std::string text = on ? c.high_text : c.low_text;
    // The system-error channel's state text is the message itself.
    if (t.kind == kSyserKind) text = rt_ExplainMessage(text, place_);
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

// The result has at least one element in every case, and channel_pages relies on that when it
// takes parts[0] for the heading.
std::vector<std::string> RtMonitor::stats_parts(const RtTableState& t) const {
  if (t.channels.size() < kStatsRows) return {"no statistics: fewer than 10 channels"};
  // Rows count from 0: 0 is the status, 1 the reset and 2 to 9 the counters. They are stored as
  // floats, and the cast drops the decimals.
  const auto count = [&t](size_t row) {
    return std::to_string(static_cast<uint64_t>(t.channels[row].value));
  };
  const RtChannelState& st = t.channels[0];
  const bool active = (st.status & kStatusState) != 0;
  std::string status = active ? st.high_text : st.low_text;
  if (status.empty()) status = active ? "active" : "inactive";
  status = "status " + status;
  if (t.channels[1].status & kStatusState) status += ", reset requested";
  return {status,
          "received " + count(2) + " bytes in " + count(3) + " packets, " + count(4) +
              " time-outs, " + count(5) + " errors, " + count(6) + " CRC errors",
          "sent " + count(7) + " bytes in " + count(8) + " packets, " + count(9) + " errors"};
}

// On failure `out` is empty and the result -1, so a caller must check the result to tell this from
// a list without entries.
int rt_ReadSystemErrors(std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  if (db_OpenErrors() != 0) return -1;
  DbErrorTable et{};
  if (db_GetErrorTable(&et) != 0) return -1;
  void* seg = shm_FindView(kDbErrorSegment);
  if (seg == nullptr || shm_Lock(seg) != 0) return -1;
  // The count comes from shared memory; the capacity bounds it so that the loop stays within the
  // table.
  const uint32_t count = std::min(et.count, et.capacity);
  for (uint32_t i = 0; i < count; ++i) {
    const char* e = reinterpret_cast<const char*>(et.entries + kSysErrorEntrySize * i);
    // The name takes 130 bytes from offset 1, and the message 255 bytes from offset 131, right
    // behind it.
    std::string name = rt_FieldText(e + 1, 130);
    if (name.empty()) continue;
    out->emplace_back(std::move(name), rt_FieldText(e + 131, 255));
  }
  shm_Unlock(seg);
  return 0;
}

void RtMonitor::poll_errors(std::vector<RtNote>* notes) {
  std::vector<std::pair<std::string, std::string>> now;
  // errors_ is kept when the read fails. An emptied list would make every standing message look
  // new at the next poll.
  if (rt_ReadSystemErrors(&now) != 0) return;
  for (const auto& [name, message] : now) {
    // Entries are matched by name, so one that moved within the table is still recognized. An
    // entry that is gone gives no note.
    const auto old = std::find_if(errors_.begin(), errors_.end(),
                                  [&n = name](const auto& e) { return e.first == n; });
    // A new entry without a message is the scanner registering: nothing
    // is wrong yet.
    const bool show = old == errors_.end() ? !message.empty() : old->second != message;
    if (show)
      notes->push_back(
          {RtNoteKind::kEvent,
           "error: " + name + ": " +
               (message.empty() ? "cleared" : rt_ExplainMessage(message, PlaceFor(name)))});
  }
  errors_ = std::move(now);
}

void RtMonitor::Remember(const RtNote& note, const std::string& clock) {
  if (note.kind == RtNoteKind::kChannel || note.kind == RtNoteKind::kDevice) return;
  // Feedback beyond the limit is left out of the command's pane but still enters the history.
  if (note.kind == RtNoteKind::kFeedback && feedback_.size() < kFeedbackLines)
    feedback_.push_back(note.text);
  history_.push_back({note.kind, clock + " " + note.text});
  while (history_.size() > kRecentLines) history_.pop_front();
}

// Has to run before the command's own feedback is remembered, as it empties the list those lines
// go to.
void RtMonitor::BeginFeedback(const std::string& command) {
  command_ = command;
  feedback_.clear();
  history_.push_back({RtNoteKind::kFeedback, "> " + command});
  while (history_.size() > kRecentLines) history_.pop_front();
}

std::vector<std::string> RtMonitor::Recent(size_t n) const {
  std::vector<std::string> out;
  // Returns the newest n lines, oldest first, or all of them when there are fewer.
  const size_t first = history_.size() > n ? history_.size() - n : 0;
  for (size_t i = first; i < history_.size(); ++i) out.push_back(history_[i].text);
  return out;
}

// Only a step past the end wraps, and only with `cycle`: on the last of three pages, +1 goes to
// the first page, or stays put without it. A step back stops at the first page.
void RtMonitor::TurnPage(int delta, bool cycle) {
  const int last = std::max(pages_ - 1, 0);
  if (cycle && page_ + delta > last)
    page_ = 0;
  else
    page_ = std::clamp(page_ + delta, 0, last);
}

std::vector<std::vector<std::string>> RtMonitor::channel_pages(size_t rows) const {
  std::vector<std::vector<std::string>> pages;
  if (rows == 0) return pages;
  std::vector<std::string> page;
  // A table's heading, its lines, and the heading again atop each page
  // that goes on with the table.
  const auto add = [&](const std::string& heading, const std::vector<std::string>& lines) {
    // Starts a new page when only one row is left, so that no heading stands alone at the foot of
    // a page.
    if (rows > 1 && page.size() + 1 >= rows) {
      pages.push_back(std::move(page));
      page.clear();
    }
    page.push_back(heading);
    for (const std::string& line : lines) {
      // With 4 rows and a table of 5 lines, the first page holds the heading and 3 lines, the
      // second the repeated heading and 2. A page of one row has no space for a repeated heading
      // and goes without.
      if (page.size() == rows) {
        pages.push_back(std::move(page));
        page.clear();
        if (rows > 1) page.push_back(heading + " (continued)");
      }
      page.push_back(line);
    }
  };
  for (const RtTableState& t : tables_) {
    if (!t.present) continue;
    std::string title = t.code + " " + kind_title(t.kind);
    if (t.error_code != 0) title += "  error code " + rt_DeviceCodeText(t.error_code, place_);
    std::vector<std::string> lines;
    if (t.kind == kStatsKind) {
      const std::vector<std::string> parts = stats_parts(t);
      title += ": " + parts[0];
      for (size_t i = 1; i < parts.size(); ++i) lines.push_back("  " + parts[i]);
    } else {
      for (size_t i = 0; i < t.channels.size(); ++i) lines.push_back("  " + channel_text(t, i));
    }
    add(title, lines);
  }
  if (!page.empty()) pages.push_back(std::move(page));
  return pages;
}

// Looks for the lowest output from 1 to 4 that has all three settings, and takes the first
// matching channel for each; "" if no output does. With the limit on AO channel 2, the voltage on
// AO channel 1 and the switch on DO channel 1, the brief form is "set AO 2 0.5, set AO 1 12 and
// set DO 1 on".
std::string RtMonitor::VisibleChange(bool brief) const {
  // An output's current limit, voltage and switch, by their quantities:
  // with the limit at 0 A the output stays at 0 V whatever is set.
  struct Found {
    const RtTableState* table = nullptr;
    size_t channel = 0;
  };
  for (int output = 1; output <= 4; ++output) {
    Found current, voltage, sw;
    for (const RtTableState& t : tables_) {
      if (t.kind != 2 && t.kind != 3) continue;
      for (size_t i = 0; i < t.channels.size(); ++i) {
        const RtChannelState& c = t.channels[i];
        if (c.output != output) continue;
        if (t.kind == 2 && c.type == kChanTypeAO && c.quantity == kHwCurrent && !current.table)
          current = {&t, i};
        if (t.kind == 2 && c.type == kChanTypeAO && c.quantity == kHwVoltage && !voltage.table)
          voltage = {&t, i};
        if (t.kind == 3 && c.type == kChanTypeDO && c.quantity == kHwOutputStatus && !sw.table)
          sw = {&t, i};
      }
    }
    if (!current.table || !voltage.table || !sw.table) continue;
    const auto set = [](const Found& f, const char* value) {
      return "set " + f.table->code + " " + std::to_string(f.channel + 1) + " " + value;
    };
    const auto named = [](const Found& f) {
      const std::string& tag = f.table->channels[f.channel].tag;
      return tag.empty() ? std::string() : tag + ", ";
    };
    const std::string n = std::to_string(output);
    if (brief) return set(current, "0.5") + ", " + set(voltage, "12") + " and " + set(sw, "on");
    return set(current, "0.5") + " (" + named(current) + "output " + n + "'s current limit), " +
           set(voltage, "12") + " (" + named(voltage) + "its voltage) and " + set(sw, "on") +
           " (" + named(sw) + "its switch) make output " + n +
           " read 12 V; the current limit first, for at 0 A the output stays at 0 V";
  }
  return "";
}

std::vector<std::string> RtMonitor::Render(int cols, int rows, const std::string& header,
                                           const Timestamp& now) const {
  const size_t width = cols > 0 ? static_cast<size_t>(cols) : 80;
  // One row is kept free for the command line.
  const size_t room = rows > 1 ? static_cast<size_t>(rows - 1) : 1;

  std::vector<std::string> top;
  top.push_back(header);
  const RtDeviceState& d = device_;
  std::string dev = site_.device + " (" + site_.print_name + ")";
  if (d.present && d.pid != 0) {
    dev += d.running ? "  running" : "  not running";
    dev += d.ready ? " ready" : "";
    dev += d.busy ? " busy" : "";
    dev += "  pid " + std::to_string(d.pid);
    dev += "  last scan took " + std::to_string(d.scan_duration_ms) + " ms";
    // A time that has already passed is not shown as the next scan.
    if (d.next_scan.seconds != 0 && time_Compare(&d.next_scan, &now) > 0)
      dev += "  next scan " + rt_FormatStamp(d.next_scan);
  } else {
    dev += "  waiting for the scanner";
  }
  top.push_back(dev);
  std::vector<std::string> errors;
  for (const auto& [name, message] : errors_)
    if (!message.empty())
      errors.push_back("error " + name + ": " + rt_ExplainMessage(message, PlaceFor(name)));
  const size_t error_room = room >= 16 ? 2 : room >= 10 ? 1 : 0;
  // With three messages and two rows, the first is shown in full and the second row becomes
  // "errors: 3 entries show a message".
  if (errors.size() > error_room && error_room > 0) {
    const size_t shown = errors.size();
    errors.resize(error_room);
    errors.back() = "errors: " + std::to_string(shown) + " entries show a message";
  } else if (errors.size() > error_room) {
    errors.clear();
  }
  top.insert(top.end(), errors.begin(), errors.end());

  // The panes at the bottom, smaller on a small terminal: the page line,
  // the latest events, alarms and the command's feedback.
  const size_t event_rows = room >= 20 ? 3 : room >= 14 ? 1 : 0;
  const size_t alarm_rows = room >= 12 ? 2 : room >= 2 ? 1 : 0;
  size_t feedback_rows = room >= 16 ? 2 : 1;
  std::vector<std::string> bottom;
  std::vector<std::string> events, alarms;
  // Walks from the newest note back, so each pane gets its latest lines; the reversal below puts
  // them in order of time again.
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->kind == RtNoteKind::kEvent && events.size() < event_rows) events.push_back(it->text);
    if (it->kind == RtNoteKind::kAlarm && alarms.size() < alarm_rows) alarms.push_back(it->text);
  }
  std::reverse(events.begin(), events.end());
  std::reverse(alarms.begin(), alarms.end());
  if (alarm_rows > 0 && alarms.empty()) alarms.push_back("alarms: none received");
  // Blank lines fill both panes to their full height, which the row count for the channel pane
  // assumes.
  alarms.resize(std::max(alarms.size(), alarm_rows));
  events.resize(event_rows);

  std::vector<std::string> feedback;
  {
    std::string text;
    if (command_.empty()) {
      const std::string change = VisibleChange(true);
      text = change.empty() ? "type a command and Enter; 'help' lists them"
                            : "type a command and Enter, such as " + change + "; 'help' lists them";
    } else {
      text = "> " + command_;
      for (size_t i = 0; i < feedback_.size(); ++i) {
        const size_t start = feedback_[i].find_first_not_of(' ');
        // Joins the lines as "> command: first; second" without their indents, and leaves blank
        // ones out.
        if (start != std::string::npos) text += (i == 0 ? ": " : "; ") + feedback_[i].substr(start);
      }
    }
    // Right above the command line, however many lines it takes, up to a
    // third of the screen (the help takes a few).
    const size_t most = std::max(feedback_rows, room / 3);
    feedback = wrap(text, width, most);
    feedback_rows = std::max(feedback_rows, feedback.size());
    // Padding goes in front, so that short feedback sits directly above the command line. The max
    // before it keeps the difference from going below zero.
    feedback.insert(feedback.begin(), feedback_rows - feedback.size(), "");
  }

  // The 1 is the dividing rule. On 24 rows `room` is 23; without errors and with short feedback, 2
  // + 1 + 3 + 2 + 2 = 10 rows are fixed and 13 remain for channels.
  const size_t fixed = top.size() + 1 + event_rows + alarm_rows + feedback_rows;
  const size_t pane = room > fixed ? room - fixed : 0;
  const std::vector<std::vector<std::string>> pages = channel_pages(pane);
  pages_ = std::max<int>(1, static_cast<int>(pages.size()));
  // The page count can shrink when the terminal or a table changes, so the page is brought back
  // into range before it is used as an index.
  page_ = std::clamp(page_, 0, pages_ - 1);
  std::string rule = "-- ";
  if (pages_ > 1)
    rule += "channels page " + std::to_string(page_ + 1) + " of " + std::to_string(pages_) +
            " (PgUp, PgDn, Tab) -- ";
  rule += "events, alarms, commands ";
  rule.resize(std::max(rule.size(), width), '-');
  bottom.push_back(rule);
  bottom.insert(bottom.end(), events.begin(), events.end());
  bottom.insert(bottom.end(), alarms.begin(), alarms.end());
  bottom.insert(bottom.end(), feedback.begin(), feedback.end());

  std::vector<std::string> out = top;
  const std::vector<std::string> none;
  const std::vector<std::string>& shown =
      pages.empty() ? none : pages[static_cast<size_t>(page_)];
  // The pane is filled with blank lines to its height, which holds the rule and the panes below in
  // place on a short page.
  for (size_t i = 0; i < pane; ++i) out.push_back(i < shown.size() ? shown[i] : "");
  out.insert(out.end(), bottom.begin(), bottom.end());
  // On a terminal too small for everything, lines go from the top, so the command's feedback stays
  // visible the longest.
  if (out.size() > room) out.erase(out.begin(), out.begin() + static_cast<long>(out.size() - room));
  for (std::string& line : out) line = shorten(line, width);
  return out;
}
