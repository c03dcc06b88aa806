// Paths that callers write in the Windows form: '\' separates, and a
// leading drive prefix "X:" stands for the root.
#pragma once

#include <string>
#include <string_view>

// The Linux form of a path: every '\' becomes '/', and a leading drive
// prefix is replaced by "/" ("C:\temp\a.log" is "/temp/a.log").
std::string os_NativePath(std::string_view path);
