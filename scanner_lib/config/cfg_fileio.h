// Files of a configuration directory as the configuration readers and
// writers use them: opened for reading (or created empty), or for writing
// in place, read or written at an offset, their last-write time. Paths are taken as callers write
// them ('\' separators, perhaps a drive prefix). Failures carry Windows codes in errno and the last
// error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_time.h"

class CfgFile {
 public:
  CfgFile() = default;
  ~CfgFile();
  CfgFile(const CfgFile&) = delete;
  CfgFile& operator=(const CfgFile&) = delete;

  // Opens an existing file for reading; with create, a missing one is
  // created empty first (with the security attributes; a symlink in its
  // place is refused with 5). 0, or -1 with errno.
  int Open(const std::string& path, bool create = false);
  // Opens for reading and writing in place, never truncated; with create, a
  // missing file is made (with the security attributes; *created, when
  // given, tells whether it was). A symbolic link or anything but a regular
  // file in its place is refused (5), and so is a read-only file. 0, or -1
  // with errno.
  int OpenForWrite(const std::string& path, bool create, bool* created = nullptr);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }

  // Reads up to count bytes from offset; *got receives how many came (fewer
  // only at the end of the file). 0, or -1 with errno.
  int ReadAt(uint64_t offset, void* buf, size_t count, size_t* got);
  // Reads exactly count bytes: a file that ends first fails with 38
  // (ERROR_HANDLE_EOF).
  int ReadExactAt(uint64_t offset, void* buf, size_t count);
  // Writes all count bytes at offset. 0, or -1 with errno.
  int WriteAt(uint64_t offset, const void* buf, size_t count);
  // Takes the disk room for count bytes at offset now, the file's length
  // unchanged, so that writing them later cannot find the disk full (112).
  // On a file system that cannot say so in advance, nothing is taken. 0, or
  // -1 with errno.
  int Reserve(uint64_t offset, size_t count);
  // Sets the last-write time to now, content untouched. 0, or -1 with errno.
  int Touch();

  // The last-write time as calendar fields in UTC. 0, or -1 with errno.
  int GetWriteTime(OsSystemTime* out);

 private:
  int OpenChecked(const std::string& path, int flags, bool create, bool* created);
  // 0 when the file is open and the range can be addressed.
  int CheckRange(uint64_t offset, size_t count) const;
  int fd_ = -1;
};

// Writes into several files of a configuration directory in place, all of
// it or nothing: every file is opened (made when missing) and the room of
// every piece taken on the disk before the first byte is written, so that a
// file that may not be written or a full disk fails the save with no file
// changed. Files it made are removed again when the writes do not happen.
class CfgInPlaceWrites {
 public:
  CfgInPlaceWrites() = default;
  ~CfgInPlaceWrites();
  CfgInPlaceWrites(const CfgInPlaceWrites&) = delete;
  CfgInPlaceWrites& operator=(const CfgInPlaceWrites&) = delete;

  // A piece for the file at path (as callers write paths); the data must
  // stay valid until Write.
  void Add(const std::string& path, uint64_t offset, const void* data, size_t size);
  // Opens each file and takes the room of its pieces. 0, or -1 with errno.
  int Prepare();
  // Writes every piece, file by file in the order first added; after each
  // file, `after_file` (may be empty) is called with its path. 0, or -1 with
  // errno.
  int Write(const std::function<void(const std::string& path)>& after_file = {});

 private:
  struct Piece {
    uint64_t offset;
    const void* data;
    size_t size;
  };
  struct File {
    std::string path;
    std::vector<Piece> pieces;
    CfgFile file;
    bool created = false;
  };
  void RemoveMade();
  std::vector<std::unique_ptr<File>> files_;
  bool written_ = false;
};

// Whether a regular file is there.
bool cfgio_FileExists(const std::string& path);

// The process's current directory, or "" with errno.
std::string cfgio_CurrentDirectory();

// The text after the last separator ('\' or '/'); "" when there is none.
std::string cfgio_LastComponent(const std::string& path);

// dir, a backslash and name into *out; a result longer than the 259
// characters a configuration file name may have fails with 206.
bool cfgio_FileName(const std::string& dir, const char* name, std::string* out);

// The path without its last component: "." when it has no separator.
std::string cfgio_Parent(const std::string& path);

// Whether two directory paths name the same directory as the configuration
// code compares them: separators of either kind, a trailing one ignored,
// letters in any case.
bool cfgio_SameDirectory(const std::string& a, const std::string& b);
