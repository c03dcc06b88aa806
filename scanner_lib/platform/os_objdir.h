// The object directory, where named kernel objects live as files, and the
// mapping of Windows object names onto paths below it.
#pragma once

#include <string>

struct OsSecurityAttributes;

// Creates the object directory when absent (with the attributes' mode) and
// checks it: a world-writable directory, or one owned by another ordinary
// user, is refused with 5. On success stores its path in *out and returns 0;
// else -1 with errno.
int os_OpenObjectDir(const OsSecurityAttributes* sa, std::string* out);

enum class OsObjectType { kSection, kMutex, kMailslot, kPipe };

// The path of a named object. Sections and mutexes take plain names
// (`Global\qv_device` is section/Global/qv_device); mailslots and pipes take
// `\\.\mailslot\<name>` and `\\.\pipe\<name>`, and `\\HOST\...` for another
// computer (hosts/HOST/mailslot/<name>). Every component must be letters,
// digits and `._-`, not empty, `.` or `..` (else 123).
//
// With `sa` (a creator) the object directory and the folders above the
// object are created with the attributes. Without it (an opener) nothing is
// created: a missing object directory gives 2, a computer that has no tree
// under hosts/ gives 53. 0 and the path in *out, or -1 with errno.
int os_ObjectPath(OsObjectType type, const char* name, const OsSecurityAttributes* sa,
                  std::string* out);

// Removes a named section or mutex from the object directory, as a creator
// that gives up on what it made does; handles already open stay usable.
// 0, or -1 with errno (2 when it is not there).
int os_RemoveObject(OsObjectType type, const char* name);
