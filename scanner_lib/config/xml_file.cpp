#include "config/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "database/process_util.h"
#include "platform/os_error.h"
#include "platform/os_fd.h"
#include "platform/os_tmpfile.h"

// There is no file module in the os layer yet; these calls translate errno
// right after each POSIX call, as the os layer does.

namespace {

std::atomic<unsigned> g_staging_counter{0};

}  // namespace

std::string xmlfile_NativePath(std::string_view path) {
  std::string out;
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    path.remove_prefix(2);
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) out.push_back('/');
  }
  out.reserve(out.size() + path.size());
  for (const char ch : path) out.push_back(ch == '\\' ? '/' : ch);
  return out;
}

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

int xmlfile_Replace(const std::string& path, std::string_view data) {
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
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  if (sa == nullptr) return -1;
  OsTmpFile tmp;
  if (os_TmpFileCreate(dir + "/" + base, sa, &tmp) != 0) return -1;
  if (!data.empty() && os_WriteAll(tmp.fd, data.data(), static_cast<uint32_t>(data.size())) < 0) {
    OsErrorKeeper keep;
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  if (fsync(tmp.fd) != 0) {
    os_SetErrorFromErrno();
    OsErrorKeeper keep;
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  // A name of its own first, then the rename that replaces the old file in
  // one step.
  std::string staging;
  for (int attempt = 0;; ++attempt) {
    staging = dir + "/." + base + "." + std::to_string(getpid()) + "." +
              std::to_string(++g_staging_counter) + ".new";
    if (os_TmpFilePublish(&tmp, staging) == 0) break;
    if (errno != oserr::kAlreadyExists || attempt == 100) {
      OsErrorKeeper keep;
      os_TmpFileDiscard(&tmp);
      return -1;
    }
  }
  if (rename(staging.c_str(), path.c_str()) != 0) {
    os_SetErrorFromErrno();
    OsErrorKeeper keep;
    unlink(staging.c_str());
    os_TmpFileDiscard(&tmp);
    return -1;
  }
  os_TmpFileDiscard(&tmp);
  return 0;
}
