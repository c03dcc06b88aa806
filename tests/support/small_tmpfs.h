// A tmpfs of a given size mounted on a directory of the test's own, for what
// happens when a disk fills up. Mounting needs the privilege to mount
// (root); where that is missing, Mount fails and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vtxtest {

class SmallTmpfs {
 public:
  SmallTmpfs() = default;
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  ~SmallTmpfs() {
    if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
  }

  // Mounts `bytes` of tmpfs (a multiple of the page size) on dir, made
  // when missing. False when this process may not mount.
  bool Mount(const std::string& dir, size_t bytes) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("vtx-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      return false;
    dir_ = dir;
    return true;
  }

  // Mounts it on dir and makes dir/objects the object directory (which this
  // process and the ones it starts create there). False as Mount.
  bool MountObjectDir(const std::string& dir, size_t bytes) {
    if (!Mount(dir, bytes)) return false;
    setenv("VTXOS_OBJECT_DIR", objects().c_str(), 1);
    return true;
  }
  std::string objects() const { return dir_ + "/objects"; }

  // Takes all the room that is left, with a file `name` in it.
  bool Fill(const std::string& name) const {
    const int fd = open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    off_t size = 0;
    for (off_t step = 1 << 20; step >= 4096;) {
      if (posix_fallocate(fd, size, step) == 0)
        size += step;
      else
        step /= 2;
    }
    close(fd);
    return true;
  }

 private:
  std::string dir_;
};

// The files below dir (none for a tree that holds only folders), for a
// check that nothing was left.
inline std::string FilesBelow(const std::string& dir) {
  std::string names;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec)) names += it->path().string().substr(dir.size()) + " ";
  }
  return names;
}

}  // namespace vtxtest
