// Files of the XML wrapper: read whole from a descriptor of our own, and
// replaced whole so that a crash never leaves a truncated document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A path as callers write it (with '\' and perhaps a drive prefix "X:") in
// the form the system opens.
std::string xmlfile_NativePath(std::string_view path);

// Reads a regular file whole. 0, or -1 with errno (2 or 3 when it is not
// there, 5 when it is not a regular file, 8 when it holds more than
// max_size bytes or its data cannot be held: such a file is refused before
// its data is read).
int xmlfile_Read(const std::string& path, size_t max_size, std::string* out);

// Writes the data to a new file in the same directory, flushes it and
// renames it over path. 0, or -1 with errno; path is untouched on failure.
int xmlfile_Replace(const std::string& path, std::string_view data);
