// Splitting a URL into its parts: scheme, user, password, host, port, path
// and extra information (query or fragment).
#pragma once

#include <cstdint>

inline constexpr int32_t kOsUrlSchemeUnknown = -1;
inline constexpr int32_t kOsUrlSchemeFtp = 1;
inline constexpr int32_t kOsUrlSchemeHttp = 3;
inline constexpr int32_t kOsUrlSchemeHttps = 4;
inline constexpr int32_t kOsUrlSchemeFile = 5;

inline constexpr int32_t kOsErrorInternetInvalidUrl = 12005;
inline constexpr int32_t kOsErrorInternetUnrecognizedScheme = 12006;

// The parts wanted and where they go. For each text part, on the way in:
// length 0: not wanted, left alone; a null pointer and a non-zero length:
// the pointer is set into the URL itself (not terminated; never write
// through it) and the length to the part's; a buffer and its size: the part
// is copied there, terminated, and the length becomes the part's length
// without the terminator. A part the URL does not have gives a null pointer
// (pointer mode) or an empty text, and length 0.
struct OsUrlComponents {
  uint32_t struct_size;  // sizeof(OsUrlComponents)
  char* scheme;
  uint32_t scheme_length;
  int32_t scheme_number;  // kOsUrlScheme*, always set
  char* host_name;
  uint32_t host_name_length;
  uint16_t port;  // always set: the URL's, else the scheme's default (0 if none)
  char* user_name;
  uint32_t user_name_length;
  char* password;
  uint32_t password_length;
  char* url_path;
  uint32_t url_path_length;
  char* extra_info;
  uint32_t extra_info_length;
};

// Cracks `url` (`length` characters; 0: up to its terminator). flags must be
// 0. Known schemes: http (port 80), https (443), ftp (21), file; any other
// scheme is cracked as unknown with port 0. The authority ends at the first
// '/', '?' or '#'; the user information ends at its last '@' and splits into
// user and password at its first ':'; a host in [..] is an IPv6 address
// (returned without the brackets).
// 1, or 0 with the cause in errno and the last error: 12006 for a text that
// is not scheme:..., 12005 for a malformed authority or port, 122 for a
// buffer that is too small (its length then holds the size needed with the
// terminator, and nothing else is written), 87 for bad arguments.
int os_CrackUrl(const char* url, uint32_t length, uint32_t flags, OsUrlComponents* c);
