// Security attributes: what every object, key and file the library creates
// gets. The creating account and the administrators group may read and write,
// nobody else (root always can).
#pragma once

#include <cstdint>
#include <sys/types.h>

struct OsSecurityAttributes {
  uint32_t length;     // sizeof(OsSecurityAttributes)
  uint32_t file_mode;  // 0660
  uint32_t dir_mode;   // 0770
  gid_t admin_gid;     // the administrators group
  int32_t inherit_handle;  // always 0: descriptors are close-on-exec
};

// Fills `out` from the installation's administrators group. 0 on success;
// -1 with errno when the group cannot be found (1332).
int os_BuildSecurityAttributes(OsSecurityAttributes* out);

// Gives an open file or directory the attributes' group and mode. When the
// group cannot be set (not a member), the group loses its access instead, so
// no one beyond the owner and root is let in. The path form works through a
// descriptor of the object (an O_PATH one for a socket) and refuses a
// symlink with 5. 0, or -1 with errno.
int os_ApplySecurityFd(int fd, const OsSecurityAttributes* sa, bool is_dir);
int os_ApplySecurityPath(const char* path, const OsSecurityAttributes* sa, bool is_dir);

// mkdir -p with the attributes on every directory it creates. 0, or -1.
int os_MakeSecureDirs(const char* path, const OsSecurityAttributes* sa);
