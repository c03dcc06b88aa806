// Writing a channel kind's "<kind>.xml" of a device directory and its
// schema SCHEMA/<prefix>_<kind>.xsd, for the channel writer
// (channel_writer.h); the reader is channel_reader.h.
//
// The file: a document element "Channels" declaring the channel namespace,
// one "Channel" element per channel (attribute id = channel number from 1)
// holding one element per field of the record's view, then the channel's
// extra fields. Merging keeps the existing document: each saved channel's
// elements replace those of the same name in its "Channel" (appended when
// there is none), and everything else stays.
#pragma once

#include <cstdint>
#include <string>

#include "config/xml_file.h"

// Writes channels first .. first + count - 1 of kind from records (element
// i is channel first + i) with the caller's extra data (extraSize bytes, may
// be NULL), merging into the existing file (merge 1) or replacing it
// (merge 0); then, when the saved document holds more than one channel, its
// schema. 0, or -1 with errno 1465 (the full error text in the event log).
int chan_WriteChannelXml(const char* user, const char* dir, int kind, const void* records,
                         int32_t first, int32_t count, const void* extra, int32_t extraSize,
                         int merge);
// chan_WriteChannelXml in two steps, for a save that changes the XML file
// and the channel file or neither: the file is made ready beside its place
// (every failure of the write but the last rename happens here), then put
// in place and its schema written. Each 0, or -1 with errno 1465.
struct ChannelXmlStage {
  std::string path;
  int32_t channels = 0;  // in the document made ready
  XmlFileStage file;
};
int chan_StageChannelXml(const char* dir, int kind, const void* records, int32_t first,
                         int32_t count, const void* extra, int32_t extraSize, int merge,
                         ChannelXmlStage* stage);
int chan_PublishChannelXml(const char* user, const char* dir, int kind, ChannelXmlStage* stage);

// Writes the channel schema of kind for a document of count channels (user,
// records and first are not used). 0 (also when "WriteXML" is BIN: nothing
// written), or -1 with errno 1465.
int chan_WriteChannelXsd(const char* user, const char* dir, int kind, const void* records,
                         int32_t first, int32_t count);

// 0 when the arguments of a channel save can be used, else -1 with errno 87.
int chan_CheckSaveArguments(const char* dir, int kind, const void* records, int32_t first,
                            int32_t count, const void* extra, int32_t extraSize);
