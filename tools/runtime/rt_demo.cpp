#include "runtime/rt_demo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "config/channel_config.h"
#include "config/xml_file.h"
#include "database/process_util.h"
#include "database/tag_pieces.h"
#include "database/time_util.h"
#include "platform/os_process.h"
#include "platform/os_registry.h"
#include "runtime/rt_events.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

// One row of the tables below, shared by analogue and digital channels. low is null in analogue
// rows but must be set in digital ones, where make_record copies it.
struct DemoChannel {
  const char* tag;
  const char* description;
  uint8_t hw_type;
  int8_t output;
  const char* units_or_high;  // analogue units; digital high state text
  const char* low;            // digital low state text
  float high_alarm;           // analogue: 0 for none
};

constexpr DemoChannel kAI[] = {
    {"OUT1_V", "OUTPUT 1 VOLTAGE", kHwVoltage, 1, "V", nullptr, 10.0f},
    {"OUT1_I", "OUTPUT 1 CURRENT", kHwCurrent, 1, "A", nullptr, 0.0f},
    {"OUT2_V", "OUTPUT 2 VOLTAGE", kHwVoltage, 2, "V", nullptr, 0.0f},
    {"OUT1_OVP", "OUTPUT 1 PROTECTION LEVEL", kHwVoltageProtection, 1, "V", nullptr, 0.0f},
};
constexpr DemoChannel kDI[] = {
    {"OUT1_ON", "OUTPUT 1 STATE", kHwOutputStatus, 1, "ON", "OFF", 0.0f},
    {"OUT1_FUSE", "OUTPUT 1 FUSE", kHwFuseActivation, 1, "ARMED", "OFF", 0.0f},
    {"OUT1_TRIP", "OUTPUT 1 FUSE TRIP", kHwFuseTripStatus, 1, "TRIPPED", "OK", 0.0f},
};
constexpr DemoChannel kAO[] = {
    {"OUT1_VSET", "OUTPUT 1 VOLTAGE SET", kHwVoltage, 1, "V", nullptr, 0.0f},
    {"OUT1_ISET", "OUTPUT 1 CURRENT LIMIT", kHwCurrent, 1, "A", nullptr, 0.0f},
    {"OUT2_VSET", "OUTPUT 2 VOLTAGE SET", kHwVoltage, 2, "V", nullptr, 0.0f},
};
constexpr DemoChannel kDO[] = {
    {"OUT1_SW", "OUTPUT 1 SWITCH", kHwOutputStatus, 1, "ON", "OFF", 0.0f},
    {"OUT2_SW", "OUTPUT 2 SWITCH", kHwOutputStatus, 2, "ON", "OFF", 0.0f},
};

// Zeroes the whole field first, so a short text is padded with zeros. A text of width bytes or
// more is cut and fills the field without a terminating zero.
void put_text(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

// Starts from a zeroed record, so what is not set here stays 0. The type decides whether the
// digital or the analogue fields are filled.
ChannelConfig make_record(const DemoChannel& d, uint8_t type) {
  ChannelConfig c{};
  c.digital.type = type;
  tag_SetTag(c.bytes, d.tag);
  tag_SetDescription(c.bytes, d.description);
  uint32_t flags = 0;
  if (chan_ViewOfType(type) == kChannelViewDigital) {
    flags = digital_flag::kEnable;
    put_text(c.digital.high_state_text, 32, d.units_or_high);
    put_text(c.digital.low_state_text, 32, d.low);
    c.bytes[kChanDigitalHwOffset] = d.hw_type;
    c.bytes[kChanDigitalHwOffset + 1] = static_cast<uint8_t>(d.output);
  } else {
    flags = analog_flag::kEnable;
    tag_SetUnits(c.bytes, d.units_or_high);
    c.analog.gain = 1.0f;
    c.analog.maximum_units = 32.0f;
    if (d.high_alarm != 0.0f) {
      flags |= analog_flag::kHighAlarmEnable | analog_flag::kHighAlarmDeadbandEnable;
      c.analog.high_alarm_limit = d.high_alarm;
      // The deadband field takes a level, not a width: a limit of 10 gives 10 - 0.5 = 9.5.
      c.analog.high_alarm_deadband = d.high_alarm - 0.5f;  // held down to 9.5 V
      c.analog.high_alarm_priority = 100;
      put_text(c.analog.high_alarm_text, 32, "VOLTAGE HIGH");
    }
    c.bytes[kChanAnalogHwOffset] = d.hw_type;
    c.bytes[kChanAnalogHwOffset + 1] = static_cast<uint8_t>(d.output);
  }
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  return c;
}

// As the configuration tool writes its files: made whole with the security
// attributes, nothing at the name followed.
bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                std::string* error) {
  if (xmlfile_Replace(path.string(),
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) ==
      0)
    return true;
  *error = "cannot write " + path.string() + ": error " + rt_CodeText(errno);
  return false;
}

