// The instrument link: SCPI text lines to and from one power supply over a
// serial port or a TCP connection. At most one link per process; it is not
// locked, so one thread at a time uses it.
//
// The link knows two rules only: a command is sent as given (it carries its
// own line feed), and a reply is read only when the command holds a '?';
// a reply ends with its first line feed.
//
// No reply is ever taken for another query, however late it comes. A reply
// that did not come in time, came cut short or was cut by the connection's
// end puts the link out of step, and before its next transaction the link
// gets back into step: over TCP it connects afresh (a late reply dies with
// the old connection); over a serial line it sends the synchronisation
// query the protocol gave it and discards every line until that query's own
// reply arrives. While it cannot get back into step its transactions fail.
//
// Every command and reply is echoed to the debug output and the traffic is
// counted into group 0 of the communication statistics; where neither is
// set up (the configuration dialogs) both do nothing.
//
// Failures return -1 with a Windows code in errno: the failing call's
// system or socket error; 10060 when a TCP connection or reply does not
// come within 1000 ms; 1460 when a serial reply does not come, a serial
// write does not finish or the synchronisation reply does not come; 10054
// when the instrument closes the connection before its reply's line feed;
// 6 when no link is open.
#pragma once

#include <cstdint>

#include "zorpa_ex/zorpa_ex.h"

// Time-outs of the link, in milliseconds: a connection, a send, a whole
// reply.
inline constexpr uint32_t kLinkTimeoutMs = 1000;
// How long a synchronisation waits for its reply before it fails: as long
// as for any reply, so that an attempt to open a silent instrument costs
// no more than one time-out.
inline constexpr uint32_t kLinkSyncWaitMs = kLinkTimeoutMs;

// Tells a line (with its line feed) that answers the synchronisation query
// from every other reply; no reading may have that form.
typedef bool LinkReplyTest(const char* line);

// The synchronisation query (with its line feed; kept by pointer, so a
// static text) and the test of its reply. Without one, a serial link out of
// step only discards what is waiting before its next transaction.
void link_SetSyncQuery(const char* query, LinkReplyTest* is_reply);

// Closes whatever is open, then opens the serial port or makes the TCP
// connection the settings name. 0, or -1 with errno (87 for a Connection
// other than serial or TCP). A failed open leaves the link closed.
int link_Open(const ConnectionSettings* settings);

// Sends `length` bytes of `command`; for a command holding a '?' and with a
// reply buffer, reads the reply into `reply`, which is zero-filled first
// and stays NUL-terminated (at most reply_size - 1 bytes, up to and with
// the first line feed). A reply that fills the buffer without a line feed
// is taken as it is (and the link is then out of step). `reply` may be null
// (reply_size then 0). 0 or -1.
int link_Transact(const char* command, int length, char* reply, int reply_size);

// Sends the synchronisation query and reads lines until its own reply
// arrives, discarding every other line; the reply goes into `reply` as
// link_Transact puts it. Afterwards the link is in step. 0, or -1 with
// errno (87 when no synchronisation query was given).
int link_Synchronise(char* reply, int reply_size);

// 1 when every reply read since the link was opened belonged to its query
// and nothing of a reply is still on its way; else 0.
int link_InStep();

// A number the link raises whenever what the instrument was told may have
// been lost since: at every new connection or opening, every
// synchronisation, every loss of step and every send that failed. Two
// exchanges made in the same generation went through in step, one after
// the other, with nothing lost between them.
uint32_t link_Generation();

// For the protocol: a reply did not have its query's form, so it may have
// been another's; the link is out of step.
void link_LoseStep();

// Closes whatever is open.
void link_Close();

// How a query's reply is split off the bytes as they arrive, as
// link_Transact reads it: lines of the synchronisation reply's form are
// passed over when `stale` is given (they answer a synchronisation that
// gave up before they came); the first other line, up to and with its line
// feed, is the reply. `reply` holds room + 1 bytes, zero-filled; the next
// bytes go to reply + got, at most room - got of them.
struct LinkReplyReader {
  char* reply;
  uint32_t room;
  uint32_t got;
  LinkReplyTest* stale;
};

enum LinkReplyState {
  kLinkReplyMore,       // no reply yet, and room for more
  kLinkReplyDone,       // the reply, NUL-terminated, `got` bytes
  kLinkReplyOutOfStep,  // the reply, but bytes came after it, or it filled
                        // the room without its line feed: out of step
};

void link_BeginReply(LinkReplyReader* reader, char* reply, uint32_t room, LinkReplyTest* stale);
// Takes `n` more bytes, just stored at reply + got.
LinkReplyState link_AddReplyBytes(LinkReplyReader* reader, uint32_t n);
