// TCP client sockets with the contracts of Windows Sockets: BSD sockets with
// Windows Sockets error codes (10060 time-out, 10061 refused, 10054 reset...).
// A socket is a descriptor, so it can share a wait (poll) with events.
//
// Functions that fail return -1 with the code in errno and as the thread's
// last error (os_WsaGetLastError).
#pragma once

#include <cstdint>

typedef int OsSocket;
inline constexpr OsSocket kOsInvalidSocket = -1;

inline constexpr uint16_t kOsWsaVersion22 = 0x0202;  // MAKEWORD(2, 2)

inline constexpr int32_t kOsWsaNotSock = 10038;          // not a socket
inline constexpr int32_t kOsWsaVerNotSupported = 10092;  // no such version
inline constexpr int32_t kOsWsaNotInitialised = 10093;   // cleanup without startup

// Start and end one use of the socket library. They only count: sockets work
// without them. Startup returns 0 or the code (also made the last error); it
// refuses versions below 1.0 (low byte, the major version, 0) with 10092.
int32_t os_WsaStartup(uint16_t version);
// 0, or -1 with 10093 when no use is left to end.
int os_WsaCleanup();

int32_t os_WsaGetLastError();

// Connects a new TCP socket to `ipv4` (dotted-decimal text a.b.c.d, no name
// look-up) port `port`, waiting at most timeout_ms for the connection, and
// turns Nagle's delay off on it. 0 with *out connected (blocking, close-on-
// exec, no time-outs set), or -1 with *out kOsInvalidSocket: 10049 for a
// text that is not such an address, for 0.0.0.0 or for port 0 (as Windows,
// which has no "connect to self" for them); 10060 when the time passes;
// 10061 refused; 10065/10051 unreachable. A failed attempt's socket is
// closed at once, so an abandoned connect can never complete later.
int os_TcpConnect(const char* ipv4, uint16_t port, uint32_t timeout_ms, OsSocket* out);

// SO_SNDTIMEO and SO_RCVTIMEO in milliseconds; 0 is no time-out. 0 or -1.
int os_SocketSetSendTimeout(OsSocket s, uint32_t ms);
int os_SocketSetRecvTimeout(OsSocket s, uint32_t ms);

// Sends all `len` bytes within the send time-out: len, or -1 with the code.
// When the time-out cuts the send short, the count sent so far is returned
// (-1 when none went) and 10060 is left in errno and the last error.
int os_Send(OsSocket s, const void* buf, uint32_t len);

// Receives what has arrived, waiting at most the receive time-out for the
// first byte: the count, 0 when the peer closed the connection, or -1 with
// the code (10060 when nothing arrived in time, 10054 reset).
int os_Recv(OsSocket s, void* buf, uint32_t len);

// As os_Send and os_Recv, bounded by `timeout_ms` instead of the stored
// time-out, so no system call reads it back. os_SendWithin needs a bound
// (87 for 0); os_RecvWithin with 0 takes only what has arrived already
// (10060 when nothing has).
int os_SendWithin(OsSocket s, const void* buf, uint32_t len, uint32_t timeout_ms);
int os_RecvWithin(OsSocket s, void* buf, uint32_t len, uint32_t timeout_ms);

// 0, or -1 with the code.
int os_CloseSocket(OsSocket s);
