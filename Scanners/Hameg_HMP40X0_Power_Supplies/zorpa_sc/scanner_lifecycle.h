// The scanner's memory and the device's lifecycle: reading the device's
// configuration and binding each channel kind to its tables at start-up,
// restoring saved outputs and zero offsets, opening and configuring the
// instrument (again once a second until it answers), the reconfigure,
// initialise-values and reset-counters requests, marking every channel
// failed, saving changed outputs, and the exit of the process.
//
// Everything here runs on the main thread. The busy flag, the next scan
// time and the pending scan count are written under the lock of qv_device.
// Failures are shown in the device's system-error entry.
#pragma once

#include <cstdint>

#include "zorpa_sc/scanner_state.h"

// The device's directory name (one path component, at most 12 characters),
// as the saved-values files and the debug output are named; set by
// scan_SetDevice.
const char* scan_DirectoryName();

// Keeps the device's record (in qv_device) for the operations below, and
// its directory name.
void scan_SetDevice(DeviceRecord* device);

// Reads the configuration of the current directory, binds every kind whose
// tables exist and fit, starts the driver, allocates the local arrays,
// restores saved outputs and zero offsets. 0, or -1 with errno after the
// failure has been shown.
int scan_InitialiseMemory();

// Marks every channel failed with `code`, then opens and configures the
// device and scans it once, retrying at most a second apart while running.
// Publishes the next scan time and clears the busy flag. 1.
int scan_InitialiseDevice(int code);

// Code 302: reloads what changed and scans once, forced. 0, or -1 with
// errno; an unreadable configuration ends the process.
int scan_Reconfigure();

// Code 304: zero offsets from the current readings, then a scan. 0 or -1.
int scan_InitialiseValues();

// New zero offsets for `count` channels: the uncorrected value of each good
// numeric channel with ReferenceEnable, 0 for the others; the kind's
// saved-values file is written when any changed. 0.
int scan_RezeroChannels(uint16_t count, const ChannelConfig* channels, float* zero_offsets,
                        const float* values, const uint32_t* status, int kind);

// Code 303: nothing without a counter table; else the driver's hook and a
// scan. 0 or -1.
int scan_ResetCounters();

// Every channel of every bound table bad (alarm bits cleared, alarm-cleared
// records for channels that were in alarm), each table's error code
// `code`; the local arrays, where they exist, take the table's words.
// errno := code; 0.
int scan_MarkAllFailed(int code);

// Marks every channel failed, closes the device, clears the running flag,
// releases the process's resources and ends it with `code`.
[[noreturn]] void scan_Exit(int code);

// Ends a request: no pending scans, the next scan time published, busy 0.
int scan_FinishCycle();

// Writes the AO values and DO states to their saved-values files when a
// scan changed them since the last save.
void scan_SaveChangedOutputs();

// Busy flag := 1 under the lock. 0.
int scan_SetBusy();

// The next scan time after `now` for ScanRate `scan_rate_ms`: now + the
// rate rounded down to a multiple of min(rate, 60000) ms counted from
// midnight; `now` itself for 0 (and for a negative rate).
Timestamp scan_NextScanTime(const Timestamp* now, int32_t scan_rate_ms);
