// ASCII case, as Windows folds the names it matches ignoring case (registry
// names, object and port names, keywords). Only A-Z and a-z fold: bytes
// above 127 are Windows-1252 text and stay as they are, and the process
// locale (which a Qt host sets from the environment) changes nothing.
//
// Header only, so that the structs facility and hmp-sim use it without
// linking the os layer.
#pragma once

#include <cstddef>
#include <string_view>

inline constexpr char os_AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline constexpr char os_AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline constexpr bool os_EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (os_AsciiLower(a[i]) != os_AsciiLower(b[i])) return false;
  return true;
}

inline constexpr bool os_StartsNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && os_EqualNoCase(s.substr(0, prefix.size()), prefix);
}
