#include "database/server_names.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_process.h"

namespace {

constexpr std::string_view kMailslotPrefix = "\\\\.\\mailslot\\";
constexpr size_t kMailslotBufferSize = 52;
// 52 bytes less the 13 of the prefix and one for the NUL.
constexpr size_t kMaxMailslotName = kMailslotBufferSize - kMailslotPrefix.size() - 1;  // 38

// The computer's name as the system gives it: 15 characters at most.
constexpr uint32_t kComputerNameBufferSize = 16;

char g_mailslot_path[kMailslotBufferSize];

std::mutex g_computer_name_lock;
char g_computer_name[kComputerNameBufferSize];

// The own computer name, fetched while the buffer is empty. A name that does
// not fit counts as not fetched, so it is asked for again next time.
std::string own_computer_name() {
  std::lock_guard<std::mutex> guard(g_computer_name_lock);
  if (g_computer_name[0] == '\0') {
    OsErrorKeeper keep;
    uint32_t size = kComputerNameBufferSize;
    // A failed call may leave text behind, and an empty first byte is what marks the name as not
    // fetched.
    if (os_GetComputerName(g_computer_name, &size) == 0) g_computer_name[0] = '\0';
  }
  // The returned string is copied while the lock is still held.
  return g_computer_name;
}

bool names_this_machine(std::string_view name) {
  if (name.empty() || name == "." || os_EqualNoCase(name, "localhost") || name == "127.0.0.1") {
    return true;
  }
  const std::string own = own_computer_name();
  return !own.empty() && os_EqualNoCase(name, own);
}

}  // namespace

int net_IsLocalServer(const char* name) {
  if (name == nullptr) return 1;
  const std::string_view text(name);
  if (names_this_machine(text)) return 1;
  const bool connection_string = os_StartsNoCase(text, "PROVIDER=");
  const bool path = text.size() >= 2 && (text[1] == ':' || text[0] == '\\');
  if (connection_string || path) return 0;
  char host[256] = {};
  OsUrlComponents c{};
  c.struct_size = sizeof(c);
  c.host_name = host;
  c.host_name_length = sizeof(host);
  OsErrorKeeper keep;
  if (net_CrackUrl(name, 0, 0, &c) == 0) return 0;
  // An empty host (file:///x) is not a name of this machine.
  const std::string_view h(host, c.host_name_length);
  return !h.empty() && names_this_machine(h) ? 1 : 0;
}

int net_ClassifyServer(const char* name) {
  if (net_IsLocalServer(name) != 0) return kServerLocalOrName;
  char scheme[32] = {};
  OsUrlComponents c{};
  c.struct_size = sizeof(c);
  c.scheme = scheme;
  c.scheme_length = sizeof(scheme);
  OsErrorKeeper keep;
  if (net_CrackUrl(name, 0, 0, &c) == 0) return kServerLocalOrName;
  const std::string_view s(scheme, c.scheme_length);
  if (os_EqualNoCase(s, "file")) return kServerFileUrl;
  if (os_EqualNoCase(s, "http") || os_EqualNoCase(s, "https")) return kServerHttpUrl;
  return s.empty() ? kServerLocalOrName : kServerOtherUrl;
}

int net_CrackUrl(const char* url, uint32_t length, uint32_t flags, OsUrlComponents* c) {
  if (url == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return 0;
  }
  // Never reads past the refusal limit to measure the text.
  const size_t size = length != 0 ? length : strnlen(url, kNetMaxUrlText);
  if (size >= kNetMaxUrlText) {
    os_SetError(oserr::kInvalidParameter);
    return 0;
  }
  return os_CrackUrl(url, static_cast<uint32_t>(size), flags, c);
}

const char* net_MailslotPath(const char* name) {
  if (name == nullptr) {
    os_SetError(oserr::kInvalidParameter);
    return nullptr;
  }
  // Looking one character past the limit is enough to tell 38 from too long. A refused name leaves
  // the previous path intact.
  const size_t size = strnlen(name, kMaxMailslotName + 1);
  if (size > kMaxMailslotName) {
    os_SetError(oserr::kInvalidParameter);
    return nullptr;
  }
  std::memcpy(g_mailslot_path, kMailslotPrefix.data(), kMailslotPrefix.size());
  std::memcpy(g_mailslot_path + kMailslotPrefix.size(), name, size);
  // With 38 characters the NUL lands at index 51, the last byte of the buffer.
  g_mailslot_path[kMailslotPrefix.size() + size] = '\0';
  return g_mailslot_path;
}
