// The library's registry access: settings addressed under
// SOFTWARE\Quenvald\Vantorix live per installed product, a process may
// redirect its HKEY_LOCAL_MACHINE accesses to HKEY_CURRENT_USER, and on an
// XPAC controller every write is wrapped in write-filter commands.
#pragma once

#include <cstdint>

#include "platform/os_registry.h"

struct OsSecurityAttributes;

// Reads when `access` has KEY_QUERY_VALUE, writes otherwise. For a read,
// type, data and size behave as in the system's value query; for a write the
// type and size are taken from *type and *size. Returns a Windows code.
int32_t reg_AccessValue(HKEY hive, const char* key_path, uint32_t access, const char* value_name,
                        uint32_t* type, void* data, uint32_t* size);
int32_t reg_DeleteValue(HKEY hive, const char* key_path, const char* value_name);

int reg_IsUserRedirect();
void reg_SetUserRedirect();
void reg_ClearUserRedirect();

// The system's key creation, value write and value deletion, wrapped in the
// write-filter commands on an XPAC controller.
int32_t reg_CreateKeyEx(HKEY hive, const char* subkey, uint32_t reserved, const char* cls,
                        uint32_t options, uint32_t sam, const OsSecurityAttributes* sa, HKEY* out,
                        uint32_t* disposition);
int32_t reg_SetValueEx(HKEY key, const char* name, uint32_t reserved, uint32_t type,
                       const uint8_t* data, uint32_t size);
int32_t reg_DeleteValueEx(HKEY key, const char* name);

// 1 ready to write / done; 0 when the write-filter command cannot be started.
int reg_EwfBeginWrite();
int reg_EwfEndWrite();
