/*
 * Looks up each setting in the environment at the moment of the call and falls back to a built-in
 * default, with nothing cached between calls.
 */
#include "platform/os_settings.h"

#include <cstdlib>

namespace {

// A variable set to an empty text counts as unset and yields the fallback.
std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  return fallback;
}

}  // namespace

// Built on the pointer form so that both share one default.
std::string os_SettingObjectDir() { return os_SettingObjectDirText(); }

const char* os_SettingObjectDirText() {
  // Returns the environment's own storage rather than a copy, so this cannot go through setting(),
  // whose string would die on return.
  const char* v = std::getenv("VTXOS_OBJECT_DIR");
  return v != nullptr && *v != '\0' ? v : "/dev/shm/vantorix";
}

std::string os_SettingRegistryRoot() {
  return setting("VTXOS_REGISTRY", "/var/lib/vantorix/registry");
}

std::string os_SettingAdminGroup() { return setting("VTXOS_ADMIN_GROUP", "root"); }

std::string os_SettingEventLogFile() { return setting("VTXOS_EVENTLOG", ""); }

std::string os_SettingDebuggerOutputFile() { return setting("VTXOS_DEBUGGER_OUTPUT", ""); }

std::string os_SettingXpacMarker() { return setting("VTXOS_XPAC_MARKER", ""); }

std::string os_SettingEwfManager() { return setting("VTXOS_EWFMGR", "/usr/sbin/ewfmgr"); }

std::string os_SettingLocaleDigits() { return setting("VTXOS_LOCALE_DIGITS", "2"); }

std::string os_SettingLocaleLeadingZero() { return setting("VTXOS_LOCALE_LZERO", "1"); }
