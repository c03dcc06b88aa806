// Structure descriptions: typed field lists through which fixed-layout
// records convert field by field to and from text.
//
// A description is a structs_type; a structure type lists its fields, each
// with a name, a type, a width and an offset, and nested structures give
// dotted names ("Analogue.Channel"). The type records have a plain C layout
// because descriptions cross the boundary of the description plug-in, whose
// records carry method pointers into its own copy of this facility. Nothing
// here keeps global state.
//
// errno after a failure holds the C runtime's codes the callers expect
// (structs_err below), not system error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace structs_err {
inline constexpr int kNotFound = 2;       // ENOENT: no field of that name
inline constexpr int kNoMemory = 12;      // ENOMEM
inline constexpr int kInvalid = 22;       // EINVAL: a text that does not convert
inline constexpr int kRange = 34;         // ERANGE: a number out of the field's range
inline constexpr int kNotSupported = 40;  // ENOSYS: the type lacks the method
}  // namespace structs_err

struct structs_type;

// A binary encoding; data is allocated under the caller's memory type.
struct structs_data {
  uint32_t length;
  unsigned char* data;
};

enum structs_type_class : int32_t {
  STRUCTS_TYPE_PRIMITIVE = 0,
  STRUCTS_TYPE_STRUCTURE = 1,
};

// Methods receive the type and the item's address (the field address inside
// a record). They return -1 (NULL) with errno on failure; a binify method
// leaves the item unchanged then and writes its reason into ebuf.
typedef int structs_init_t(const structs_type* type, void* data);
typedef int structs_copy_t(const structs_type* type, const void* from, void* to);
// 1 equal, 0 not, -1 with errno.
typedef int structs_equal_t(const structs_type* type, const void* data1, const void* data2);
// A new text allocated under mtype.
typedef char* structs_ascify_t(const structs_type* type, const char* mtype, const void* data);
typedef int structs_binify_t(const structs_type* type, const char* ascii, void* data, char* ebuf,
                             size_t emax);
typedef int structs_encode_t(const structs_type* type, const char* mtype, structs_data* code,
                             const void* data);
// The number of bytes of code used.
typedef int structs_decode_t(const structs_type* type, const unsigned char* code, size_t cmax,
                             void* data, char* ebuf, size_t emax);
typedef void structs_uninit_t(const structs_type* type, void* data);

union structs_arg {
  const void* v;
  const char* s;
  int i;
};

struct structs_type {
  size_t size;       // bytes of the item
  const char* name;  // type name, read by schema generation
  structs_type_class tclass;
  structs_init_t* init;
  structs_copy_t* copy;
  structs_equal_t* equal;
  structs_ascify_t* ascify;
  structs_binify_t* binify;
  structs_encode_t* encode;
  structs_decode_t* decode;
  structs_uninit_t* uninit;
  structs_arg args[3];  // meaning per type; a structure's args[0] is its field list
};

// A field of a structure; a list ends with an entry whose name is NULL.
struct structs_field {
  const char* name;
  const structs_type* type;
  uint32_t size;    // bytes the field occupies in the record
  uint32_t offset;  // its position from the record's start
};

static_assert(std::is_standard_layout_v<structs_type> && std::is_trivial_v<structs_type>);
static_assert(std::is_standard_layout_v<structs_field> && std::is_trivial_v<structs_field>);
static_assert(sizeof(structs_arg) == 8);
static_assert(sizeof(structs_type) == 112 && offsetof(structs_type, args) == 88);
static_assert(sizeof(structs_field) == 24 && offsetof(structs_field, offset) == 20);

inline constexpr structs_field STRUCTS_FIELD_END = {nullptr, nullptr, 0, 0};

// Finds the item named by a dotted path ("" is the whole item). With datap
// not NULL, *datap goes in as the record's address and comes out as the
// item's. NULL with errno 2 when there is no such item.
const structs_type* structs_find(const structs_type* type, const char* name, void** datap);

// Initialises the named item (a structure: zero bytes, then each field).
int structs_init(const structs_type* type, const char* name, void* data);

// 1 when the named items of two records are equal, 0 when not, -1 with errno.
int structs_equal(const structs_type* type, const char* name, const void* data1, const void* data2);

// The text of the named item, allocated under mtype; NULL with errno.
char* structs_get_string(const structs_type* type, const char* name, const void* data,
                         const char* mtype);

// Converts a text into the named item in place; on failure -1 with errno,
// the reason in ebuf (at most emax bytes, terminated) and the item unchanged.
int structs_set_string(const structs_type* type, const char* name, const char* ascii, void* data,
                       char* ebuf, size_t emax);

// Lists the names of the primitive items, depth first in field order, as
// dotted paths. *listp gets an array of count texts, the array and each
// text allocated under mtype (release each, then the array). Returns the
// count, or -1 with errno.
int structs_traverse(const structs_type* type, const void* data, char*** listp, const char* mtype);
