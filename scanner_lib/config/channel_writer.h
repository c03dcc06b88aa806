// Saving a channel kind's configuration records of a device directory, the
// counterpart of channel_reader.h: to the channel file "<kind>" (written in
// place: an 8-byte stamp of the moment of writing, then the saved records
// at their channels' places; other records and the length stay), to
// "<kind>.xml" (channel_xml_writer.h), or to both, as the "WriteXML" switch
// and the description library decide, with the driver's optional extra
// data file. A save that fails changes neither form: the XML file is made
// ready and the binary files' room taken before anything is written in
// place (cfg_fileio.h). With the change history on (change_history.h), each
// changed field of each changed channel gets a history line.
#pragma once

#include <cstdint>

// Saves channels first .. first + count - 1 of kind into dir from records
// (element i is channel first + i); extra (extraSize bytes, may be NULL) is
// written to the file extraName (may be NULL or empty) and into the XML
// channels. merge 1 merges into an existing XML file, 0 replaces it. user
// names the changer in history lines (NULL or empty: the user running the
// process). 0, or -1 with errno (and the last error): a system error for a
// file, 1465 for XML, or when the stored XML is broken while the history
// is on (nothing is saved then).
int chan_SaveChannelsEx(const char* user, const char* dir, int kind, const void* records,
                        int32_t first, int32_t count, const void* extra, int32_t extraSize,
                        const char* extraName, int merge);
// chan_SaveChannelsEx merging into the XML file.
int chan_SaveChannelsIn(const char* user, const char* dir, int kind, const void* records,
                        int32_t first, int32_t count, const void* extra, int32_t extraSize,
                        const char* extraName);
// chan_SaveChannelsEx replacing the XML file.
int chan_SaveChannelsReplace(const char* user, const char* dir, int kind, const void* records,
                             int32_t first, int32_t count, const void* extra, int32_t extraSize,
                             const char* extraName);
// chan_SaveChannelsIn for the current directory, no user, no extra data.
int chan_SaveChannels(int kind, const void* records, int32_t first, int32_t count);
