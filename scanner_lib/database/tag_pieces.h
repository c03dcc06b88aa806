// The Tag, Description and Units texts of a 216-byte channel configuration
// record, which the record keeps in pieces at fixed offsets:
//
//   Tag          15 characters   bytes 0-7, 138-141, 158-160
//   Description  32 characters   bytes 8-23, 142-157
//   Units         8 characters   bytes 32-35, 161-164 (analogue records only:
//                                these bytes are state text and reserved
//                                bytes in a digital record)
//
// A piece filled completely has no terminator; the text ends at the first
// NUL. The bytes are the record's own (Windows-1252), never UTF-8.
#pragma once

#include <cstddef>

inline constexpr size_t kTagMax = 15;
inline constexpr size_t kDescriptionMax = 32;
inline constexpr size_t kUnitsMax = 8;

// The joined text, in a buffer of the function's own (16, 33 and 9 bytes)
// that the next call of the same function overwrites. Every byte after the
// text's terminator is zero, so callers that copy the whole buffer into
// files stay reproducible.
const char* tag_GetTag(const void* record);
const char* tag_GetDescription(const void* record);
const char* tag_GetUnits(const void* record);

// Stores a text into the pieces; characters beyond 15, 32 and 8 are
// dropped. A piece the text does not reach gets a NUL as its first byte and
// keeps its other bytes.
void tag_SetTag(void* record, const char* text);
void tag_SetDescription(void* record, const char* text);
void tag_SetUnits(void* record, const char* text);

// The installation's maximum sizes ("TagSize", "DescSize", "UnitsSize"
// under SOFTWARE\Quenvald\Vantorix, the current user's before the
// machine's): 1 to 15, 32 and 8, else the maximum.
int tag_ReadTagSize();
int tag_ReadDescSize();
int tag_ReadUnitsSize();

// A channel name of at most 47 characters for a long logger name: the name
// itself when it has at most 15 characters; for an owner record beginning
// with "resub" (any case) and a name of five '_'-separated parts or more, a
// derived form whose first 15 characters serve as a Tag and the rest as a
// Description; else the name cut to 47 characters. A derived or cut name
// lies in a buffer of the function's own (48 bytes). Only the first five
// bytes of the owner record are looked at.
const char* tag_ShortName(const void* owner, const char* name);

// "EXP " and the first 43 characters of tag_ShortName, in a buffer of its
// own (48 bytes).
const char* tag_ExpName(const void* owner, const char* name);
