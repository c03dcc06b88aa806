// Which platform family the process runs on, and whether it runs on an XPAC
// controller.
#pragma once

#include <cstdint>

inline constexpr uint32_t kPlatformWin9x = 1;
inline constexpr uint32_t kPlatformNt = 2;

// Platform id (1 or 2) and major version, fetched at the first call.
uint32_t os_GetPlatformId();
uint32_t os_GetMajorVersion();

// Non-null when the process runs on an XPAC controller (looked at once).
void* os_IsXpacController();
// Forgets the controller marker; 1 when nothing was loaded.
int os_ReleaseXpacLibrary();
