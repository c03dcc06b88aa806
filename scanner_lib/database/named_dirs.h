// Named directories: the runtime's directories have names such as
// VTX_CURRENT_CONFIG, looked up in the environment, with a default below the
// product's root directory. An environment value may instead point into the
// registry: %\<hive>\<key path>\<value name>%.
//
// On Linux the default root of a product is "/var/lib/<product in lower
// case>" unless the registry value "Root:" (SOFTWARE\Quenvald\Vantorix of
// HKEY_LOCAL_MACHINE, the product's own key first) gives it. The user's
// local application-data folder is $XDG_DATA_HOME, else
// $HOME/.local/share. Texts from the environment and the registry are
// returned as they are; files are looked at through their Linux form
// ('\' read as '/', a leading drive prefix as "/"). A directory of another
// server is a UNC text ("\\server\...") that is never looked for locally.
//
// Every result lies in a buffer of its operation, valid until that
// operation is called again: one caller at a time.
#pragma once

#include <cstddef>
#include <cstdint>

// A name has at most this many characters.
inline constexpr size_t kPathMaxName = 249;

// Windows access rights understood by path_CheckAccess.
inline constexpr uint32_t kPathGenericRead = 0x80000000u;
inline constexpr uint32_t kPathGenericWrite = 0x40000000u;
inline constexpr uint32_t kPathGenericExecute = 0x20000000u;
inline constexpr uint32_t kPathGenericAll = 0x10000000u;
inline constexpr uint32_t kPathFileReadData = 0x0001u;
inline constexpr uint32_t kPathFileWriteData = 0x0002u;
inline constexpr uint32_t kPathFileAppendData = 0x0004u;
inline constexpr uint32_t kPathFileReadEa = 0x0008u;
inline constexpr uint32_t kPathFileWriteEa = 0x0010u;
inline constexpr uint32_t kPathFileExecute = 0x0020u;
inline constexpr uint32_t kPathFileDeleteChild = 0x0040u;
inline constexpr uint32_t kPathFileReadAttributes = 0x0080u;
inline constexpr uint32_t kPathFileWriteAttributes = 0x0100u;
inline constexpr uint32_t kPathDelete = 0x10000u;
inline constexpr uint32_t kPathReadControl = 0x20000u;
inline constexpr uint32_t kPathWriteDac = 0x40000u;
inline constexpr uint32_t kPathWriteOwner = 0x80000u;
inline constexpr uint32_t kPathSynchronize = 0x100000u;

// The directory of a name: the environment's value (a name beginning with
// KRV_ is looked up as VTX_ and the rest), the registry text a reference
// value points to, or "<root>/<BASE NAME>" (the base name is the name
// without a leading VTX_, in upper case; the root keeps its case). NULL with
// errno 22 for a name longer than 249 characters or a missing name, 123 for
// one whose base name would leave the root (a separator, "." or "..").
const char* path_ResolveNamed(const char* name);

// As path_ResolveNamed; the user-data directories REPLAY_OPTIONS,
// EXPORTED_DATA and EXPORTED_IMAGES are created (one level, with the
// library's security attributes) and, when the process may not write there,
// replaced by <local application data>/Quenvald/<product>/<base name>.
const char* path_GetNamed(const char* name);

// The root directory of the installed product, or of another one. NULL with
// errno 123 for a product name that is not one path component.
const char* path_GetRoot();
const char* path_GetRootFor(const char* product);

// 'D' on an XPAC controller, else 'C' (there is no system directory to ask).
char path_GetSystemDrive();

// 1 when the process may access the file or directory with the rights in
// the Windows access mask (generic rights allowed), else 0; every failure
// gives 0.
int path_CheckAccess(const char* path, uint32_t access);

// The directory of a name as seen for a server (NULL: the local one): for
// this computer the local named directory; for a file URL the URL itself
// (VTX_LOGGED_DATA) or the nearest directory upward from it that is named
// after the base name and holds a file; for another computer the
// environment's value or "\\server\<product>\<base name>" (a name without
// the VTX_ prefix: "\\server\<name>"). NULL when no local directory can be
// resolved, or with errno 123 for a server name that is not a host name.
const char* path_ResolveForServer(const char* server, const char* name);
