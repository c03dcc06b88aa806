// The runtime-server client's bottom: a process-wide table of connections,
// one per server name, the transport to the runtime server, and rts_Call,
// the one exchange every command goes through.
//
// The transport is the pipe `\\<server>\pipe\vantorix` in message mode: one
// request message, one reply message. On Windows 9x (platform id 1) the
// local server is reached instead through its request mailslot `tarnvikr`,
// with the reply coming back on a mailslot of the calling thread in
// acknowledged pieces (rts_chunked.h).
//
// Any thread may call the client. Each connection's lock serialises the
// exchanges with its server; exchanges with different servers run in
// parallel, and one slow server never holds up calls to another. The client
// sets no time-outs: an exchange waits until its server answers.
//
// Results follow the system's convention: -1 with the Windows code in errno
// and the thread's last error.
#pragma once

#include <cstdint>

// Slots of the connection table; a table full of other names refuses a new
// one with 84.
inline constexpr int kRtsConnectionSlots = 100;
// Server names of this many characters or more are refused with 123.
inline constexpr uint32_t kRtsMaxServerName = 1284;

// Error codes of the exchange.
inline constexpr int32_t kRtsNoResult = 8001;    // an empty reply
inline constexpr int32_t kRtsTableFull = 84;     // ERROR_OUT_OF_STRUCTURES
inline constexpr int32_t kRtsNotReachable = 50;  // ERROR_NOT_SUPPORTED: a URL server
inline constexpr int32_t kRtsInvalidReply = 13;  // ERROR_INVALID_DATA
inline constexpr int32_t kRtsXmlError = 1465;    // a failure carrying the XML error text

enum ConnectionState : int32_t { kConnectionClosed = 0, kConnectionOpen = 1 };

struct ServerConnection;

// One exchange with the server (NULL or "" and every name of this machine:
// the local one, whose connection is named "."). *reply_length is the
// buffer's size in and the bytes received out. Returns the reply's leading
// number; -1 with errno and the last error set: the code of a "-1,<code>"
// reply (1465 also sets the XML wrapper's status to 1465 with the reply's
// text), 8001 for an empty reply, 13 for a reply that does not begin with a
// number or a failure without its code, the transport's error otherwise
// (the connection is then closed and opened again by the next call). Any
// other result leaves the last error 0 and errno as the caller had it.
int rts_Call(const char* server, const void* request, uint32_t length, void* reply,
             uint32_t* reply_length);
// rts_Call of a text request sent with its terminating NUL.
int rts_CallText(const char* server, const char* request, void* reply, uint32_t* reply_length);

// The open connection of the server (named as given) with its lock held,
// or NULL with errno: 84 the table is full, 50 a URL server, 123 a name too
// long, else why the pipe did not open. Release it with
// rts_ReleaseConnection.
ServerConnection* rts_AcquireConnection(const char* server);
void rts_ReleaseConnection(ServerConnection* connection);

// One exchange on a held connection: 1 exchanged; 0 when it is not open or
// the exchange failed (a failed connection is closed).
int rts_TransactOrClose(ServerConnection* connection, const void* request, uint32_t length,
                        void* reply, uint32_t* reply_length);
// The exchange itself: 1 exchanged, 0 failed (errno set).
int rts_Transact(ServerConnection* connection, const void* request, uint32_t length, void* reply,
                 uint32_t* reply_length);
// Opens the connection's pipe (or on Windows 9x the local request mailslot):
// 1 open, 0 failed and closed.
int rts_OpenPipe(ServerConnection* connection);

// Makes the table of n slots unless there is one: 1, or 0 when there is
// no memory.
int rts_InitConnections(int slots);
// Closes every open connection; their names stay in the table.
void rts_CloseAllConnections();
// 1 when a connection to the server could be acquired (it is released at
// once), else 0.
int rts_TestConnection(const char* server);
// Does nothing: connections close on a failed exchange and in
// rts_CloseAllConnections. 0.
int rts_CloseConnection(const char* server);
// 12.
int rts_GetClientVersion();

// 1 when the server is neither this machine nor of class 1 (a URL that the
// pipe cannot reach), else 0.
int rts_IsUrlServer(const char* server);
// 1 when the path is not a UNC path, or its server part is this machine.
int rts_IsLocalPath(const char* path);

// Tests: the connection's state, the number of named slots, and a hook
// called with the connection's name when a thread is about to wait for
// another thread's exchange on it.
ConnectionState rts_TestConnectionState(const char* server);
int rts_TestNamedSlots();
// Tests: closes every connection and frees every slot, so tests run one
// after another in a process start from an empty table.
void rts_TestForgetConnections();
void rts_TestSetSlotWaitHook(void (*hook)(const char* server));
