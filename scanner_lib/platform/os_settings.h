// The os layer's own settings (environment, prefix VTXOS_), read at each
// call so a test can point a process at its own directories.
#pragma once

#include <string>

// Directory of named kernel objects (VTXOS_OBJECT_DIR).
std::string os_SettingObjectDir();
// The same without a copy, for callers that only compare it; valid until
// the environment changes.
const char* os_SettingObjectDirText();
// Root of the registry store (VTXOS_REGISTRY).
std::string os_SettingRegistryRoot();
// The installation's administrators group (VTXOS_ADMIN_GROUP).
std::string os_SettingAdminGroup();
// File receiving the event log instead of syslog, or empty (VTXOS_EVENTLOG).
std::string os_SettingEventLogFile();
// File receiving debugger output instead of syslog, or empty
// (VTXOS_DEBUGGER_OUTPUT).
std::string os_SettingDebuggerOutputFile();
// Marker file whose presence means an XPAC controller, or empty
// (VTXOS_XPAC_MARKER; absent by default).
std::string os_SettingXpacMarker();
// Absolute path of the write-filter manager (VTXOS_EWFMGR).
std::string os_SettingEwfManager();
// The user locale's fractional digits and leading-zero rule, which Linux
// locales do not carry (VTXOS_LOCALE_DIGITS, default "2";
// VTXOS_LOCALE_LZERO, default "1": a leading zero). Texts as given.
std::string os_SettingLocaleDigits();
std::string os_SettingLocaleLeadingZero();
