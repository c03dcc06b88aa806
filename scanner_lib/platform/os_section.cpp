/*
 * Creates, opens and closes shared memory that processes find by name. Creation reserves a
 * temporary file, maps it, runs the caller's layout on the view and only then publishes the file
 * at the path built from the name. Opening builds the path the same way and takes the size from
 * the file itself. Both fill an OsSection, whose view, size and handle os_CloseSection needs
 * unchanged to unmap and close.
 */
#include "platform/os_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/os_error.h"
#include "platform/os_objdir.h"
#include "platform/os_security.h"
#include "platform/os_tmpfile.h"

namespace {

int fail_errno() {
  os_SetErrorFromErrno();
  return -1;
}

}  // namespace

int os_CreateSection(const char* name, size_t size, const OsSecurityAttributes* sa,
                     OsSectionLayout layout, void* context, OsSection* out) {
  if (sa == nullptr || out == nullptr || size == 0) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::string path;
  if (os_ObjectPath(OsObjectType::kSection, name, sa, &path) != 0) return -1;
  OsTmpFile tmp;
  if (os_TmpFileCreate(path, sa, &tmp) != 0) return -1;
  if (os_TmpFileReserve(&tmp, size) != 0) {
    OsErrorKeeper keep;
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, tmp.fd, 0);
  if (view == MAP_FAILED) {
    OsErrorKeeper keep;
    os_SetErrorFromErrno();
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  if (layout != nullptr) layout(view, size, context);
  // From here on openers can find the name, so nothing that can fail comes after it.
  if (os_TmpFilePublish(&tmp, path) != 0) {
    OsErrorKeeper keep;
    munmap(view, size);
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  out->handle = tmp.fd;
  out->view = view;
  out->size = size;
  return 0;
}

int os_OpenSection(const char* name, OsSection* out) {
  if (out == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  std::string path;
  if (os_ObjectPath(OsObjectType::kSection, name, nullptr, &path) != 0) return -1;
  // Without O_CREAT a missing name stays an error, and O_NOFOLLOW rejects a symlink as the last
  // path component.
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail_errno();
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    OsErrorKeeper keep;
    os_SetErrorFromErrno();
    close(fd);
    return -1;
  }
  // mmap refuses a length of zero, so an empty file is turned away here.
  if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    os_SetError(S_ISREG(st.st_mode) ? oserr::kInvalidParameter : oserr::kFileNotFound);
    return -1;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (view == MAP_FAILED) {
    OsErrorKeeper keep;
    os_SetErrorFromErrno();
    close(fd);
    return -1;
  }
  out->handle = fd;
  out->view = view;
  out->size = size;
  return 0;
}

int os_CloseSection(OsSection* section) {
  if (section == nullptr || section->view == nullptr) {
    os_SetError(oserr::kInvalidHandle);
    return -1;
  }
  int rc = 0;
  if (munmap(section->view, section->size) != 0) rc = fail_errno();
  // The descriptor is closed even if munmap failed; the first failure's code is the one reported.
  if (close(section->handle) != 0 && rc == 0) rc = fail_errno();
  // A null view makes a second close of the same section fail with kInvalidHandle.
  section->view = nullptr;
  section->handle = -1;
  section->size = 0;
  return rc;
}
