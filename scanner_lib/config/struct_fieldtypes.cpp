/*
 * Turns single flag bits and the Tag, Description and Units texts of a channel configuration
 * record into text and back, as ascify and binify methods of structs field types. The bit and
 * channel text methods get a pointer to the field's position and step back by args[0].i to reach
 * the flags word or the record's start. Bits are looked up as words in a value list, while the
 * channel texts go through the tag_ getters and setters. Ascify results are allocated under the
 * caller's mtype; a refused word gives -1 with ebuf and errno set.
 */
#include "config/struct_fieldtypes.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "database/tag_pieces.h"
#include "platform/os_ascii.h"
#include "structs/typed_mem.h"

const structs_id bitfield_OnOff[] = {{"Off", 0, 0}, {"On", 1, 0}, {nullptr, 0, 0}};
const structs_id bitfield_LowHigh[] = {{"Low", 0, 0}, {"High", 1, 0}, {nullptr, 0, 0}};

const structs_type chanconfignstring_Tag = chanconfignstring_type(kTagMax, kChanTextTag);
const structs_type chanconfignstring_Description =
    chanconfignstring_type(kDescriptionMax, kChanTextDescription);
const structs_type chanconfignstring_Units = chanconfignstring_type(kUnitsMax, kChanTextUnits);

namespace {

// errno is set last, after the message is formatted, so nothing done there can overwrite it.
int Invalid(const char* ascii, char* ebuf, size_t emax) {
  structs_set_error(ebuf, emax, "invalid value \"%s\"", ascii);
  errno = structs_err::kInvalid;
  return -1;
}

// s need not be terminated: n bytes are copied and the terminator goes into the extra byte.
char* NewText(const char* mtype, const char* s, size_t n) {
  auto* text = static_cast<char*>(typed_mem_realloc(mtype, nullptr, n + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, s, n);
  text[n] = '\0';
  return text;
}

const structs_id* ValueList(const structs_type* type) {
  return static_cast<const structs_id*>(type->args[2].v);
}

// The byte of the flags word that holds the type's bit, and its mask.
uint8_t* FlagByte(const structs_type* type, const void* data, uint8_t* mask) {
  // Bit 10, for example, lies in byte 10 >> 3 = 1 under the mask 0x80 >> 2 = 0x20.
  const int bit = type->args[1].i;
  *mask = static_cast<uint8_t>(0x80u >> (bit & 7));
  auto* flags = static_cast<uint8_t*>(const_cast<void*>(data)) - type->args[0].i;
  return flags + (bit >> 3);
}

}  // namespace

char* bitfield_Ascify(const structs_type* type, const char* mtype, const void* data) {
  uint8_t mask = 0;
  const int value = (*FlagByte(type, data, &mask) & mask) != 0 ? 1 : 0;
  for (const structs_id* e = ValueList(type); e != nullptr && e->id != nullptr; ++e) {
    if (e->value == value) return typed_mem_strdup(mtype, e->id);
  }
  return typed_mem_strdup(mtype, "INVALID");
}

int bitfield_Binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                    size_t emax) {
  for (const structs_id* e = ValueList(type); e != nullptr && e->id != nullptr; ++e) {
    const bool match =
        e->imatch != 0 ? os_EqualNoCase(ascii, e->id) : std::strcmp(ascii, e->id) == 0;
    if (!match) continue;
    uint8_t mask = 0;
    uint8_t* byte = FlagByte(type, data, &mask);
    // Only the masked bit changes; the other flags in the byte keep their state.
    if (e->value != 0) {
      *byte = static_cast<uint8_t>(*byte | mask);
    } else {
      *byte = static_cast<uint8_t>(*byte & ~mask);
    }
    return 0;
  }
  return Invalid(ascii, ebuf, emax);
}

char* chanconfignstring_Ascify(const structs_type* type, const char* mtype, const void* data) {
  const void* record = static_cast<const char*>(data) - type->args[0].i;
  const char* text = nullptr;
  switch (type->args[0].i) {
    case kChanTextTag: text = tag_GetTag(record); break;
    case kChanTextDescription: text = tag_GetDescription(record); break;
    case kChanTextUnits: text = tag_GetUnits(record); break;
    default: return typed_mem_strdup(mtype, "INVALID");
  }
  // The text is cut to the type's size, so at most kTagMax characters of a Tag come out.
  return NewText(mtype, text, strnlen(text, type->size));
}

int chanconfignstring_Binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                             size_t emax) {
  void* record = static_cast<char*>(data) - type->args[0].i;
  switch (type->args[0].i) {
    case kChanTextTag: tag_SetTag(record, ascii); return 0;
    case kChanTextDescription: tag_SetDescription(record, ascii); return 0;
    case kChanTextUnits: tag_SetUnits(record, ascii); return 0;
    default: return Invalid(ascii, ebuf, emax);
  }
}

int fixedstring_Binify(const structs_type* type, const char* ascii, void* data, char* /*ebuf*/,
                       size_t /*emax*/) {
  // In a 4-byte field "abcdef" is stored as "abcd" with no terminator, while "ab" writes three
  // bytes and leaves the fourth.
  const size_t n = strnlen(ascii, type->size);
  auto* field = static_cast<char*>(data);
  std::memcpy(field, ascii, n);
  if (n < type->size) field[n] = '\0';  // the bytes behind it stay
  return 0;
}
