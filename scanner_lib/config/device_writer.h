// Saving a device's (or data processor's) configuration into its
// configuration directory, the counterpart of device_config.h: the options,
// the configuration area and the optional extra configuration go to the
// binary files, to "config.xml" with its schema SCHEMA/<prefix>.xsd, or to
// both, as the "WriteXML" switch and the description library decide. Every
// save touches the parent directory's "config"; with the change history on
// (change_history.h), each changed option and field gets a history line.
//
// Binary files are written in place (never truncated; bytes beyond what is
// written stay); config.xml is replaced whole, keeping the mode and group
// of the file it replaces, and a config.xml its caller may not write is
// refused (5, as the binary files). An existing config.xml is updated: each
// element written replaces the one of the same name under "Config", others
// stay. A save that fails changes neither form: config.xml is made ready
// and the binary files' room taken before anything is written in place.
#pragma once

#include <cstdint>

// Saves into dir. Every pointer may be NULL (not saved); a non-NULL
// saveOutputs saves the three saving options, so saveByTag and saveRate
// must then be given too. user names the changer in history lines (NULL or
// empty: the user running the process). 0, or -1 with errno (and the last
// error): a system error for a file, 1465 for XML (its text in the event
// log) or when the stored config.xml is broken while the history is on
// (nothing is saved then).
int cfg_SaveDevProcConfig(const char* user, const char* dir, const void* area, int32_t areaSize,
                          const void* extra, int32_t extraSize, const char* extraFileName,
                          const uint8_t* autoEnable, const uint8_t* saveOutputs,
                          const uint8_t* saveByTag, const uint32_t* saveRate);
// The same without options.
int cfg_SaveDeviceConfigIn(const char* user, const char* dir, const void* area, int32_t areaSize,
                           const void* extra, int32_t extraSize, const char* extraFileName);
// The area of the current directory, no user name.
int cfg_SaveDeviceConfig(const void* area, int32_t areaSize);

// Writes dir's config.xml, then (with an area) its schema. 0, or -1 with
// errno 1465.
int cfg_WriteConfigXml(const char* user, const char* dir, const void* area, int32_t areaSize,
                       const void* extra, int32_t extraSize, const uint8_t* autoEnable,
                       const uint8_t* saveOutputs, const uint8_t* saveByTag,
                       const uint32_t* saveRate);
// Writes the schema of dir's config.xml (user is not used). 0 (also when
// "WriteXML" is BIN: nothing written), or -1 with errno 1465.
int cfg_WriteConfigXsd(const char* user, const char* dir, const void* area, int32_t areaSize,
                       const void* extra, int32_t extraSize);

// Gives the "config" of dir's parent directory a new last-write time, its
// content untouched. 0, or -1 with errno (2 when there is none; nothing is
// created).
int cfg_TouchParentConfigOf(const char* dir);
// The same for the current directory's parent ("..\config").
int cfg_TouchParentConfig();
