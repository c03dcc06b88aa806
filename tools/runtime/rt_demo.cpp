#include "runtime/rt_demo.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "config/channel_config.h"
#include "database/tag_pieces.h"
#include "database/time_util.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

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

void put_text(char* field, size_t width, const char* text) {
  std::memset(field, 0, width);
  std::memcpy(field, text, std::min(width, std::strlen(text)));
}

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

bool write_file(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                std::string* error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    *error = "cannot write " + path.string();
    return false;
  }
  return true;
}

template <size_t N>
bool write_channels(const std::filesystem::path& path, const DemoChannel (&chans)[N], uint8_t type,
                    std::string* error) {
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

}  // namespace

int rt_MakeDemo(const std::string& dir, const std::string& host, uint16_t port,
                std::string* error) {
  namespace fs = std::filesystem;
  const fs::path device = fs::path(dir) / "config" / "ZORPA_1";
  std::error_code ec;
  fs::create_directories(device, ec);
  if (ec) {
    *error = "cannot create " + device.string() + ": " + ec.message();
    return -1;
  }
  if (host.size() >= kIpAddressSize) {
    *error = "an IP address has at most 15 characters";
    return -1;
  }

  DeviceConfigArea area{};
  area.scan_rate = 500;
  area.settings.connection = kConnectionEthernet;
  put_text(area.settings.ip_address, kIpAddressSize, host.c_str());
  area.settings.tcp_port = port;
  put_text(area.settings.com_port, kComPortSize, "COM1");
  area.settings.baud_rate = 9600;
  std::vector<uint8_t> config(1 + sizeof area);
  config[0] = 1;  // AutoEnable
  std::memcpy(config.data() + 1, &area, sizeof area);
  if (!write_file(device / "config", config, error)) return -1;

  // No saved outputs; a save period all the same, as the tool writes one.
  std::vector<uint8_t> save(6, 0);
  const uint32_t rate = 60000;
  std::memcpy(save.data() + 2, &rate, sizeof rate);
  if (!write_file(device / "saveconfig", save, error)) return -1;

  if (!write_channels(device / "ai", kAI, kChanTypeAI, error) ||
      !write_channels(device / "di", kDI, kChanTypeDI, error) ||
      !write_channels(device / "ao", kAO, kChanTypeAO, error) ||
      !write_channels(device / "do", kDO, kChanTypeDO, error))
    return -1;

  const std::string site =
      "# The demo site of scripts/run-demo: one HMP4040 reached by TCP.\n"
      "root    config\n"
      "device  ZORPA_1\n"
      "driver  ZORPA\n"
      "number  1\n"
      "name    HMP4040 DEMO\n"
      "table   ai A1\n"
      "table   di D1\n"
      "table   ao O1\n"
      "table   do Q1\n"
      "table   dc S1 10\n"
      "syser   SY\n"
      "errors  8\n";
  if (!write_file(fs::path(dir) / "demo.site", std::vector<uint8_t>(site.begin(), site.end()),
                  error))
    return -1;
  return 0;
}