template <size_t N>
bool write_channels(const std::filesystem::path& path, const DemoChannel (&chans)[N], uint8_t type,
                    std::string* error) {
  // The file starts with 8 bytes for the time of writing, followed by the records in table order.
  std::vector<uint8_t> bytes(8, 0);
  Timestamp now{};
  time_Now(&now);
  std::memcpy(bytes.data(), &now, sizeof now);
  for (const DemoChannel& d : chans) {
    const ChannelConfig c = make_record(d, type);
    bytes.insert(bytes.end(), c.bytes, c.bytes + sizeof c.bytes);
  }
  return write_file(path, bytes, error);
}

// An empty string is refused, so a caller can pass a short accepted text to std::stoi without it
// throwing.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four numbers from 0 to 255 without leading zeros, as the scanner's
// address conversion takes them.
bool dotted_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view part = s.substr(0, dot);
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

constexpr const char* kSerialCommKey = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr int kMaxComNumber = 99;  // "COM99" fills the five characters of ComPort

// Closes the key on every way out of a function; a key still null is left alone.
struct KeyHandle {
  HKEY key = nullptr;
  ~KeyHandle() {
    if (key != nullptr) os_RegCloseKey(key);
  }
};

// The SERIALCOMM values: device path and COM name.
int32_t serial_map(std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  KeyHandle k;
  int32_t rc = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_QUERY_VALUE, &k.key);
  // 2 and 3 are the Windows codes for file and path not found. Without the key no port is mapped,
  // so the empty list is a success.
  if (rc == 2 || rc == 3) return 0;
  if (rc != 0) return rc;
  for (uint32_t i = 0;; ++i) {
    char name[1024];
    uint8_t data[64];
    uint32_t name_len = sizeof name;
    uint32_t size = sizeof data;
    uint32_t type = REG_NONE;
    rc = os_RegEnumValue(k.key, i, name, &name_len, nullptr, &type, data, &size);
    // 259 means no more items, the normal end. 234 means more data: the entry does not fit the
    // buffers and is passed over.
    if (rc == 259) return 0;
    if (rc == 234) continue;  // no COM name is that long
    if (rc != 0) return rc;
    if (type != REG_SZ) continue;
    // Registry text need not end in a zero, so strnlen stops at size if it finds none.
    const std::string text(reinterpret_cast<const char*>(data),
                           strnlen(reinterpret_cast<const char*>(data), size));
    out->emplace_back(std::string(name, name_len), text);
  }
}

