// Files the system writes, and files it reads to carry over into one it
// writes. A symlink put in such a file's place would send the write (or the
// copy) to a file the process was never meant to touch, so the file's own
// name is never followed, and only a regular file is taken. And opening a
// file that exists (CreateFile with OPEN_EXISTING), as the process's user,
// for one kind of access.
#pragma once

#include <cstddef>
#include <cstdint>

struct OsSecurityAttributes;

// Opens the file at `path` (Linux form) with `flags`: O_RDONLY, O_WRONLY or
// O_RDWR, perhaps with O_APPEND; always close-on-exec. With `create` a
// missing file is made: owner-only until it has the security attributes'
// group and mode (`sa`, or the installation's when NULL; when there are none
// it stays owner-only). A symlink, directory, FIFO or device in the file's
// place is refused with 5, and so is writing a read-only file (one without
// any write permission), whoever the caller. `*created` (may be NULL) tells
// whether the file is new. The descriptor, or -1 with errno.
int os_OpenRegularFile(const char* path, int flags, bool create, const OsSecurityAttributes* sa,
                       bool* created);

// The same for `name` in the directory open as `dirfd`.
int os_OpenRegularFileAt(int dirfd, const char* name, int flags, bool create,
                         const OsSecurityAttributes* sa, bool* created);

// The same for a file the process writes on its own account, which often
// lies where others may write too (its logs in /tmp): a file that is there
// already must belong to the process's user, else 5; one it makes gets the
// installation's security attributes.
int os_OpenOwnFile(const char* path, int flags, bool create, bool* created);

// Writes `size` bytes whole or not at all: at the end of a file open with
// O_APPEND, else at the descriptor's offset. A line cut short (a full disk)
// would have the next one written onto its fragment, so on a short or
// failed write the file is cut back to its length before the write (and the
// offset with it). Writers of one file take turns under an exclusive lock,
// so that a cut takes back no other writer's line. 0, or -1 with errno (112
// for a full disk).
int os_WriteWhole(int fd, const void* data, size_t size);

inline constexpr uint32_t kOsGenericRead = 0x80000000u;
inline constexpr uint32_t kOsGenericWrite = 0x40000000u;

// Opens `path` (either path form) for reading or writing, never creating
// or truncating it and never waiting on a FIFO: the handle (close it with
// os_CloseHandle), or -1 with errno: 2 for a missing file in a directory
// that exists, 3 when a directory of the path is missing, 5 when the
// access is denied (a directory opened for writing included), 53 for a
// path on another computer ("\\host\..."), 87 for an access other than
// kOsGenericRead or kOsGenericWrite.
int os_OpenExisting(const char* path, uint32_t access);
