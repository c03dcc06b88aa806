/*
 * Answers platform questions from two results, the system's version information and a look for the
 * controller's marker file, each worked out once at the first question and kept, so a marker that
 * appears or goes later is not noticed.
 */
#include "database/platform_info.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/os_process.h"
#include "platform/os_settings.h"

namespace {

const OsVersionInfo& version() {
  static const OsVersionInfo info = [] {
    OsVersionInfo v{};
    os_GetVersionInfo(&v);
    return v;
  }();
  return info;
}

// Only the controller's presence counts; nothing of it is ever called.
char g_xpac_token;

std::once_flag g_xpac_once;
void* g_xpac_handle = nullptr;

}  // namespace

uint32_t os_GetPlatformId() { return version().platform_id; }

uint32_t os_GetMajorVersion() { return version().major_version; }

void* os_IsXpacController() {
  std::call_once(g_xpac_once, [] {
    // An empty setting counts as no controller, without a look at the file system.
    const std::string marker = os_SettingXpacMarker();
    if (!marker.empty() && access(marker.c_str(), F_OK) == 0) g_xpac_handle = &g_xpac_token;
  });
  return g_xpac_handle;
}

int os_ReleaseXpacLibrary() { return 1; }
