// Server names: whether a name means this machine, another machine by name,
// or a URL; URL cracking for server names; mailslot paths.
#pragma once

#include <cstdint>

#include "platform/os_url.h"

// Server classes of net_ClassifyServer.
inline constexpr int kServerLocalOrName = 1;  // this machine, or a name that is no URL
inline constexpr int kServerOtherUrl = 2;     // a URL of a scheme other than file, http, https
inline constexpr int kServerFileUrl = 3;
inline constexpr int kServerHttpUrl = 4;  // http or https

// URL texts of this many characters or more are refused.
inline constexpr uint32_t kNetMaxUrlText = 1284;

// 1 when the name means this machine: absent, "", ".", "localhost",
// "127.0.0.1", the own computer name, or a URL whose host is one of these
// (all ignoring case); else 0.
int net_IsLocalServer(const char* name);

// kServer* class of the name.
int net_ClassifyServer(const char* name);

// os_CrackUrl for server names: texts of kNetMaxUrlText characters or more
// are refused (87). A password holding '@' cracks whole. 1 or 0.
int net_CrackUrl(const char* url, uint32_t length, uint32_t flags, OsUrlComponents* c);

// "\\.\mailslot\" followed by the name, in a process-wide buffer valid until
// the next call; NULL with errno 87 for an absent name or one longer than 38
// characters.
const char* net_MailslotPath(const char* name);
