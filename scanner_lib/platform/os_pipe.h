// Named pipes in message mode: `\\.\pipe\<name>` is an AF_UNIX
// SOCK_SEQPACKET socket under pipe/ of the object directory, another
// computer's `\\HOST\pipe\<name>` the one under hosts/HOST/pipe/. One
// message is one packet: a 4-byte little-endian length, then the bytes, so
// an empty message is never taken for the peer's end.
//
// Handles are descriptors, closed with os_CloseHandle (os_event.h); closing
// a server handle removes its name.
#pragma once

#include <cstdint>

struct OsSecurityAttributes;

namespace oserr {
inline constexpr int32_t kPipeBusy = 231;  // ERROR_PIPE_BUSY
}  // namespace oserr

// The client's side.

// Connects to the pipe `name` (CreateFile with OPEN_EXISTING): the handle,
// or -1 with errno: 2 when no server holds the name, 53 for a computer
// without a tree under hosts/, 123 for a name that is not a pipe's.
int os_OpenPipe(const char* name);

// Message read mode (SetNamedPipeHandleState): 0 for a handle of a
// message-mode pipe, else -1 with errno 6 (not a pipe's handle).
int os_SetPipeMessageMode(int handle);

// Sends one request message and waits, without a time limit, for the one
// reply message (TransactNamedPipe): 0 with its length in *received, or -1
// with errno: 109 when the server has gone, 234 when the reply is longer
// than `size` (its first `size` bytes are in reply and *received is size;
// the rest is dropped).
int os_TransactPipe(int handle, const void* request, uint32_t length, void* reply, uint32_t size,
                    uint32_t* received);

// 1 when a message is waiting to be read on the connection, else 0 (none,
// the server has gone, or not a pipe's handle). Never waits; errno stays.
int os_PipeHasMessage(int handle);

// The server's side.

// Creates the pipe `name` (a full `\\.\pipe\...` name) with the attributes,
// listening for clients: the handle, or -1 with errno (183 when a live
// server holds the name; a name left by one that ended is taken over).
int os_CreatePipeServer(const char* name, const OsSecurityAttributes* sa);

// The next client's connection, waiting at most timeout_ms (0: only one
// that is waiting already): its handle, or -1 with errno 1460 on time-out.
int os_AcceptPipeClient(int server, uint32_t timeout_ms);

// Reads the next message of a connection, waiting at most timeout_ms: 0
// with its length in *read, or -1 with errno: 109 when the client has gone
// (or sent something that is no message), 234 when the message is longer
// than size (it is dropped), 1460 on time-out.
int os_ReadPipeMessage(int handle, void* buf, uint32_t size, uint32_t* read, uint32_t timeout_ms);

// Sends one message, waiting at most timeout_ms for room: 0, or -1 with
// errno (109 the client has gone, 1460 no room in time, 234 a message
// larger than a pipe carries).
int os_WritePipeMessage(int handle, const void* buf, uint32_t length, uint32_t timeout_ms);
