// Communication statistics of a device: the link traffic a driver counts,
// published as ordinary channels of the device's sixth value table (kind
// "dc"), whose configuration records are generated here from the device's
// name and number.
//
// Channels come in groups of ten; channel 10 x g + r (1-based, r = 1..10)
// is row r of group g, and G = channel count / 10 groups are used:
//   row 1 ST status (digital output, 1 while the group has counted traffic)
//   row 2 RS reset request (digital output; the runtime's user writes 1)
//   rows 3-7 RB RP RT RE RC received bytes, packets, time-outs, comm errors,
//            CRC errors (analogue outputs)
//   rows 8-10 TB TP TE transmitted bytes, packets, errors
// Group 0 holds the device's totals: what is counted into another group is
// counted into group 0 as well.
//
// Every count publishes at once; the shared table is written only when a
// status bit or value changed (every channel at the first publication after
// setting up). A reset request is served at the next publication.
//
// All calls come from one thread (in the scanner the main thread);
// publication itself is serialised by a process-private lock.
#pragma once

#include <cstdint>

struct DeviceRecord;
union ChannelConfig;

// Channels per group, and the rows of a group (1-based).
inline constexpr uint16_t kStatsRowsPerGroup = 10;
inline constexpr uint16_t kStatsRowStatus = 1;
inline constexpr uint16_t kStatsRowReset = 2;
inline constexpr uint16_t kStatsRowRxBytes = 3;
inline constexpr uint16_t kStatsRowRxPackets = 4;
inline constexpr uint16_t kStatsRowRxTimeouts = 5;
inline constexpr uint16_t kStatsRowRxErrors = 6;
inline constexpr uint16_t kStatsRowRxCrcErrors = 7;
inline constexpr uint16_t kStatsRowTxBytes = 8;
inline constexpr uint16_t kStatsRowTxPackets = 9;
inline constexpr uint16_t kStatsRowTxErrors = 10;

// Size of the port text buffer handed to the description plug-in (19
// characters and the terminator).
inline constexpr int kStatsPortTextSize = 20;

// Sets up the statistics of `device` on the table with the two-letter code
// `code`: reads the port text from the device's description plug-in,
// generates the configuration records, zeroes the counters and publishes
// every channel. Without a usable table (missing, not 8 bytes per channel,
// fewer than 10 channels) or memory the statistics are off and every count
// is dropped. Called again after a reconfiguration, it restarts the counts
// from 0.
void stats_Init(const DeviceRecord* device, const char* code);

// Adds `amount` to row `row` (1 to 10) of group `group` (and of group 0),
// marks the group active and publishes. Nothing before a successful
// stats_Init, for a group not below G or a row outside 1 to 10. Counters
// wrap at 2^32.
void stats_Add(uint16_t group, uint32_t amount, uint16_t row);

void stats_AddRxBytes(uint16_t group, uint32_t amount);
void stats_AddRxPackets(uint16_t group, uint32_t amount);
void stats_AddRxTimeouts(uint16_t group, uint32_t amount);
void stats_AddRxErrors(uint16_t group, uint32_t amount);
void stats_AddRxCrcErrors(uint16_t group, uint32_t amount);
void stats_AddTxBytes(uint16_t group, uint32_t amount);
void stats_AddTxPackets(uint16_t group, uint32_t amount);
void stats_AddTxErrors(uint16_t group, uint32_t amount);

// Publishes the counters into the statistics table (serves reset
// requests). Nothing when the statistics are off.
void stats_Publish();

// Marks every group inactive, publishes once more (every ST channel 0) and
// switches the statistics off.
void stats_Exit();

// Fills the ten configuration records of group `group` for the device
// `device_name` (at most 12 characters are used) numbered `device_number`:
// Tag, Description, Type, state texts or Units and the Enable flag. The
// ST state texts carry the port text of the last stats_Init, if any.
void stats_MakeChannelConfigs(const char* device_name, uint16_t device_number, uint16_t group,
                              ChannelConfig records[kStatsRowsPerGroup]);
