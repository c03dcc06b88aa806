// The configuration's own field types for structure descriptions of the
// channel configuration record:
//
//   bitfield           one bit of the record's 32-bit flags word, as a word
//                      of a two-entry list ("Off"/"On", "Low"/"High")
//   chanconfignstring  the Tag, Description or Units text, kept in pieces
//   fixedstring        a text in a fixed number of bytes, without a
//                      terminator when it fills them
//
// This fixedstring is lenient: a longer text is cut, and the bytes after a
// terminator keep what they held. The description plug-in uses the strict
// fixed-length string of the structs facility instead, which keeps its
// terminator inside the field; the two are distinct type objects that share
// the type name "fixedstring", told apart by their binify method (schema
// generation gives this one size characters, the strict one size - 1).
#pragma once

#include <cstddef>

#include "structs/structs.h"
#include "structs/structs_types.h"

// Value lists of bitfield, matched with case.
extern const structs_id bitfield_OnOff[];    // "Off" 0, "On" 1
extern const structs_id bitfield_LowHigh[];  // "Low" 0, "High" 1

// bitfield: args[0].i is the distance in bytes from the field's position
// back to the flags word, args[1].i the bit number (bit n lies in byte n / 8
// of the flags word under the mask 0x80 >> (n % 8)), args[2].v the value
// list. Its type size is 0: a bitfield field has width 0.
char* bitfield_Ascify(const structs_type* type, const char* mtype, const void* data);
int bitfield_Binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                    size_t emax);
constexpr structs_type bitfield_type(int distance, int bit, const structs_id* list) {
  return {0,
          "bitfield",
          STRUCTS_TYPE_PRIMITIVE,
          structs_notsupp_init,
          structs_notsupp_copy,
          structs_notsupp_equal,
          bitfield_Ascify,
          bitfield_Binify,
          structs_notsupp_encode,
          structs_notsupp_decode,
          structs_nothing_uninit,
          {{.i = distance}, {.i = bit}, {.v = list}}};
}

// chanconfignstring: args[0].i selects the text by the offset of its first
// piece in the record, which is also the distance back to the record's
// start from the field's position.
inline constexpr int kChanTextTag = 0;
inline constexpr int kChanTextDescription = 8;
inline constexpr int kChanTextUnits = 32;
char* chanconfignstring_Ascify(const structs_type* type, const char* mtype, const void* data);
int chanconfignstring_Binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                             size_t emax);
constexpr structs_type chanconfignstring_type(size_t size, int selector) {
  return {size,
          "chanconfignstring",
          STRUCTS_TYPE_PRIMITIVE,
          structs_notsupp_init,
          structs_notsupp_copy,
          structs_notsupp_equal,
          chanconfignstring_Ascify,
          chanconfignstring_Binify,
          structs_notsupp_encode,
          structs_notsupp_decode,
          structs_nothing_uninit,
          {{.i = selector}, {.v = nullptr}, {.v = nullptr}}};
}
extern const structs_type chanconfignstring_Tag;          // size 15
extern const structs_type chanconfignstring_Description;  // size 32
extern const structs_type chanconfignstring_Units;        // size 8

// fixedstring of size bytes, the lenient one: a text too long is cut to the
// field, and the bytes behind a shorter one's terminator stay. The rest is
// the structs facility's fixedstring.
int fixedstring_Binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                       size_t emax);
constexpr structs_type fixedstring_type(size_t size) {
  return {size,
          "fixedstring",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_fixedstring_equal,
          structs_fixedstring_ascify,
          fixedstring_Binify,
          structs_fixedstring_encode,
          structs_fixedstring_decode,
          structs_nothing_uninit,
          {{.v = nullptr}, {.v = nullptr}, {.v = nullptr}}};
}
