// The field types of structure descriptions: integers, floats, booleans,
// identifier lists, fixed-length strings, fixed data and structures, and
// the shared methods from which other field types are made.
//
// Number texts never depend on the process locale: integers are decimal,
// floats are the shortest text that reads back to the same value.
#pragma once

#include <cstddef>

#include "structs/structs.h"

// Shared methods. The region methods treat the item as type->size plain
// bytes (zero fill, byte copy, byte compare, the bytes as they are stored).
int structs_region_init(const structs_type* type, void* data);
int structs_region_copy(const structs_type* type, const void* from, void* to);
int structs_region_equal(const structs_type* type, const void* data1, const void* data2);
int structs_region_encode(const structs_type* type, const char* mtype, structs_data* code,
                          const void* data);
int structs_region_decode(const structs_type* type, const unsigned char* code, size_t cmax,
                          void* data, char* ebuf, size_t emax);
// Methods a type does not offer: -1 with errno 40 (the decode method also
// says so in ebuf).
int structs_notsupp_init(const structs_type* type, void* data);
int structs_notsupp_copy(const structs_type* type, const void* from, void* to);
int structs_notsupp_equal(const structs_type* type, const void* data1, const void* data2);
char* structs_notsupp_ascify(const structs_type* type, const char* mtype, const void* data);
int structs_notsupp_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                           size_t emax);
int structs_notsupp_encode(const structs_type* type, const char* mtype, structs_data* code,
                           const void* data);
int structs_notsupp_decode(const structs_type* type, const unsigned char* code, size_t cmax,
                           void* data, char* ebuf, size_t emax);
void structs_nothing_uninit(const structs_type* type, void* data);
// Writes a formatted reason into ebuf when there is room for one.
void structs_set_error(char* ebuf, size_t emax, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Integers, little-endian as stored, named "int" and "uint". args[0].i is
// the kind code: 0 to 3 signed 8, 16, 32, 64 bits, 4 to 7 unsigned.
extern const structs_type structs_type_int8;
extern const structs_type structs_type_int16;
extern const structs_type structs_type_int32;
extern const structs_type structs_type_int64;
extern const structs_type structs_type_uint8;
extern const structs_type structs_type_uint16;
extern const structs_type structs_type_uint32;
extern const structs_type structs_type_uint64;

// Floats, named "float"; args[0].i is the precision code, 0 single, 1 double.
extern const structs_type structs_type_float;
extern const structs_type structs_type_double;

// Booleans over a signed 32-bit integer and over one byte, named "boolean".
// Written as "On" / "Off"; read from On/Off, Yes/No, True/False,
// Enabled/Disabled or 1/0 in any case, blanks around them ignored.
extern const structs_type structs_type_boolean_int;
extern const structs_type structs_type_boolean_char;

// An identifier list entry; a list ends with an entry whose id is NULL.
// imatch non-zero matches the text without regard to ASCII case.
struct structs_id {
  const char* id;
  int value;
  int imatch;
};

// Identifier lists ("id") over an unsigned field of 1, 2 or 4 bytes;
// args[0].v is the list. A value that has no entry reads as "INVALID".
char* structs_id_ascify(const structs_type* type, const char* mtype, const void* data);
int structs_id_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                      size_t emax);
constexpr structs_type structs_id_type(const structs_id* list, size_t size) {
  return {size,
          "id",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_region_equal,
          structs_id_ascify,
          structs_id_binify,
          structs_region_encode,
          structs_region_decode,
          structs_nothing_uninit,
          {{.v = list}, {.v = nullptr}, {.v = nullptr}}};
}

// Fixed-length strings ("fixedstring") of size bytes holding a terminated
// text: a text of size characters or more is refused.
char* structs_fixedstring_ascify(const structs_type* type, const char* mtype, const void* data);
int structs_fixedstring_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                               size_t emax);
int structs_fixedstring_equal(const structs_type* type, const void* data1, const void* data2);
// The encoding of a fixed-length string: its text and a terminator.
int structs_fixedstring_encode(const structs_type* type, const char* mtype, structs_data* code,
                               const void* data);
int structs_fixedstring_decode(const structs_type* type, const unsigned char* code, size_t cmax,
                               void* data, char* ebuf, size_t emax);
constexpr structs_type structs_fixedstring_type(size_t size) {
  return {size,
          "fixedstring",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_fixedstring_equal,
          structs_fixedstring_ascify,
          structs_fixedstring_binify,
          structs_fixedstring_encode,
          structs_fixedstring_decode,
          structs_nothing_uninit,
          {{.v = nullptr}, {.v = nullptr}, {.v = nullptr}}};
}

// Fixed data ("fixeddata") of size bytes, written as 2 * size lower-case
// hexadecimal digits; read from exactly that many digits of either case.
char* structs_fixeddata_ascify(const structs_type* type, const char* mtype, const void* data);
int structs_fixeddata_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                             size_t emax);
constexpr structs_type structs_fixeddata_type(size_t size) {
  return {size,
          "fixeddata",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_region_equal,
          structs_fixeddata_ascify,
          structs_fixeddata_binify,
          structs_region_encode,
          structs_region_decode,
          structs_nothing_uninit,
          {{.v = nullptr}, {.v = nullptr}, {.v = nullptr}}};
}

// Structures ("structure") of size bytes with the listed fields. They have
// no text of their own: their fields are converted one by one.
int structs_struct_init(const structs_type* type, void* data);
int structs_struct_copy(const structs_type* type, const void* from, void* to);
int structs_struct_equal(const structs_type* type, const void* data1, const void* data2);
void structs_struct_uninit(const structs_type* type, void* data);
constexpr structs_type structs_struct_type(size_t size, const structs_field* fields) {
  return {size,
          "structure",
          STRUCTS_TYPE_STRUCTURE,
          structs_struct_init,
          structs_struct_copy,
          structs_struct_equal,
          structs_notsupp_ascify,
          structs_notsupp_binify,
          structs_notsupp_encode,
          structs_notsupp_decode,
          structs_struct_uninit,
          {{.v = fields}, {.v = nullptr}, {.v = nullptr}}};
}
