// What the scanner template and the driver's hooks share: the process's
// request state, the driver's hook table, the binding of each channel kind
// to its tables and arrays, the changed marks, and the rotation of the
// driver's status messages at the end of every scan.
//
// The template is the same for every device type; everything particular to
// the device reaches it through the hook table, which the driver defines.
#pragma once

#include <atomic>
#include <cstdint>

#include "config/channel_config.h"
#include "database/db_directory.h"
#include "database/time_util.h"
#include "zorpa_ex/zorpa_ex.h"

// Channel kinds the template scans: AI, DI, AO, DO, CI.
inline constexpr int kScanKinds = 5;

// The process's request state. The wake-up handler changes the request
// fields only while the wake-up gate is open and the main loop closes the
// gate while it reads and clears them. `running` and `pending_scans` are
// also touched with the gate open (the work reads running, finishing a
// request clears pending scans), so every access to them is atomic.
struct ScannerState {
  std::atomic<int> running{1};  // cleared only by the stop code
  std::atomic<int> pending_scans{0};
  int reconfigure_requested = 0;
  int initialise_values_requested = 0;
  int reset_counters_requested = 0;
  DeviceRecord* device = nullptr;   // in qv_device, found at start-up
  DeviceConfigArea local_config{};  // as read from the device directory
  uint8_t save_outputs = 0;         // "SaveOutputs"
  uint8_t save_by_tag = 0;          // "SaveByTag"
  int32_t save_rate_ms = 0;         // "SaveRate"; the timer arithmetic is signed
  Timestamp save_timer{};           // next timed saving of the output values
  char computer_name[16] = {};      // for event records
  char user_name[257] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

extern ScannerState scan_state;

// ConfigHandler: called for every bound kind after the device was opened,
// and for a kind whose channel file was reloaded, with the local
// configuration copy, the kind's channel count and its channel records.
// -1 is failure (device initialisation looks for -1 only; a reconfiguration
// adds the results up and fails on a sum other than 0).
typedef int ConfigHandler(const DeviceConfigArea* config, uint16_t count,
                          const ChannelConfig* channels);

// ScanHandler: one kind of one scan, with the DeviceConfigArea inside the
// DeviceRecord, the channel count, the channel records, the kind's working
// status words and its working values (NULL for DI and DO). -1: failure
// with errno; 2: nothing done for this kind; anything else: done.
// For each channel it reads or writes, the handler clears bad (0x20) in the
// working status word and stores what it read: the value into the working
// value for numeric inputs, the state into bit 0x1 for digital inputs.
// Output handlers send what they find in the working arrays (the table's
// own) and may compare it with the kind's remembered arrays to send only
// what changed. A handler may set bad on channels; channels it does not
// touch keep their word.
typedef int ScanHandler(const DeviceConfigArea* config, uint16_t count,
                        const ChannelConfig* channels, uint32_t* status, float* values);

// Start-up and open hooks take the device's record; -1 with errno fails.
typedef int DeviceHook(DeviceRecord* device);
typedef int PlainHook();

// Texts the driver may show one after another, at least 10 seconds apart,
// at the end of scans. Empty texts are passed over.
struct StatusMessageList {
  int count;
  const char* const* texts;
};

struct KindHooks {
  uint16_t max_channels;  // lowered at start-up to the table's count
  ConfigHandler* configure;
  ScanHandler* scan;
};

struct DriverHooks {
  KindHooks kinds[kScanKinds];
  DeviceHook* startup;             // once, while the memory is set up
  DeviceHook* open;                // at every attempt to initialise the device
  PlainHook* after_initialise;     // after an initialisation or reconfiguration
  PlainHook* close;                // at exit
  ConfigHandler* reset_counters;   // with the CI channels
  const char* config_read_failed;  // "CAN'T READ CONFIGURATION -%04d"
  StatusMessageList messages;
};

// The driver's hook table; the driver's protocol module defines it.
extern const DriverHooks scan_driver_hooks;

// The binding of one channel kind to its tables; a kind without a table
// has no data segment and is skipped everywhere. Input kinds (AI, DI, CI)
// work on local arrays that are published into the table at the end of the
// kind, so the table's words are the previous scan's result; output kinds
// (AO, DO) work on the table itself while local arrays remember the
// previous scan's result.
struct KindBinding {
  void* data_segment = nullptr;  // qv_<code>; its lock guards the table
  ValueTable* table = nullptr;
  ChannelConfig* channels = nullptr;  // in qv_<code>_conf
  uint16_t count = 0;                 // channels handled
  uint32_t* working_status = nullptr;
  uint32_t* remembered_status = nullptr;
  float* working_values = nullptr;  // numeric kinds only
  float* remembered_values = nullptr;
  // Numeric kinds: the value at the last reported significant change; the
  // bit pattern kScanNoValueBits means none yet (compare bits, not floats).
  float* last_reported = nullptr;
  float* zero_offsets = nullptr;       // AI and CI only
  uint8_t* channel_records = nullptr;  // the table's 264-byte records, if any
  // Set by the kind's scan handler when a channel could not be served for
  // a reason of its own (a setting the instrument refused); published as
  // the table's error code once the kind's scan has ended, 0 otherwise.
  uint16_t handler_error = 0;
};

inline constexpr uint32_t kScanNoValueBits = 0x7FFFFFFF;

extern KindBinding scan_bindings[kScanKinds];

// Set, by channel type (0 to 4), when the cycle evaluates a good channel;
// saving the changed outputs reads and clears the AO and DO marks.
struct ChangedMarks {
  int marks[kScanKinds];
};

extern ChangedMarks scan_changed;

// Rotation state: the index shown last and the clock (whole seconds since
// 1970, UTC) of the last rotation.
struct StatusRotation {
  int index;
  int64_t last_seconds;
};

extern StatusRotation scan_rotation;

// One rotation step at `now_seconds`: nothing for a missing or empty list
// or before 10 seconds have passed since the last rotation; else the next
// text that is not empty is shown as the device's message (unchanged, never
// as a format) and the time kept.
void scan_RotateStatusAt(const StatusMessageList* list, StatusRotation* rotation,
                         int64_t now_seconds);

// The rotation that ends every scan: the process's rotation state with the
// system clock.
void scan_RotateStatus(const StatusMessageList* list);

// The standalone form, over the driver's own list.
inline void scan_RotateStatusMessage() { scan_RotateStatus(&scan_driver_hooks.messages); }