// Used for COM names, so "com3" in the registry also occupies COM3.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The COM name of a serial device, and whether the registry needs a value
// for it.
bool choose_com_name(const std::string& device, std::string* name, bool* add, std::string* error) {
  // Tries three sources in order: the name the registry already gives this device, the fixed name
  // of a /dev/ttyS port, then the lowest free COM name. Only the last needs a new value and sets
  // *add.
  std::vector<std::pair<std::string, std::string>> map;
  if (const int32_t rc = serial_map(&map); rc != 0) {
    *error = "cannot read the registry key HKEY_LOCAL_MACHINE\\" + std::string(kSerialCommKey) +
             ": error " + rt_CodeText(rc);
    return false;
  }
  *add = false;
  for (const auto& [path, com] : map) {
    if (path == device) {
      *name = com;
      return true;
    }
  }
  const auto used = [&map](const std::string& com) {
    return std::any_of(map.begin(), map.end(),
                       [&com](const auto& v) { return iequal(v.second, com); });
  };
  // /dev/ttyS<n-1> is COMn without a value.
  constexpr std::string_view kTtyS = "/dev/ttyS";
  if (device.starts_with(kTtyS) && all_digits(device.substr(kTtyS.size()))) {
    const std::string digits = device.substr(kTtyS.size());
    // Two digits at most keep std::stoi in range, and refusing a leading zero keeps ttyS07 from
    // passing for ttyS7.
    if (digits.size() <= 2 && (digits.size() == 1 || digits[0] != '0')) {
      const std::string com = "COM" + std::to_string(std::stoi(digits) + 1);
      // /dev/ttyS0 becomes COM1 and /dev/ttyS98 COM99. /dev/ttyS99 would be COM100, six
      // characters, so it goes on to the search below, as does a port whose name another device
      // holds.
      if (com.size() <= 5 && !used(com)) {
        *name = com;
        return true;
      }
    }
  }
  // With COM1 and COM3 in use the result is COM2.
  for (int n = 1; n <= kMaxComNumber; ++n) {
    const std::string com = "COM" + std::to_string(n);
    if (used(com)) continue;
    *name = com;
    *add = true;
    return true;
  }
  *error = "every name from COM1 to COM99 is in use in HKEY_LOCAL_MACHINE\\" +
           std::string(kSerialCommKey);
  return false;
}

// Creates the key if it is absent. The size passed for the data counts the terminating zero.
int32_t set_serial_value(const std::string& device, const std::string& com) {
  KeyHandle k;
  uint32_t disposition = 0;
  int32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, "", REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, os_GetSecurityAttributes(), &k.key, &disposition);
  if (rc != 0) return rc;
  return os_RegSetValueEx(k.key, device.c_str(), 0, REG_SZ,
                          reinterpret_cast<const uint8_t*>(com.c_str()),
                          static_cast<uint32_t>(com.size() + 1));
}

// Reports no failure: it runs as cleanup after another error, which is the one the user is told.
void delete_serial_value(const std::string& device) {
  KeyHandle k;
  if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kSerialCommKey, 0, KEY_SET_VALUE, &k.key) == 0)
    os_RegDeleteValue(k.key, device.c_str());
}

// A directory of its own beside `dir`, where the files are written before
// they take their places.
bool make_staging(const std::filesystem::path& dir, std::filesystem::path* out,
                  std::string* error) {
  namespace fs = std::filesystem;
  // A rename cannot cross file systems, so the staging directory goes into the parent of the
  // target.
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
  Timestamp now{};
  time_Now(&now);
  // Time and process id make two runs unlikely to start at the same number. They need not be
  // unique, as the loop tries up to 100 numbers in a row.
  const uint64_t seed = static_cast<uint64_t>(now.seconds) * 1000u +
                        static_cast<uint64_t>(now.milliseconds) + os_GetCurrentProcessId() * 7919u;
  std::error_code ec;
  for (uint64_t i = 0; i < 100; ++i) {
    const fs::path candidate =
        parent / ("." + dir.filename().string() + ".new-" + std::to_string((seed + i) % 1000000));
    // create_directory returns false without an error if the directory already exists, and the
    // next number is tried. A real error ends the loop.
    if (fs::create_directory(candidate, ec)) {
      fs::permissions(candidate, fs::perms::owner_all | fs::perms::group_all, ec);
      *out = candidate;
      return true;
    }
    if (ec) break;
  }
  *error = "cannot create a directory beside " + dir.string() +
           (ec ? ": " + ec.message() : std::string());
  return false;
}

