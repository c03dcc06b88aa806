// The instrument link: SCPI text lines to and from one power supply over a
// serial port or a TCP connection. At most one link per process; it is not
// locked, so one thread at a time uses it.
//
// The link knows two rules only: a command is sent as given (it carries its
// own line feed), and a reply is read only when the command holds a '?';
// a reply ends with its first line feed. Input already waiting is
// discarded before a query goes out, and after a reply that came too late
// (or was cut short) the next transaction first waits for the line to fall
// quiet, so a stale reply is never taken as the answer to a later query.
//
// Every command and reply is echoed to the debug output and the traffic is
// counted into group 0 of the communication statistics; where neither is
// set up (the configuration dialogs) both do nothing.
//
// Failures return -1 with a Windows code in errno: the failing call's
// system or socket error; 10060 when a TCP connection or reply does not
// come within 1000 ms; 1460 when a serial reply does not come or a serial
// write does not finish; 10054 when the instrument closes the connection
// before its reply's line feed; 6 when no link is open.
#pragma once

#include <cstdint>

#include "zorpa_ex/zorpa_ex.h"

// Time-outs of the link, in milliseconds.
inline constexpr uint32_t kLinkTimeoutMs = 1000;
// After a late or cut reply: the line counts as quiet when nothing arrived
// for this long, and the wait for it ends after the bound in any case.
inline constexpr uint32_t kLinkQuietMs = 500;
inline constexpr uint32_t kLinkDrainBoundMs = 3000;

// Closes whatever is open, then opens the serial port or makes the TCP
// connection the settings name. 0, or -1 with errno (87 for a Connection
// other than serial or TCP). A failed open leaves the link closed.
int link_Open(const ConnectionSettings* settings);

// Sends `length` bytes of `command`; for a command holding a '?' and with a
// reply buffer, reads the reply into `reply`, which is zero-filled first
// and stays NUL-terminated (at most reply_size - 1 bytes, up to and with
// the first line feed). A reply that fills the buffer without a line feed
// is taken as it is. `reply` may be null (reply_size then 0). 0 or -1.
int link_Transact(const char* command, int length, char* reply, int reply_size);

// Closes whatever is open.
void link_Close();
