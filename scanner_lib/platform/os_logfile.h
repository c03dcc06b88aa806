// Log files: created empty for writing, shared with other writers and
// readers (CreateFile with CREATE_ALWAYS and FILE_SHARE_READ |
// FILE_SHARE_WRITE). Written with os_WriteHandle, closed with
// os_CloseHandle.
#pragma once

// Creates the file, or empties an existing one, open for reading and
// writing (close-on-exec; a new file gets the installation's security
// attributes). A symlink or anything else than a regular file in its place,
// or a file of another user, is refused with 5 and left as it is. The path
// may be in the Windows form.
// The descriptor, or -1 with errno.
int os_CreateLogFile(const char* path);
