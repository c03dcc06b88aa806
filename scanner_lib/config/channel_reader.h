// Reading a channel kind's configuration records of a device directory:
// from the channel file "<kind>" (an 8-byte stamp, then one 216-byte
// ChannelConfig per channel) or, when the directory's description library
// offers XML and XML reading is on, from "<kind>.xml"; and reloading a
// kind's shared table qv_<code>_conf when its file has changed.
#pragma once

#include <cstdint>

struct ValueTable;

inline constexpr uint32_t kChanFileHeaderSize = 8;

// Reads channels first .. first + count - 1 of kind from dir into records
// (element i is channel first + i). extra (extraSize bytes, may be NULL) is
// the caller's extra data, read from the file extraName or from the XML
// channel elements. 0, or -1 with errno: a system error for a file (38 for
// a channel file holding too few records), 1465 for an XML failure (its
// text in the event log).
int chan_ImportChannels(const char* dir, int kind, void* records, int32_t first, int32_t count,
                        void* extra, int32_t extraSize, const char* extraName);
// chan_ImportChannels on the current directory without extra data.
int chan_ReadChannels(int kind, void* records, int32_t first, int32_t count);

// 0 when ",name," is in the read-element list; else -1 and the XML status
// -1 with "<name> Required".
int chan_RequireElement(const char* names, const char* name);
// The required-element rules for a record read from XML: 0, or -1 at the
// first rule that fails (the XML status says which).
int chan_CheckRequiredElements(const char* names, const void* record);

// What chan_ReloadIfChanged answers for a kind without channels whose file
// changed: reloaded, though there were no bytes to copy.
inline constexpr int kChanReloadedNoChannels = 1;

// Reloads the kind's qv_<code>_conf from the current directory when the
// file's last-write time differs from the table's configuration stamp;
// then stamps the table and signals the segment. The shared records change
// only after a complete read. Bytes reloaded (channel count x 216, or
// kChanReloadedNoChannels), 0 when nothing changed, or -1 with errno.
int chan_ReloadIfChanged(int kind, ValueTable* table);
// The same, also reading the caller's extra data; with an extra file named
// it reloads even when the stamp is unchanged.
int chan_ReloadIfChangedEx(int kind, ValueTable* table, void* extra, int32_t extraSize,
                           const char* extraName);

// Hands seven caller values to the description library's
// Ex_ValidateChanWithConfig: 0 (also without the library or the hook), or
// -1 with errno 1465 and the library's text in the event log.
int chan_ValidateWithConfig(int32_t v1, int32_t v2, int32_t v3, int32_t v4, int32_t v5, int32_t v6,
                            int32_t v7);
