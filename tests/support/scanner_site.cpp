/*
 * Builds what a scanner needs at its start: the directories and environment variables, the
 * description of the runtime database, and the bytes of the configuration files. The builders
 * share no state, and MakeSiteDirs alone touches the disk and the process environment. An area
 * from TcpArea or SerialArea passes through ConfigFile, and records from SiteChannel through
 * ChannelFile; the resulting strings are left to the caller to store.
 */
#include "support/scanner_site.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/channel_reader.h"

namespace vtxtest {

std::string MakeSiteDirs(const std::string& root) {
  const std::string config_root = root + "/config";
  const std::string device_dir = config_root + "/" + kDirectory;
  const std::string saved_dir = root + "/saved";
  std::error_code ec;
  std::filesystem::create_directories(device_dir, ec);
  // One error code serves both calls, so the second must not run after a failure and reset it. The
  // variables are set only once both directories exist.
  if (!ec) std::filesystem::create_directories(saved_dir, ec);
  if (ec) return "";
  setenv("VTX_CURRENT_CONFIG", config_root.c_str(), 1);
  setenv("VTX_SAVED_VALUES", saved_dir.c_str(), 1);
  return device_dir;
}

vtxrt::RuntimeDbDescription SiteDatabase(const std::array<uint16_t, 4>& channels,
                                         bool alarm_processor) {
  vtxrt::RuntimeDbDescription layout;
  vtxrt::RtDevice dev;
  dev.print_name = kPrintName;
  dev.number = 1;
  dev.directory = kDirectory;
  dev.codes = {kAI, kDI, kAO, kDO, ""};
  dev.sixth_code = kStats;
  layout.devices.push_back(dev);
  layout.errors.entries = 4;
  if (alarm_processor) {
    vtxrt::RtProcessor alarm;
    alarm.name = "ALARM";
    alarm.print_name = "Alarms";
    alarm.pid = 1;
    layout.processors.push_back(alarm);
  }
  // The counts are taken in the order AI, DI, AO, DO: {8, 4, 2, 1} gives ZA 8, ZB 4, ZC 2 and ZD
  // 1, while ZS has 10 whatever is asked for.
  const std::pair<const char*, uint16_t> tables[] = {
      {kAI, channels[0]}, {kDI, channels[1]}, {kAO, channels[2]}, {kDO, channels[3]}, {kStats, 10}};
  for (const auto& [code, n] : tables) {
    vtxrt::RtTable t;
    t.code = code;
    t.channels = n;
    layout.tables.push_back(t);
  }
  return layout;
}

ChannelConfig SiteChannel(uint8_t type, uint8_t hw_type, int8_t output, uint32_t flags) {
  ChannelConfig c{};
  c.bytes[24] = type;
  std::memcpy(c.bytes + kChanFlagsOffset, &flags, sizeof flags);
  // Bit 0 of the type selects the area: type 3 writes at the digital offset, type 2 at the analog
  // one. The output follows in the next byte, -1 as 0xFF.
  const size_t hw = (type & 1) != 0 ? kChanDigitalHwOffset : kChanAnalogHwOffset;
  c.bytes[hw] = hw_type;
  c.bytes[hw + 1] = static_cast<uint8_t>(output);
  return c;
}

DeviceConfigArea TcpArea(uint16_t port) {
  DeviceConfigArea area{};
  area.scan_rate = 1000;
  area.settings.connection = kConnectionEthernet;
  std::strcpy(area.settings.ip_address, "127.0.0.1");
  area.settings.tcp_port = port;
  return area;
}

DeviceConfigArea SerialArea(const char* com_port, uint32_t baud_rate) {
  DeviceConfigArea area{};
  area.scan_rate = 1000;
  area.settings.connection = kConnectionSerial;
  // A 6-character name ends in the zero byte after its field.
  std::memcpy(area.settings.com_port, com_port, std::min(std::strlen(com_port), kComPortSize));
  area.settings.baud_rate = baud_rate;
  return area;
}

std::string ConfigFile(const DeviceConfigArea& area) {
  std::string config(1, '\1');  // AutoEnable
  config.append(reinterpret_cast<const char*>(&area), sizeof area);
  return config;
}

std::string SaveConfigFile(bool save_outputs, uint32_t save_rate_ms) {
  // Byte 1 stays zero and the rate fills bytes 2 to 5 in host byte order, so 1000 on a
  // little-endian machine is E8 03 00 00.
  std::string save(6, '\0');
  save[0] = save_outputs ? 1 : 0;
  std::memcpy(save.data() + 2, &save_rate_ms, sizeof save_rate_ms);
  return save;
}

std::string ChannelFile(const std::vector<ChannelConfig>& channels) {
  // The header is all zeros, and an empty list gives a file of the header alone.
  std::string file(kChanFileHeaderSize, '\0');
  for (const ChannelConfig& c : channels)
    file.append(reinterpret_cast<const char*>(c.bytes), sizeof c.bytes);
  return file;
}

}  // namespace vtxtest
