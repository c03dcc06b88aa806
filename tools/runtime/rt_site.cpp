#include "runtime/rt_site.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/cfg_fileio.h"
#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/tag_pieces.h"
#include "runtime/rt_events.h"

namespace {

constexpr const char* kKindNames[] = {"ai", "di", "ao", "do", "ci", "dc"};
constexpr int kStatsKind = 5;
constexpr int kMaxChannels = 10000;  // the scanner's bound for one kind
// The runtime's device list (DEVCAP.TXT) holds device numbers 1 to 99.
constexpr long kMaxDeviceNumber = 99;
constexpr size_t kChannelFileHead = 8;

// A run of blanks counts as one separator, and a line of blanks alone gives an empty vector.
std::vector<std::string> words_of(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    size_t j = i;
    while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
    if (j > i) words.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

// The whole text must be the number: for "12x" from_chars stops at the x, and the end check
// refuses it. Leading blanks and a plus sign are refused too. *out is written only on success.
bool parse_number(const std::string& text, long min, long max, long* out) {
  long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < min || v > max) return false;
  *out = v;
  return true;
}

// As '/' is not an accepted character and "." and ".." are refused, an accepted name is a single
// path component.
bool is_name(const std::string& s, size_t max, bool allow_dot) {
  if (s.empty() || s.size() > max || s == "." || s == "..") return false;
  return std::all_of(s.begin(), s.end(), [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
           (allow_dot && c == '.');
  });
}

// A table code as the runtime's records hold it: two letters (a channel
// range's prefix in the capture files and the device list).
bool is_table_code(const std::string& s) {
  return s.size() == 2 && std::isalpha(static_cast<unsigned char>(s[0])) &&
         std::isalpha(static_cast<unsigned char>(s[1]));
}

// What keeps a print name from being a field of the runtime's lists, which
// separate fields with ',' and records with ';': "" when nothing does.
std::string print_name_fault(const std::string& name) {
  for (const char c : name) {
    if (c == ',' || c == ';')
      return std::string("a print name holds no '") + c +
             "': the runtime's lists separate their fields with ',' and their records with ';'";
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return "a print name holds no control character";
  }
  return "";
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int kind_of(const std::string& name) {
  for (int k = 0; k < 6; ++k)
    if (name == kKindNames[k]) return k;
  return -1;
}

// The records of a channel file, up to max. The file is an 8-byte head and
// whole records; any other length is refused, never cut to fit.
int read_channel_file(const std::string& path, int max, std::vector<std::array<uint8_t, 216>>* out,
                      Timestamp* stamp, std::string* error) {
  CfgFile file;
  if (file.Open(path) != 0) {
    *error = "cannot open " + path + ": error " + rt_CodeText(errno);
    return -1;
  }
  std::error_code ec;
  const uintmax_t length = std::filesystem::file_size(path, ec);
  if (ec) {
    *error = "cannot read the length of " + path + ": " + ec.message();
    return -1;
  }
  // 440 bytes are the head and two records (8 + 2 * 216); 441 are refused. A file of 0 bytes or of
  // the head alone passes and yields no records.
  if (length != 0 && (length < kChannelFileHead || (length - kChannelFileHead) % 216 != 0)) {
    *error = path + " is " + std::to_string(length) +
             " bytes long, not an 8-byte head and whole 216-byte channel records";
    return -1;
  }
  OsSystemTime st{};
  if (file.GetWriteTime(&st) != 0) {
    *error = "cannot read the time of " + path + ": error " + rt_CodeText(errno);
    return -1;
  }
  *stamp = Timestamp{};
  time_FromSystemTime(&st, stamp);
  out->clear();
  const uintmax_t records = length == 0 ? 0 : (length - kChannelFileHead) / 216;
  // Records beyond max are left unread without an error.
  const uintmax_t wanted = std::min<uintmax_t>(records, static_cast<uintmax_t>(max));
  for (uintmax_t i = 0; i < wanted; ++i) {
    std::array<uint8_t, 216> rec{};
    if (file.ReadExactAt(kChannelFileHead + 216ull * i, rec.data(), rec.size()) != 0) {
      *error = "cannot read " + path + ": error " + rt_CodeText(errno);
      return -1;
    }
    out->push_back(rec);
  }
  return 0;
}

// The SYSER channel of the device: a digital output named by the device's
// print name in its Description, alarmed while it shows an error.
std::array<uint8_t, 216> syser_channel(const RtSite& site) {
  ChannelConfig c{};
  c.digital.type = kChanTypeDO;
  const uint32_t flags =
      digital_flag::kEnable | digital_flag::kAlarmEnable | digital_flag::kAlarmState;
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  tag_SetTag(c.bytes, site.device.c_str());
  tag_SetDescription(c.bytes, site.print_name.c_str());
  // Copies the eight characters without a terminating NUL.
  std::memcpy(c.digital.low_state_text, "NO ERROR", 8);
  c.digital.alarm_priority = 1;
  std::array<uint8_t, 216> out{};
  std::memcpy(out.data(), c.bytes, out.size());
  return out;
}

}  // namespace

// An unknown kind gives an empty string, not null, so the result can be printed directly.
const char* rt_KindName(int kind) { return kind >= 0 && kind < 6 ? kKindNames[kind] : ""; }

int rt_ParseSite(std::string_view text, const std::string& base_dir, RtSite* out,
                 std::string* error) {
  RtSite site;
  site.root = base_dir;
  site.saved_values = base_dir + "/SAVED_VALUES";
  bool have_device = false;
  bool have_name = false;
  int line_no = 0;
  int device_line = 0;
  std::string where;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(line_no) + ": " + why;
    return -1;
  };
  while (!text.empty()) {
    ++line_no;
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (const size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::vector<std::string> w = words_of(line);
    if (w.empty()) continue;
    const std::string key = w[0];
    const size_t args = w.size() - 1;
    long v = 0;
    if (key == "root") {
      if (args != 1) return fail("root takes one path");
      site.root = w[1][0] == '/' ? w[1] : base_dir + "/" + w[1];
    } else if (key == "device") {
      if (args != 1 || !is_name(w[1], 11, true))
        return fail("device takes a directory name of 1 to 11 letters, digits, '_', '-', '.'");
      site.device = w[1];
      have_device = true;
      device_line = line_no;
    } else if (key == "driver") {
      if (args != 1 || !is_name(w[1], 8, false))
        return fail("driver takes a name of 1 to 8 letters, digits, '_', '-'");
      site.driver = w[1];
    } else if (key == "number") {
      if (args != 1 || !parse_number(w[1], 1, kMaxDeviceNumber, &v))
        return fail("number takes a device number from 1 to 99, as the runtime's device list "
                    "(DEVCAP.TXT) holds it");
      site.number = static_cast<uint16_t>(v);
    } else if (key == "name") {
      // The print name is the rest of the line, inner blanks kept.
      if (args < 1) return fail("name takes a text of 1 to 24 characters");
      const size_t start = line.find(w[1], line.find(w[0]) + w[0].size());
      std::string name(line.substr(start));
      while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
      if (name.size() > 24) return fail("name takes a text of 1 to 24 characters");
      if (const std::string why = print_name_fault(name); !why.empty()) return fail(why);
      // The runtime's records hold print names in upper case.
      site.print_name = upper(name);
      have_name = true;
    } else if (key == "table") {
      if (args < 2 || args > 3) return fail("table takes a kind, a code and a channel count");
      const int kind = kind_of(w[1]);
      if (kind < 0) return fail("unknown table kind '" + w[1] + "' (ai di ao do ci dc)");
      if (!is_table_code(w[2]))
        return fail("a table code is two letters, such as AI: the runtime's records hold no "
                    "other");
      int channels = -1;
      if (args == 3) {
        if (!parse_number(w[3], 1, kMaxChannels, &v))
          return fail("a channel count is 1 to " + std::to_string(kMaxChannels));
        channels = static_cast<int>(v);
      } else if (kind == kStatsKind) {
        return fail("the dc table needs its channel count");
      }
      for (const RtSiteTable& t : site.tables)
        if (t.kind == kind) return fail("a second " + w[1] + " table");
      site.tables.push_back({kind, upper(w[2]), channels});
    } else if (key == "syser") {
      if (args != 1 || !is_table_code(w[1]))
        return fail("syser takes a table code of two letters, such as SY");
      site.syser_code = upper(w[1]);
    } else if (key == "derived") {
      if (args != 1 || (w[1] != "on" && w[1] != "off")) return fail("derived takes on or off");
      site.derived = w[1] == "on";
    } else if (key == "errors") {
      if (args != 1 || !parse_number(w[1], 1, 1000, &v))
        return fail("errors takes a count from 1 to 1000");
      site.errors = static_cast<uint32_t>(v);
    } else if (key == "logger") {
      if (args != 4 || !is_name(w[1], 24, false) || !is_name(w[2], 8, false) ||
          w[2].find_first_of("_-") != std::string::npos || !parse_number(w[3], 1, 65535, &v) ||
          (w[4] != "on" && w[4] != "off"))
        return fail("logger takes a name, a type of 1 to 8 letters or digits, a number and on or off");
      for (const RtSiteLogger& l : site.loggers)
        if (l.name == w[1]) return fail("a second logger " + w[1]);
      site.loggers.push_back({w[1], w[2], static_cast<uint16_t>(v), w[4] == "on"});
    } else {
      return fail("unknown setting '" + key + "'");
    }
  }
  line_no = 0;
  if (!have_device) {
    *error = "the site names no device directory";
    return -1;
  }
  // The device list names a device's directory after its driver and number.
  const std::string directory = upper(site.driver) + "_" + std::to_string(site.number);
  if (site.device != directory) {
    *error = "line " + std::to_string(device_line) + ": the device's directory is " + directory +
             " (its driver's name, '_' and its number, in upper case), as the runtime's device "
             "list (DEVCAP.TXT) names it, not " + site.device;
    return -1;
  }
  if (!have_name) site.print_name = site.device;
  std::vector<std::string> codes;
  for (const RtSiteTable& t : site.tables) codes.push_back(t.code);
  if (!site.syser_code.empty()) codes.push_back(site.syser_code);
  std::sort(codes.begin(), codes.end());
  if (std::adjacent_find(codes.begin(), codes.end()) != codes.end()) {
    *error = "two tables share a code";
    return -1;
  }
  *out = std::move(site);
  return 0;
}

int rt_LoadSite(const std::string& path, RtSite* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return -1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const size_t slash = path.rfind('/');
  // "site.txt" gives ".", "/site.txt" gives "/", and "/a/b/site.txt" gives "/a/b".
  const std::string base = slash == std::string::npos ? "."
                           : slash == 0               ? "/"
                                                      : path.substr(0, slash);
  if (rt_ParseSite(text.str(), base, out, error) != 0) {
    *error = path + ": " + *error;
    return -1;
  }
  return 0;
}

int rt_DescribeSite(const RtSite& site, uint32_t own_pid, vtxrt::RuntimeDbDescription* out,
                    std::vector<RtConfigStamp>* stamps, std::string* error) {
  vtxrt::RuntimeDbDescription d;
  // Unlike *out, the stamps are filled in as the files are read, so after a failure they may cover
  // only some tables. Use them only when 0 is returned.
  stamps->clear();
  vtxrt::RtDevice dev;
  dev.driver = site.driver;
  dev.print_name = site.print_name;
  dev.number = site.number;
  dev.directory = site.device;

  // The configuration area as the configuration tool stored it.
  const std::string dir = site.DeviceDir();
  CfgFile config;
  if (config.Open(dir + "/config") != 0) {
    *error = "cannot open " + dir + "/config: error " + rt_CodeText(errno);
    return -1;
  }
  // Sized and zeroed first, so bytes the read does not fill are zero.
  dev.config_area.assign(kDeviceConfigAreaSize, 0);
  size_t got = 0;
  // The area is read from offset 1; the file's first byte is not part of it.
  if (config.ReadAt(1, dev.config_area.data(), dev.config_area.size(), &got) != 0) {
    *error = "cannot read " + dir + "/config: error " + rt_CodeText(errno);
    return -1;
  }

  for (const RtSiteTable& t : site.tables) {
    vtxrt::RtTable table;
    table.code = t.code;
    if (t.kind == kStatsKind) {
      // The statistics table has its own code field, takes its channel count from the site alone,
      // and gets neither records nor a stamp.
      dev.sixth_code = t.code;
      table.channels = static_cast<uint16_t>(t.channels);
    } else {
      dev.codes[static_cast<size_t>(t.kind)] = t.code;
      const std::string file = dir + "/" + kKindNames[t.kind];
      RtConfigStamp stamp{t.code, {}};
      // Without a count in the site, the scanner's bound is the limit.
      const int max = t.channels < 0 ? kMaxChannels : t.channels;
      if (read_channel_file(file, max, &table.configs, &stamp.stamp, error) != 0) return -1;
      if (t.channels < 0 && table.configs.empty()) {
        *error = file + " holds no channel";
        return -1;
      }
      // A stated count must be met: with 16 asked for, a file of 12 records fails, while one of 20
      // gives its first 16.
      if (t.channels > 0 && table.configs.size() < static_cast<size_t>(t.channels)) {
        *error = file + " holds " + std::to_string(table.configs.size()) +
                 " channels, the site asks for " + std::to_string(t.channels);
        return -1;
      }
      // At most kMaxChannels records were read, so the count fits 16 bits.
      table.channels = static_cast<uint16_t>(table.configs.size());
      // Match stamps to tables by code, not by position, as the dc table adds none.
      stamps->push_back(stamp);
    }
    d.tables.push_back(std::move(table));
  }
  d.devices.push_back(std::move(dev));

  // These entries carry this process's own pid, since it plays the processors itself.
  d.processors.push_back({"ALARM", "ALARM", "", 0, 1, 0, own_pid});
  if (!site.syser_code.empty()) {
    d.processors.push_back({"SYSER", "SYSTEM ERRORS", site.syser_code, 0, 1, 0, own_pid});
    // The SYSER table is made in memory with one channel. It has no file and so no stamp, and its
    // code is not entered in the device record.
    vtxrt::RtTable sy;
    sy.code = site.syser_code;
    sy.channels = 1;
    sy.configs.push_back(syser_channel(site));
    d.tables.push_back(std::move(sy));
  }
  if (site.derived) d.processors.push_back({"DERIVED", "DERIVED", "", 0, 1, 0, own_pid});
  for (const RtSiteLogger& l : site.loggers) d.loggers.push_back({l.name, l.active ? uint8_t{1} : uint8_t{0}, own_pid});
  d.errors = {site.errors, false};
  *out = std::move(d);
  return 0;
}
