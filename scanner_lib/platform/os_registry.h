// The registry store: one directory per key, a key's values in its file
// "values.reg" (registry-export text, one line per value). Key and value
// names match ignoring ASCII case and keep the case they were created with.
// Every function returns a Windows error code (0 on success), as the system's
// registry calls do; none of them touches errno.
#pragma once

#include <cstdint>

struct OsSecurityAttributes;

typedef struct OsRegKey* HKEY;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)
#define HKEY_USERS ((HKEY)(uintptr_t)0x80000003u)
#define HKEY_CURRENT_CONFIG ((HKEY)(uintptr_t)0x80000005u)

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Create options and dispositions.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_OPTION_VOLATILE = 1;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

// Change-notification filters.
inline constexpr uint32_t REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr uint32_t REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr uint32_t REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr uint32_t REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Opens an existing key below `parent` (a predefined root, a connected
// remote root or an open key). `subkey` uses '\' between components and may
// be empty (a new handle on parent). 2 when missing, 5 when the store's files
// deny the requested access.
int32_t os_RegOpenKeyEx(HKEY parent, const char* subkey, uint32_t options, uint32_t sam, HKEY* out);

// Opens or creates a key and its missing parents. The disposition tells
// whether this call created it; of two processes creating one key at once,
// exactly one is told REG_CREATED_NEW_KEY. With REG_OPTION_VOLATILE the key
// lives in the object directory and vanishes with it (missing parents are
// made persistent unless their own parent is volatile); below a volatile key
// only volatile keys can be made (1021). `sa` may be null (default security:
// modes 0770/0660, the process's group).
int32_t os_RegCreateKeyEx(HKEY parent, const char* subkey, uint32_t reserved, const char* cls,
                          uint32_t options, uint32_t sam, const OsSecurityAttributes* sa, HKEY* out,
                          uint32_t* disposition);

// The system's size contract: with data null, *size gets the needed size and
// the result is 0; with a buffer too small, *size gets the needed size and
// the result is 234; a missing value gives 2. The data is returned exactly as
// stored (no terminator is added). `type` and `reserved` may be null.
// A values file of which not one line can be read gives 1015.
int32_t os_RegQueryValueEx(HKEY key, const char* name, uint32_t* reserved, uint32_t* type,
                           uint8_t* data, uint32_t* size);

// Writes a value atomically (temporary file and rename, under a lock).
// A null or empty name is the default value.
int32_t os_RegSetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                         const uint8_t* data, uint32_t size);

int32_t os_RegDeleteValue(HKEY key, const char* name);

// Enumerates values in a stable order; 259 after the last. The name buffer
// contract is that of the system: *name_len in characters without the
// terminator on return; 234 when the name or data does not fit.
int32_t os_RegEnumValue(HKEY key, uint32_t index, char* name, uint32_t* name_len,
                        uint32_t* reserved, uint32_t* type, uint8_t* data, uint32_t* size);

// Enumerates subkey names; 259 after the last.
int32_t os_RegEnumKeyEx(HKEY key, uint32_t index, char* name, uint32_t* name_len);

// Deletes a key that has no subkeys (5 when it has some; 2 when missing).
int32_t os_RegDeleteKey(HKEY parent, const char* subkey);

// Closing a predefined root is allowed and does nothing.
int32_t os_RegCloseKey(HKEY key);

// Local names (null, "", ".", the own computer name, with or without a
// leading "\\") give the local root; another computer's root is the tree
// hosts/<host>/ of the registry root, and 53 when it is not there.
int32_t os_RegConnectRegistry(const char* machine, HKEY hive, HKEY* out);

// Signals `event` (an os_event descriptor) once, at the next change of the
// key matching `filter`, or when the key handle is closed. With
// `asynchronous` 0 the call itself waits for the change instead.
int32_t os_RegNotifyChangeKeyValue(HKEY key, int watch_subtree, uint32_t filter, int event,
                                   int asynchronous);

// Moves on with every event a change notification sets, before and after
// the set. An event that only a notification sets, found clear while the
// count was N, is still clear while it is N: its owner need not ask the
// kernel.
uint64_t os_RegNotifySignalCount();
