// Mailslots: one-way message queues named `\\.\mailslot\<name>`. A mailslot
// is a FIFO under mailslot/ of the object directory; its owner holds it open
// for reading and writing, and a message is one write() of a 4-byte
// little-endian length followed by the bytes, so messages keep their
// boundaries. Writers never block: a mailslot without a reader does not
// exist (2) and a full one fails the write (112). Bytes that no writer wrote
// as a whole frame (damage) are dropped by the reader without waiting for
// them to make sense, and the whole messages written after them are still
// delivered (os_mailslot_frames.h). The owner's FIFO goes with its read
// handle; one left by an owner that ended is removed when the next mailslot
// of its folder is created.
#pragma once

#include <cstdint>

struct OsSecurityAttributes;

inline constexpr uint32_t kOsMailslotWaitForever = 0xFFFFFFFFu;  // MAILSLOT_WAIT_FOREVER
inline constexpr uint32_t kOsMailslotNoMessage = 0xFFFFFFFFu;    // MAILSLOT_NO_MESSAGE
// Largest message whose delivery is atomic among concurrent writers.
inline constexpr uint32_t kOsMailslotAtomicMessage = 4092;

// Creates the mailslot `name` (a full `\\.\mailslot\...` name) for this
// process to read. Messages longer than max_message (0: any length) are
// discarded by the reader; reads wait read_timeout_ms (0: return at once,
// kOsMailslotWaitForever: no limit). A mailslot that another process still
// reads fails with 183. The read handle, or -1 with errno.
int os_CreateMailslot(const char* name, uint32_t max_message, uint32_t read_timeout_ms,
                      const OsSecurityAttributes* sa);

// Opens an existing mailslot for writing: the write handle, or -1 with errno
// (2 when nobody reads it).
int os_OpenMailslot(const char* name);

// Sends one message of `count` bytes: count, or -1 with errno (112 when the
// mailslot has no room for it, 109 when its reader has gone, 87 for an empty
// message, which the reader could not tell from damage).
int os_WriteMailslot(int handle, const void* buf, uint32_t count);

// Reads the next message into buf: 0 with its length in *read, or -1 with
// errno: 1460 when the read time-out passes, 122 when the message is longer
// than `size` (it stays queued), 995 when `abort_event` (an os_event
// descriptor, -1 for none) is set while waiting.
int os_ReadMailslot(int handle, void* buf, uint32_t size, uint32_t* read, int abort_event);

// The reader's view: maximum message size, size of the next message
// (kOsMailslotNoMessage when none), number of messages waiting and the read
// time-out. Any output may be null. 0, or -1 with errno.
int os_GetMailslotInfo(int handle, uint32_t* max_message, uint32_t* next_size, uint32_t* count,
                       uint32_t* read_timeout);

// True when fd is a write handle from os_OpenMailslot.
bool os_IsMailslotWriteHandle(int fd);

// Handles are closed with os_CloseHandle (os_event.h).