// Removes the staging directory when the demo is not complete.
struct StagingGuard {
  // Empty while there is nothing to remove: before the directory is made and after it has become
  // the target.
  std::filesystem::path path;
  ~StagingGuard() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

constexpr const char* kDeviceDir = "ZORPA_1";

}  // namespace

// *host and *port are written only after every check has passed; a failure returns -1 with the
// reason in *error.
int rt_ParseInstrument(const std::string& text, std::string* host, uint16_t* port,
                       std::string* error) {
  // The last colon starts the port. Earlier ones stay in the host, where dotted_ipv4 refuses them.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    *error =
        "'" + text + "' has no ':PORT'; the instrument is HOST:PORT, such as 192.168.0.20:5025";
    return -1;
  }
  const std::string h = text.substr(0, colon);
  const std::string p = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  if (!all_digits(p) || ec != std::errc() || end != p.data() + p.size() || value == 0 ||
      value > 65535) {
    *error = "the port '" + p + "' is not a number from 1 to 65535 (the supply listens on 5025)";
    return -1;
  }
  if (h.empty()) {
    *error = "the host is missing before ':" + p + "'";
    return -1;
  }
  if (!dotted_ipv4(h)) {
    // A letter in the host only changes the wording of the error.
    const bool name = std::any_of(h.begin(), h.end(), [](char c) {
      return std::isalpha(static_cast<unsigned char>(c)) != 0;
    });
    *error = "the host '" + h + "' " +
             (name ? std::string("is a name; the scanner looks no names up and takes")
                   : std::string("is not")) +
             " a dotted IPv4 address such as 192.168.0.20";
    return -1;
  }
  if (h == "0.0.0.0") {
    *error = "the host 0.0.0.0 is no instrument's address";
    return -1;
  }
  *host = h;
  *port = static_cast<uint16_t>(value);
  return 0;
}

