// What a user may see of the runtime: access tests and filters over the
// device, processor and logger lists, the channel-group list built from
// them for a user interface, and the desktop permission of the registry.
//
// A device, processor or logger is accessible when its configuration file
// under the server's configuration root can be opened with the access asked
// for (a missing directory or a network path counts as accessible) and its
// print name is allowed by the environment's list (VTX_DEVICES,
// VTX_PROCESSORS, VTX_LOGGERS: print names separated by ';', compared
// ignoring case; unset allows all). A name that is not one plain path
// component never reaches a path and is not accessible.
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/capture_file.h"
#include "platform/os_file.h"
#include "runtime_client/rts_devices.h"
#include "runtime_client/rts_loggers.h"

inline constexpr uint32_t kRtsGenericRead = kOsGenericRead;
inline constexpr uint32_t kRtsGenericWrite = kOsGenericWrite;

// 1 when the list in the environment variable allows the print name.
int rts_EnvListAllows(const char* variable, const char* print_name);
// 1 when the path can be opened with the access (kRtsGenericRead or
// kRtsGenericWrite), or when its directory or network path is missing; 1
// for a UNC path on a URL server; else 0.
int rts_CanAccessPath(const char* path, uint32_t access);

int rts_IsDeviceAccessible(const char* server, const DeviceListRecord* record, uint32_t access);
int rts_IsProcessorAccessible(const char* server, const ProcessorListRecord* record,
                              uint32_t access);
int rts_IsLoggerAccessible(const char* server, const LoggerListRecord* record, uint32_t access);

// The filters take an array of 2n records whose first n are filled, and
// copy the accessible ones, in order, after them: the number kept.
int rts_FilterDevices(const char* server, int n, DeviceListRecord* records, uint32_t access);
int rts_FilterProcessors(const char* server, int n, ProcessorListRecord* records,
                         uint32_t access);
int rts_FilterLoggers(const char* server, int n, LoggerListRecord* records, uint32_t access);

// The channel groups a user interface offers: "<n>," with the number of
// devices and processors that passed the filters, then for each group
// "<display name>,<prefix>,<count>,<writable 1 or 0>;". Returns the number
// of groups written, or -1 (a failed count or listing, no memory; 111 when
// the text does not fit `size` bytes with its NUL). A print name holding
// ',' or ';' would break the list and gives no group.
int rts_ListChannelGroupsEx(const char* server, char* text, size_t size);
// The same into a text whose size the caller guarantees holds every group.
int rts_ListChannelGroups(const char* server, char* text);

// 1 when the registry value "<name> From Desktop" of the server's machine
// is "ON" (any case), else 0; 0 for a URL server.
int rts_IsDesktopAllowed(const char* server, const char* name);
