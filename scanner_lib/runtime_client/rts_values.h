// Channel values of the runtime, read and written through the runtime
// server (by tag "<table prefix><channel>", at most 7 characters) instead
// of the shared value tables, for instance from another machine. There is
// no capture-file fall-back for values.
//
// Numbers are sent with nine significant digits in the C locale. Tags and
// names holding ',' are refused with 87, requests longer than their
// command's buffer with 111; neither sends anything.
#pragma once

#include <cstdint>

inline constexpr uint32_t kRtsValueReplySize = 32768;

// RV: reads the values the text names ("<table>,<channel>,..."); the reply
// stays in the caller's buffer of kRtsValueReplySize bytes.
int rts_ReadValues(const char* server, const char* text, void* reply);
// Reads channels first to last of a table into values (last - first + 1
// floats): a channel bad or off scan is left as it was, one with a value
// gets it, any other its state as 1.0 or 0.0. 0, or -1: a range that is
// empty or starts below 1, a request that would reach 8192 characters
// (111), a failed call, or a reply too short for the channels (13; those
// not decoded are left as they were).
int rts_ReadValueRange(const char* server, const char* table, int first, int last, float* values);
// CV: the reply stays in the caller's buffer of kRtsValueReplySize bytes.
int rts_SendCV(const char* server, const char* text, void* reply);
// TC: copies n 32-bit words of the reply from its byte 2 into words; -1
// for more words than a reply holds (87) or a reply without them (13: the
// whole words received are copied).
int rts_SendTC(const char* server, const char* text, int n, uint32_t* words);
// SV: a text value (UTF-16, NUL-terminated) for the tag; 0 and nothing
// sent for a tag longer than 7 characters.
int rts_SetStringValue(const char* server, const char* tag, const char16_t* text);
// FV: a number for the tag; 0 and nothing sent for a tag longer than 7
// characters.
int rts_SetFloatValue(const char* server, const char* tag, double value);
// FV for channels first to last, tags "<first two characters of the
// prefix><channel>": 0, or -1 at the first failure (the channels before it
// stay written).
int rts_WriteFloatRange(const char* server, const char* prefix, int first, int last,
                        const float* values);
