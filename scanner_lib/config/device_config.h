// A device's (or data processor's) configuration in its configuration
// directory: the options, the driver's configuration area and an optional
// extra configuration, read from the binary files "config", "saveconfig"
// and the extra file, or from "config.xml" when the directory's description
// library offers XML and XML reading is on.
//
// "config": byte 0 AutoEnable, then the configuration area (the file may be
// shorter). "saveconfig": byte 0 SaveOutputs, byte 1 SaveByTag, bytes 2-5
// SaveRate (milliseconds, little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

#include "structs/structs.h"

inline constexpr const char* kCfgConfigFile = "config";
inline constexpr const char* kCfgSaveConfigFile = "saveconfig";
inline constexpr const char* kCfgConfigXml = "config.xml";

// The options as the XML files hold them; also the order of their elements.
struct ConfigOptions {
  int32_t AutoEnable;   // boolean "Off" / "On"
  int32_t SaveOutputs;  // boolean
  int32_t SaveByTag;    // boolean
  uint32_t SaveRate;    // decimal
};
static_assert(sizeof(ConfigOptions) == 16);
static_assert(offsetof(ConfigOptions, SaveOutputs) == 4);
static_assert(offsetof(ConfigOptions, SaveByTag) == 8);
static_assert(offsetof(ConfigOptions, SaveRate) == 12);

extern const structs_type ConfigOptionsType;

// The process's options record, through which XML reads and writes
// convert; it keeps the last values converted. One user at a time.
ConfigOptions* cfg_GetConfigOptions();

// Reads the configuration of directory dir. Every pointer may be NULL (not
// read); saveOutputs asks for the three saving options, of which a NULL
// saveByTag or saveRate is simply not stored. 0, or -1 with errno: a
// system error for a file (38 for a file that ends too soon), 1465 for an
// XML failure (its text in the event log).
int cfg_ReadDevProcConfig(const char* dir, void* area, int32_t areaSize, void* extra,
                          int32_t extraSize, const char* extraFileName, uint8_t* autoEnable,
                          uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate);
// The same without options.
int cfg_ReadDeviceConfigIn(const char* dir, void* area, int32_t areaSize, void* extra,
                           int32_t extraSize, const char* extraFileName);
// The area of the current directory.
int cfg_ReadDeviceConfig(void* area, int32_t areaSize);
// The three saving options of the current directory.
int cfg_ReadSaveOptions(uint8_t* saveOutputs, uint8_t* saveByTag, uint32_t* saveRate);