int rt_MakeDemo(const std::string& dir, const RtDemoInstrument& instrument, bool force,
                std::string* com_name, std::string* error) {
  namespace fs = std::filesystem;
  com_name->clear();
  DeviceConfigArea area{};
  area.scan_rate = 500;
  std::string where;
  std::string com;
  bool add_value = false;
  if (instrument.serial) {
    const std::string& device = instrument.device;
    const bool control = std::any_of(device.begin(), device.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
    });
    if (device.empty() || device[0] != '/' || control) {
      *error =
          "the serial device '" + device + "' is not an absolute device path such as /dev/ttyUSB0";
      return -1;
    }
    if (instrument.baud == 0) {
      *error = "a baud rate is a number from 1";
      return -1;
    }
    if (!choose_com_name(device, &com, &add_value, error)) return -1;
    area.settings.connection = kConnectionSerial;
    put_text(area.settings.com_port, kComPortSize, com.c_str());
    area.settings.baud_rate = instrument.baud;
    area.settings.tcp_port = 5025;
    where = "on the serial port " + com + " (" + device + ", " + std::to_string(instrument.baud) +
            " baud)";
  } else {
    std::string host;
    uint16_t port = 0;
    if (rt_ParseInstrument(instrument.host + ":" + std::to_string(instrument.port), &host, &port,
                           error) != 0)
      return -1;
    area.settings.connection = kConnectionEthernet;
    put_text(area.settings.ip_address, kIpAddressSize, host.c_str());
    area.settings.tcp_port = port;
    put_text(area.settings.com_port, kComPortSize, "COM1");
    area.settings.baud_rate = 9600;
    where = "by TCP at " + host + ":" + std::to_string(port);
  }

  std::error_code ec;
  // "DIR/" and "DIR/." name DIR: its parent holds the files on the side.
  fs::path target = fs::absolute(dir, ec).lexically_normal();
  if (!target.has_filename()) target = target.parent_path();
  if (!fs::is_directory(target.parent_path(), ec)) {
    *error = "the directory " + target.parent_path().string() + " does not exist";
    return -1;
  }
  const fs::file_status st = fs::status(target, ec);
  const bool exists = fs::exists(st);
  if (exists && !fs::is_directory(st)) {
    *error = dir + " exists and is not a directory";
    return -1;
  }
  const bool empty = !exists || fs::is_empty(target, ec);
  if (!empty && !force) {
    *error = dir +
             " exists and is not empty; name a new directory, or add --force to replace "
             "the demo's files in it";
    return -1;
  }

  StagingGuard staging;
  if (!make_staging(target, &staging.path, error)) return -1;
  const fs::path device = staging.path / "config" / kDeviceDir;
  fs::create_directories(device, ec);
  if (ec) {
    *error = "cannot create " + device.string() + ": " + ec.message();
    return -1;
  }
  std::vector<uint8_t> config(1 + sizeof area);
  config[0] = 1;  // AutoEnable
  std::memcpy(config.data() + 1, &area, sizeof area);
  if (!write_file(device / "config", config, error)) return -1;

  // Retained outputs: set-points and switches saved at the stop (and every
  // minute) and restored at the start, matched by their tags.
  std::vector<uint8_t> save(6, 0);
  save[0] = 1;  // SaveOutputs
  save[1] = 1;  // SaveByTag
  const uint32_t rate = 60000;
  std::memcpy(save.data() + 2, &rate, sizeof rate);
  if (!write_file(device / "saveconfig", save, error)) return -1;

  if (!write_channels(device / "ai", kAI, kChanTypeAI, error) ||
      !write_channels(device / "di", kDI, kChanTypeDI, error) ||
      !write_channels(device / "ao", kAO, kChanTypeAO, error) ||
      !write_channels(device / "do", kDO, kChanTypeDO, error))
    return -1;

  const std::string site = "# The demo site of vtx-runtime --make-demo: one HMP4040 reached " +
                           where +
                           ".\n"
                           "root    config\n"
                           "device  ZORPA_1\n"
                           "driver  ZORPA\n"
                           "number  1\n"
                           "name    HMP4040 DEMO\n"
                           "table   ai AI\n"
                           "table   di DI\n"
                           "table   ao AO\n"
                           "table   do DO\n"
                           "table   dc ST 10\n"
                           "syser   SY\n"
                           "errors  8\n";
  if (!write_file(staging.path / "demo.site", std::vector<uint8_t>(site.begin(), site.end()),
                  error))
    return -1;

  if (add_value) {
    if (const int32_t rc = set_serial_value(instrument.device, com); rc != 0) {
      *error = "cannot write the value \"" + instrument.device + "\"=\"" + com +
               "\" into HKEY_LOCAL_MACHINE\\" + kSerialCommKey + ": error " + rt_CodeText(rc) +
               " (the registry store is $VTXOS_REGISTRY, by default /var/lib/vantorix/registry)";
      return -1;
    }
  }
  const auto undo_value = [&] {
    if (add_value) delete_serial_value(instrument.device);
  };

  if (empty) {
    // An empty directory is replaced whole; a new one appears whole.
    fs::rename(staging.path, target, ec);
    if (ec) {
      undo_value();
      *error = "cannot create " + dir + ": " + ec.message();
      return -1;
    }
    staging.path.clear();
  } else {
    const fs::path files[] = {fs::path("config") / kDeviceDir / "config",
                              fs::path("config") / kDeviceDir / "saveconfig",
                              fs::path("config") / kDeviceDir / "ai",
                              fs::path("config") / kDeviceDir / "di",
                              fs::path("config") / kDeviceDir / "ao",
                              fs::path("config") / kDeviceDir / "do",
                              fs::path("demo.site")};
    fs::create_directories(target / "config" / kDeviceDir, ec);
    for (const fs::path& f : files) {
      if (ec) break;
      fs::rename(staging.path / f, target / f, ec);
    }
    if (ec) {
      undo_value();
      *error = "cannot replace the demo's files in " + dir + ": " + ec.message();
      return -1;
    }
  }
  *com_name = com;
  return 0;
}
