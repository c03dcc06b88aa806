// Files the system writes, and files it reads to carry over into one it
// writes. A symlink put in such a file's place would send the write (or the
// copy) to a file the process was never meant to touch, so the file's own
// name is never followed, and only a regular file is taken.
#pragma once

struct OsSecurityAttributes;

// Opens the file at `path` (Linux form) with `flags`: O_RDONLY, O_WRONLY or
// O_RDWR, perhaps with O_APPEND; always close-on-exec. With `create` a
// missing file is made: owner-only until it has the security attributes'
// group and mode (`sa`, or the installation's when NULL; when there are none
// it stays owner-only). A symlink, directory, FIFO or device in the file's
// place is refused with 5. `*created` (may be NULL) tells whether the file
// is new. The descriptor, or -1 with errno.
int os_OpenRegularFile(const char* path, int flags, bool create, const OsSecurityAttributes* sa,
                       bool* created);

// The same for `name` in the directory open as `dirfd`.
int os_OpenRegularFileAt(int dirfd, const char* name, int flags, bool create,
                         const OsSecurityAttributes* sa, bool* created);
