// Publishing a file whole: it is written under no name (or a temporary one)
// and linked to its final name at the end, failing with 183 when that name
// exists. Internal to the os layer (sections and mutexes).
#pragma once

#include <cstddef>
#include <string>

struct OsSecurityAttributes;

struct OsTmpFile {
  int fd = -1;
  std::string temp_path;  // empty when the file has no name yet
};

// A new empty file in the directory of `final_path`, with the attributes'
// group and mode. 0, or -1 with errno.
int os_TmpFileCreate(const std::string& final_path, const OsSecurityAttributes* sa, OsTmpFile* out);
// Sizes the unpublished file to `size` bytes with their room taken on the
// disk now, so that writing through a mapping of it never finds the disk
// full (which would end the process with SIGBUS). 0, or -1 with errno (112
// when there is no room).
int os_TmpFileReserve(OsTmpFile* file, size_t size);
// Gives the file its final name; the descriptor stays open. 0, or -1 with
// errno (183 when the name exists).
int os_TmpFilePublish(OsTmpFile* file, const std::string& final_path);
// Closes an unpublished file and removes what it left.
void os_TmpFileDiscard(OsTmpFile* file);
