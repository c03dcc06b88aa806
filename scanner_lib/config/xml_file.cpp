#include "config/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_file.h"
#include "platform/os_tmpfile.h"

// The file a replacement stands in for is opened through the os layer's
// file module (never through a symbolic link), and the replacement is made
// by its temporary-file module. The rest are POSIX calls the os layer has no
// primitive for (the read, the mode taken over, the rename), each
// translated right after it.

namespace {

std::atomic<unsigned> g_staging_counter{0};

}  // namespace

int xmlfile_Read(const std::string& path, size_t max_size, std::string* out) {
  // Non-blocking so that a FIFO in the file's place cannot hold us up.
  OsFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) {
    os_SetErrorFromErrno();
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    os_SetError(oserr::kAccessDenied);
    return -1;
  }
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > max_size) {
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  out->clear();
  try {
    out->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        os_SetErrorFromErrno();
        return -1;
      }
      if (n == 0) break;
      // The file may have grown since it was measured.
      if (static_cast<size_t>(n) > max_size - out->size()) {
        out->clear();
        os_SetError(oserr::kNotEnoughMemory);
        return -1;
      }
      out->append(buf, static_cast<size_t>(n));
    }
  } catch (const std::bad_alloc&) {
    out->clear();
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  return 0;
}

void XmlFileStage::Discard() {
  if (staging_.empty()) return;
  OsErrorKeeper keep;
  unlink(staging_.c_str());
  staging_.clear();
}

int xmlfile_Stage(const std::string& path, std::string_view data, XmlFileStage* out) {
  out->Discard();
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    os_SetError(oserr::kNotEnoughMemory);
    return -1;
  }
  const size_t slash = path.rfind('/');
  // The temporary file must live in the target's directory for the rename.
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  // A file that is there is replaced only where its caller could write it
  // in place, and the replacement takes over its mode and group. A symlink
  // in its place is replaced itself, never followed.
  struct stat old {};
  struct stat at {};
  bool replaces = false;
  if (lstat(path.c_str(), &at) == 0 && S_ISREG(at.st_mode)) {
    OsFd fd(os_OpenRegularFile(path.c_str(), O_WRONLY, false, nullptr, nullptr));
    if (fd.get() < 0) return -1;
    if (fstat(fd.get(), &old) != 0) return os_SetErrorFromErrno(), -1;
    replaces = true;
  }
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return -1;
  OsTmpFile tmp;
  if (os_TmpFileCreate(dir + "/" + base, sa, &tmp) != 0) return -1;
  auto fail = [&tmp](bool from_errno) {
    if (from_errno) os_SetErrorFromErrno();
    OsErrorKeeper keep;
    os_TmpFileDiscard(&tmp);
    return -1;
  };
  if (!data.empty() && os_WriteAll(tmp.fd, data.data(), static_cast<uint32_t>(data.size())) < 0)
    return fail(false);
  if (replaces) {
    mode_t mode = old.st_mode & 0777;
    if (fchown(tmp.fd, static_cast<uid_t>(-1), old.st_gid) != 0)
      mode &= ~static_cast<mode_t>(S_IRWXG);
    if (fchmod(tmp.fd, mode) != 0) return fail(true);
  }
  if (fsync(tmp.fd) != 0) return fail(true);
  // A name of its own first, then the rename that replaces the old file in
  // one step.
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = dir + "/." + base + "." + std::to_string(getpid()) + "." +
              std::to_string(++g_staging_counter) + ".new";
    if (os_TmpFilePublish(&tmp, staging) == 0) break;
    if (errno != oserr::kAlreadyExists || attempt == 100) return fail(false);
  }
  os_TmpFileDiscard(&tmp);
  out->path_ = path;
  out->staging_ = staging;
  return 0;
}

int xmlfile_Publish(XmlFileStage* stage) {
  if (!stage->ready()) {
    os_SetError(oserr::kInvalidParameter);
    return -1;
  }
  if (rename(stage->staging_.c_str(), stage->path_.c_str()) != 0) {
    os_SetErrorFromErrno();
    stage->Discard();
    return -1;
  }
  stage->staging_.clear();
  return 0;
}

int xmlfile_Replace(const std::string& path, std::string_view data) {
  XmlFileStage stage;
  if (xmlfile_Stage(path, data, &stage) != 0) return -1;
  return xmlfile_Publish(&stage);
}
