// The site of a real ZORPA_sc, as the runtime server and the configuration
// tool leave it, for the end-to-end tests and the benchmarks that start the
// scanner: device ZORPA 1 in directory ZORPA1 below the configuration root,
// its tables ZA, ZB, ZC, ZD (AI, DI, AO, DO) and ZS (the statistics), and
// the bytes of the files of its directory. Free of GoogleTest: a test adds
// its failures, a benchmark reports them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "runtime/runtime_db.h"
#include "zorpa_ex/zorpa_ex.h"

namespace vtxtest {

inline constexpr const char* kAI = "ZA";
inline constexpr const char* kDI = "ZB";
inline constexpr const char* kAO = "ZC";
inline constexpr const char* kDO = "ZD";
inline constexpr const char* kStats = "ZS";
inline constexpr const char* kDirectory = "ZORPA1";
inline constexpr const char* kPrintName = "Bench supply";

// Makes <root>/config/ZORPA1 and <root>/saved, and points
// VTX_CURRENT_CONFIG and VTX_SAVED_VALUES at the configuration root and the
// saved values' directory. The device's directory, or "" when they cannot
// be made.
std::string MakeSiteDirs(const std::string& root);

// The database of the site: the device record, four error entries, the
// tables with `channels` AI, DI, AO and DO channels and ten statistics
// channels, and the alarm processor ALARM when asked for.
vtxrt::RuntimeDbDescription SiteDatabase(const std::array<uint16_t, 4>& channels,
                                         bool alarm_processor);

// A channel record: its type, its hardware area (what it reads or sets, of
// which output) and its flags.
ChannelConfig SiteChannel(uint8_t type, uint8_t hw_type, int8_t output, uint32_t flags);

// The configuration area with a scan every second, reaching the supply by
// TCP on 127.0.0.1:port, or on a serial port.
DeviceConfigArea TcpArea(uint16_t port);
DeviceConfigArea SerialArea(const char* com_port, uint32_t baud_rate);

// The bytes of the device directory's files: "config" (AutoEnable on, then
// the area), "saveconfig", and a channel file ("ai", "di", "ao", "do").
std::string ConfigFile(const DeviceConfigArea& area);
std::string SaveConfigFile(bool save_outputs, uint32_t save_rate_ms);
std::string ChannelFile(const std::vector<ChannelConfig>& channels);

}  // namespace vtxtest
