// Files of the XML wrapper: read whole from a descriptor of our own, and
// replaced whole so that a crash never leaves a truncated document. Paths
// are in the Linux form (os_NativePath).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Reads a regular file whole. 0, or -1 with errno (2 or 3 when it is not
// there, 5 when it is not a regular file, 8 when it holds more than
// max_size bytes or its data cannot be held: such a file is refused before
// its data is read).
int xmlfile_Read(const std::string& path, size_t max_size, std::string* out);

// A replacement of a file made ready: its data written and flushed under a
// name of its own beside the file, with the file's mode and group. Removed
// unless it is published.
class XmlFileStage {
 public:
  XmlFileStage() = default;
  ~XmlFileStage() { Discard(); }
  XmlFileStage(const XmlFileStage&) = delete;
  XmlFileStage& operator=(const XmlFileStage&) = delete;

  bool ready() const { return !staging_.empty(); }
  void Discard();

 private:
  friend int xmlfile_Stage(const std::string& path, std::string_view data, XmlFileStage* out);
  friend int xmlfile_Publish(XmlFileStage* stage);
  std::string path_;
  std::string staging_;
};

// Makes the replacement of path ready, with everything that can fail done
// except the rename: a file there that its caller may not write (read-only
// for everyone, or not writable by this user; as the binary writers open
// it) is refused with 5. A new file gets the security attributes, a
// replacement the mode and group of the file it replaces (the group when
// this user may give it, else no group access). 0, or -1 with errno;
// path is untouched.
int xmlfile_Stage(const std::string& path, std::string_view data, XmlFileStage* out);
// Renames a ready replacement over its file. 0, or -1 with errno (the
// replacement is removed and the file untouched).
int xmlfile_Publish(XmlFileStage* stage);

// xmlfile_Stage, then xmlfile_Publish.
int xmlfile_Replace(const std::string& path, std::string_view data);
