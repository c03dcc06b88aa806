// The Windows 9x transport of the runtime server: a request is one message
// on the server's mailslot `tarnvikr` (the request bytes, then the client's
// process id and thread id, each 32 bits little-endian); the reply comes
// back on the client thread's own mailslot `\\.\mailslot\<pid>\<tid>` (both
// upper-case hexadecimal) in pieces: the first message holds the reply's
// total length (32 bits little-endian) and up to 4089 bytes, every further
// one up to 4093 bytes. The receiver acknowledges each piece with one blank
// on `tarnvika`, and the sender sends the next only after reading it.
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kRtsRequestMailslot = "tarnvikr";
inline constexpr const char* kRtsAckMailslot = "tarnvika";
inline constexpr uint32_t kRtsChunkSize = 4093;
inline constexpr uint32_t kRtsFirstChunkData = kRtsChunkSize - 4;  // 4089
inline constexpr uint32_t kRtsReplyMailslotMax = 65536;
inline constexpr uint32_t kRtsMaxChunkedRequest = 32768;

// "\\.\mailslot\<name>". Built here rather than in the server-name
// helper's process-wide buffer: every client thread on Windows 9x names its
// own reply mailslot, at the same time as others.
std::string rts_MailslotName(const char* name);

// Reads a whole reply from the reply mailslot (its read handle, which is
// closed here on every path) into reply, acknowledging each piece: 1 with
// its length in *reply_length, or 0 with errno (234 when the reply's total
// or its pieces would pass `size`). Waits for the first piece as long as
// the mailslot's reads wait; between pieces it looks every 10 ms.
int rts_ReadChunkedReply(int mailslot, void* reply, uint32_t size, uint32_t* reply_length);

// The sender's side: writes data in pieces to `out` (a write handle of the
// reply mailslot), reading one acknowledgement byte from `ack` (the read
// handle of the acknowledge mailslot) after each. 1 when all was sent (out
// is closed), or 0 with errno (both handles are left to the caller).
// *sent counts the reply bytes sent.
int rts_WriteChunkedReply(int out, int ack, const void* data, uint32_t length, uint32_t* sent);
