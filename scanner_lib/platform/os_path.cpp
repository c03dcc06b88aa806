/*
 * Rewrites Windows-style paths for Linux as plain text, without touching the file system or
 * resolving "." and "..".
 */
#include "platform/os_path.h"

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::string os_NativePath(std::string_view path) {
  std::string out;
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    path.remove_prefix(2);
    // "C:" becomes "/" and "C:temp" becomes "/temp"; "C:\temp" already brings its own separator.
    if (path.empty() || (path[0] != '\\' && path[0] != '/')) out.push_back('/');
  }
  out.reserve(out.size() + path.size());
  for (char c : path) out.push_back(c == '\\' ? '/' : c);
  return out;
}
