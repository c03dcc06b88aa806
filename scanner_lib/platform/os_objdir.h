// The object directory, where named kernel objects live as files.
#pragma once

#include <string>

struct OsSecurityAttributes;

// Creates the object directory when absent (with the attributes' mode) and
// checks it: a world-writable directory, or one owned by another ordinary
// user, is refused with 5. On success stores its path in *out and returns 0;
// else -1 with errno.
int os_OpenObjectDir(const OsSecurityAttributes* sa, std::string* out);
