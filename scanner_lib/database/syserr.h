// The system-error table qv_errors, in which every driver and logger process
// shows its current error message in an entry of its own (an empty message:
// no error), mirrored into a digital channel of the data processor "SYSER"
// when one carries the entry's name as its Description: the channel's state
// is 1 with the message as its texts while an error is shown, 0 when it is
// cleared. And the event log for errors of the configuration files.
//
// Locks of qv_errors, the SYSER configuration table and the SYSER value
// table are taken one at a time, never two at once. The binding to the own
// entry and the channel is process-wide and meant for one thread.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t kSysErrDriver = 2;
inline constexpr uint8_t kSysErrLogger = 4;
inline constexpr uint8_t kSysErrExportLogger = 5;

inline constexpr size_t kSysErrMessageMax = 120;  // a formatted message
inline constexpr size_t kSysErrStoredMax = 80;    // what an entry keeps of it
inline constexpr size_t kSysErrLegacyStoredMax = 30;
inline constexpr size_t kSysErrChannelTextMax = 32;

// Finds this process's entry (same type and name, ignoring case) or takes a
// free one, empties its message and binds the SYSER channel. An entry whose
// channel still shows an error of an earlier run takes that error's text
// again. Without qv_errors or a free entry nothing is registered and the
// other operations do nothing. An older table (data length 57 x count) is
// handed to syserr_RegisterLegacy.
void syserr_Register(uint8_t type, const char* name);

// Shows a message made from `format` and three integers; an empty message
// clears the entry. The format understands only "%%" and the integer
// conversions d, i, u, x, X and o (flags "-+ #0", width, precision, the
// modifiers h, hh and l); any other '%' sequence, and conversions beyond the
// three arguments, are copied as they stand, so no text acts as a format.
// A message equal to the shown one (ignoring case) changes nothing. errno
// is the same after the call as before.
void syserr_Report(const char* format, int32_t arg1, int32_t arg2, int32_t arg3);
// Shows a text unchanged (cut to 120 characters), as syserr_Report does.
void syserr_ReportText(const char* text);
// Empties the own entry's message and sets the SYSER channel to 0.
void syserr_Clear();

// The same on an older table's 57-byte entries: the last free entry is
// taken, 24 characters of the name and 30 of a message are kept.
void syserr_RegisterLegacy(uint8_t type, const char* name);
void syserr_ReportLegacy(const char* format, int32_t arg1, int32_t arg2, int32_t arg3);
void syserr_ClearLegacy();

// Reports one error text to the event log of `server` ("." for this
// computer) with the Windows event type (1 error), event ID 102 and the
// product name as source; on Windows 9x the header "HH:MM:SS MM/DD/YY " and
// the text are appended to <VTX_ directory of the server><product>.log.
// Fails silently; errno is kept.
void evlog_ReportError(const char* server, uint16_t type, const char* text);
