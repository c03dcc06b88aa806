// The event log: syslog(3) with the reporting source (the product name) as
// identity and the event type as priority. The text is always passed as
// data, never as a format, with control characters replaced by blanks so one
// event stays one record. When VTXOS_EVENTLOG names a file, each event is
// appended to it as one line instead; the file must be a regular file of
// that name and of the process's user (a symlink or another user's file
// there is refused with 5) and is made with the security attributes when
// missing.
#pragma once

#include <cstdint>

// Event types, numbered as Windows numbers them.
inline constexpr uint16_t kOsEventError = 0x1;
inline constexpr uint16_t kOsEventWarning = 0x2;
inline constexpr uint16_t kOsEventInformation = 0x4;
inline constexpr uint16_t kOsEventAuditSuccess = 0x8;
inline constexpr uint16_t kOsEventAuditFailure = 0x10;

// Reports one event of `source` to the log of `server` (NULL, "", "." or
// this computer's name; another computer's log cannot be reached and fails
// with 53). `user` names the reporting account, or is NULL when it is not
// known. In the file the line reads
//   <source>: <type> <category> <event id> <user or ->: <text>
// with the type as "error", "warning", "information", "audit-success",
// "audit-failure" or its number. 0, or -1 with errno.
int os_ReportEvent(const char* server, const char* source, uint16_t type, uint16_t category,
                   uint32_t event_id, const char* user, const char* text);
