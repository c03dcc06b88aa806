// Files of a configuration directory as the configuration readers use them:
// opened for reading (or created empty), read at an offset, their
// last-write time. Paths are taken as callers write them ('\' separators,
// perhaps a drive prefix). Failures carry Windows codes in errno and the
// last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/os_time.h"

class CfgFile {
 public:
  CfgFile() = default;
  ~CfgFile();
  CfgFile(const CfgFile&) = delete;
  CfgFile& operator=(const CfgFile&) = delete;

  // Opens an existing file for reading; with create, a missing one is
  // created empty first. 0, or -1 with errno.
  int Open(const std::string& path, bool create = false);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to count bytes from offset; *got receives how many came (fewer
  // only at the end of the file). 0, or -1 with errno.
  int ReadAt(uint64_t offset, void* buf, size_t count, size_t* got);
  // Reads exactly count bytes: a file that ends first fails with 38
  // (ERROR_HANDLE_EOF).
  int ReadExactAt(uint64_t offset, void* buf, size_t count);

  // The last-write time as calendar fields in UTC. 0, or -1 with errno.
  int GetWriteTime(OsSystemTime* out);

 private:
  int fd_ = -1;
};

// Whether a regular file is there.
bool cfgio_FileExists(const std::string& path);

// The process's current directory, or "" with errno.
std::string cfgio_CurrentDirectory();

// The text after the last separator ('\' or '/'); "" when there is none.
std::string cfgio_LastComponent(const std::string& path);
