#include "structs/structs_types.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>
#include <type_traits>

#include "platform/os_ascii.h"
#include "structs/typed_mem.h"

namespace {

// A new text of n bytes from s; NULL with errno when memory runs out.
char* NewText(const char* mtype, const char* s, size_t n) {
  // The extra byte holds the terminator, so s itself need not be terminated;
  // structs_fixedstring_ascify relies on this for a field filled to its last byte.
  auto* text = static_cast<char*>(typed_mem_realloc(mtype, nullptr, n + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, s, n);
  text[n] = '\0';
  return text;
}

// Returns -1 so that a method can report and leave in one statement. errno is set last because
// vsnprintf may change it, and it is set even when the caller gave no message buffer.
__attribute__((format(printf, 4, 5))) int Fail(int code, char* ebuf, size_t emax, const char* fmt,
                                               ...) {
  if (ebuf != nullptr && emax != 0) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(ebuf, emax, fmt, ap);
    va_end(ap);
  }
  errno = code;
  return -1;
}

// A fixed set of characters, so trimming does not depend on the C locale.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view Trimmed(const char* ascii) {
  std::string_view s(ascii);
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A leading '+' is accepted as the C library's number readers accept it.
std::string_view WithoutPlus(std::string_view s) {
  // std::from_chars refuses a leading plus, so "+5" is passed on as "5". "+-5" and "++5" keep
  // theirs and fail there, as does a lone "+".
  if (s.size() > 1 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

// ---- integers

template <typename T>
char* IntAscify(const structs_type* /*type*/, const char* mtype, const void* data) {
  T value;
  // Copied out instead of read through a T pointer, because a field's offset in a record need not
  // be aligned for T.
  std::memcpy(&value, data, sizeof value);
  // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return NewText(mtype, buf, static_cast<size_t>(res.ptr - buf));
}

template <typename T>
int IntBinify(const structs_type* /*type*/, const char* ascii, void* data, char* ebuf,
              size_t emax) {
  const std::string_view s = WithoutPlus(Trimmed(ascii));
  T value{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value, 10);
  // from_chars reports overflow with ptr behind the last digit. For int8, "300" stops at the end
  // and gives 34, while "300x" stops before the x and falls through to 22. A minus sign on an
  // unsigned type is no number at all and also gives 22.
  if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) {
    return Fail(structs_err::kRange, ebuf, emax, "integer value \"%s\" out of range", ascii);
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) {
    return Fail(structs_err::kInvalid, ebuf, emax, "invalid integer value \"%s\"", ascii);
  }
  // Reached only when the whole text has converted, so a failure leaves the old value in place.
  std::memcpy(data, &value, sizeof value);
  return 0;
}

// Width and signedness come from T, which the text methods are instantiated with; the kind is only
// recorded in args[0]. The region methods use the size stored here, so it has to match T.
template <typename T, int kKind>
constexpr structs_type IntType() {
  return {sizeof(T),
          std::is_signed_v<T> ? "int" : "uint",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_region_equal,
          IntAscify<T>,
          IntBinify<T>,
          structs_region_encode,
          structs_region_decode,
          structs_nothing_uninit,
          {{.i = kKind}, {.v = nullptr}, {.v = nullptr}}};
}

// ---- floats

template <typename T>
char* FloatAscify(const structs_type* /*type*/, const char* mtype, const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  char buf[40];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // value, so 0.1f gives "0.1" and a round trip through FloatBinify loses nothing.
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  return NewText(mtype, buf, static_cast<size_t>(res.ptr - buf));
}

template <typename T>
int FloatBinify(const structs_type* /*type*/, const char* ascii, void* data, char* ebuf,
                size_t emax) {
  const std::string_view s = WithoutPlus(Trimmed(ascii));
  T value{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  // The limit is that of T: "1e40" is out of range for a float but converts for a double. "inf"
  // and "nan" are accepted by from_chars.
  if (res.ec == std::errc::result_out_of_range && res.ptr == s.data() + s.size()) {
    return Fail(structs_err::kRange, ebuf, emax, "floating point value \"%s\" out of range", ascii);
  }
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || s.empty()) {
    return Fail(structs_err::kInvalid, ebuf, emax, "invalid floating point value \"%s\"", ascii);
  }
  std::memcpy(data, &value, sizeof value);
  return 0;
}

template <typename T, int kPrecision>
constexpr structs_type FloatType() {
  return {sizeof(T),
          "float",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_region_equal,
          FloatAscify<T>,
          FloatBinify<T>,
          structs_region_encode,
          structs_region_decode,
          structs_nothing_uninit,
          {{.i = kPrecision}, {.v = nullptr}, {.v = nullptr}}};
}

// ---- booleans

constexpr const char* kTrueWords[] = {"On", "Yes", "True", "Enabled", "1"};
// Must have as many entries as kTrueWords, because BoolBinify walks both arrays with one index
// bounded by the first.
constexpr const char* kFalseWords[] = {"Off", "No", "False", "Disabled", "0"};

template <typename T>
char* BoolAscify(const structs_type* /*type*/, const char* mtype, const void* data) {
  T value;
  std::memcpy(&value, data, sizeof value);
  // Any nonzero value reads as "On", while BoolBinify stores exactly 1 for a true word.
  return typed_mem_strdup(mtype, value != 0 ? "On" : "Off");
}

template <typename T>
int BoolBinify(const structs_type* /*type*/, const char* ascii, void* data, char* ebuf,
               size_t emax) {
  const std::string_view s = Trimmed(ascii);
  bool matched = false;
  T value = 0;
  for (size_t i = 0; i < std::size(kTrueWords) && !matched; ++i) {
    if (os_EqualNoCase(s, kTrueWords[i])) {
      value = 1;
      matched = true;
    } else if (os_EqualNoCase(s, kFalseWords[i])) {
      matched = true;
    }
  }
  if (!matched) return Fail(structs_err::kInvalid, ebuf, emax, "invalid Boolean value");
  std::memcpy(data, &value, sizeof value);
  return 0;
}

template <typename T>
constexpr structs_type BoolType() {
  return {sizeof(T),
          "boolean",
          STRUCTS_TYPE_PRIMITIVE,
          structs_region_init,
          structs_region_copy,
          structs_region_equal,
          BoolAscify<T>,
          BoolBinify<T>,
          structs_region_encode,
          structs_region_decode,
          structs_nothing_uninit,
          {{.v = nullptr}, {.v = nullptr}, {.v = nullptr}}};
}

// ---- identifier lists

const structs_id* IdList(const structs_type* type) {
  return static_cast<const structs_id*>(type->args[0].v);
}

// Has to pass before ReadUnsigned or a write from a four-byte buffer: a size above 4 would run
// past those buffers.
bool IdWidthOk(const structs_type* type) {
  return type->size == 1 || type->size == 2 || type->size == 4;
}

// Puts the first byte lowest, so the bytes 34 12 (hexadecimal) read as 0x1234. structs_id_binify
// writes in the same order. Unused high bytes stay zero.
uint32_t ReadUnsigned(const void* data, size_t size) {
  uint8_t b[4] = {};
  std::memcpy(b, data, size);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

// A list value as the field of this width holds it.
uint32_t Truncated(int value, size_t size) {
  const auto v = static_cast<uint32_t>(value);
  // A list value of -1 becomes 0xFF in one byte and 0xFFFF in two, which is what ReadUnsigned
  // returns for such a field. Four bytes are handled apart because shifting a 32-bit value by 32
  // is undefined.
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

}  // namespace

// ---- shared methods

void structs_set_error(char* ebuf, size_t emax, const char* fmt, ...) {
  // Leaves errno to the caller, who has to set or restore it after this call.
  if (ebuf == nullptr || emax == 0) return;
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(ebuf, emax, fmt, ap);
  va_end(ap);
}

int structs_region_init(const structs_type* type, void* data) {
  std::memset(data, 0, type->size);
  return 0;
}

// from and to may overlap or be the same item.
int structs_region_copy(const structs_type* type, const void* from, void* to) {
  std::memmove(to, from, type->size);
  return 0;
}

// Compares bytes, not values: for floats, 0.0 and -0.0 differ, and two NaNs with the same bits are
// equal.
int structs_region_equal(const structs_type* type, const void* data1, const void* data2) {
  return std::memcmp(data1, data2, type->size) == 0 ? 1 : 0;
}

// The code is the item's bytes in the machine's own order, always type->size long. The caller owns
// code->data, and code is untouched when the allocation fails.
int structs_region_encode(const structs_type* type, const char* mtype, structs_data* code,
                          const void* data) {
  auto* bytes = static_cast<unsigned char*>(typed_mem_realloc(mtype, nullptr, type->size));
  if (bytes == nullptr) return -1;
  std::memcpy(bytes, data, type->size);
  code->data = bytes;
  code->length = static_cast<uint32_t>(type->size);
  return 0;
}

// Returns the bytes used, not 0, so that a caller can step to the next item; input beyond
// type->size is ignored.
int structs_region_decode(const structs_type* type, const unsigned char* code, size_t cmax,
                          void* data, char* ebuf, size_t emax) {
  if (cmax < type->size) {
    return Fail(structs_err::kInvalid, ebuf, emax, "encoded data is truncated");
  }
  std::memcpy(data, code, type->size);
  return static_cast<int>(type->size);
}

// The notsupp methods fill slots a type cannot serve. Methods are called through the record
// without a null test, so such a slot needs a function that fails with 40.
int structs_notsupp_init(const structs_type*, void*) {
  errno = structs_err::kNotSupported;
  return -1;
}

int structs_notsupp_copy(const structs_type*, const void*, void*) {
  errno = structs_err::kNotSupported;
  return -1;
}

int structs_notsupp_equal(const structs_type*, const void*, const void*) {
  errno = structs_err::kNotSupported;
  return -1;
}

char* structs_notsupp_ascify(const structs_type*, const char*, const void*) {
  errno = structs_err::kNotSupported;
  return nullptr;
}

int structs_notsupp_binify(const structs_type*, const char*, void*, char* ebuf, size_t emax) {
  return Fail(structs_err::kNotSupported, ebuf, emax,
              "conversion from text is not supported by this structs type");
}

int structs_notsupp_encode(const structs_type*, const char*, structs_data*, const void*) {
  errno = structs_err::kNotSupported;
  return -1;
}

int structs_notsupp_decode(const structs_type*, const unsigned char*, size_t, void*, char* ebuf,
                           size_t emax) {
  return Fail(structs_err::kNotSupported, ebuf, emax,
              "binary decoding is not supported by this structs type");
}

// For types that own nothing beyond their bytes; the structure methods call uninit on fields
// without testing the pointer.
void structs_nothing_uninit(const structs_type*, void*) {}

// ---- primitive types

const structs_type structs_type_int8 = IntType<int8_t, 0>();
const structs_type structs_type_int16 = IntType<int16_t, 1>();
const structs_type structs_type_int32 = IntType<int32_t, 2>();
const structs_type structs_type_int64 = IntType<int64_t, 3>();
const structs_type structs_type_uint8 = IntType<uint8_t, 4>();
const structs_type structs_type_uint16 = IntType<uint16_t, 5>();
const structs_type structs_type_uint32 = IntType<uint32_t, 6>();
const structs_type structs_type_uint64 = IntType<uint64_t, 7>();

const structs_type structs_type_float = FloatType<float, 0>();
const structs_type structs_type_double = FloatType<double, 1>();

// The two booleans differ only in width: four bytes here, one byte in the next.
const structs_type structs_type_boolean_int = BoolType<int32_t>();
const structs_type structs_type_boolean_char = BoolType<char>();

char* structs_id_ascify(const structs_type* type, const char* mtype, const void* data) {
  if (!IdWidthOk(type)) {
    errno = structs_err::kInvalid;
    return nullptr;
  }
  const uint32_t value = ReadUnsigned(data, type->size);
  for (const structs_id* id = IdList(type); id != nullptr && id->id != nullptr; ++id) {
    // The first entry with the value wins, so when several names share a value the earliest is the
    // one shown. The list value is cut to the field's width first, or a negative one would never
    // match a narrow field.
    if (Truncated(id->value, type->size) == value) return typed_mem_strdup(mtype, id->id);
  }
  // An unlisted value is not a failure: it gives a text, and the caller frees it like any other.
  return typed_mem_strdup(mtype, "INVALID");
}

int structs_id_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                      size_t emax) {
  if (!IdWidthOk(type)) {
    return Fail(structs_err::kInvalid, ebuf, emax, "identifier field of bad width");
  }
  for (const structs_id* id = IdList(type); id != nullptr && id->id != nullptr; ++id) {
    const bool match =
        id->imatch != 0 ? os_EqualNoCase(ascii, id->id) : std::strcmp(ascii, id->id) == 0;
    if (!match) continue;
    const uint32_t v = Truncated(id->value, type->size);
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    std::memcpy(data, b, type->size);
    return 0;
  }
  return Fail(structs_err::kInvalid, ebuf, emax, "invalid value \"%s\"", ascii);
}

char* structs_fixedstring_ascify(const structs_type* type, const char* mtype, const void* data) {
  const auto* s = static_cast<const char*>(data);
  // The length is bounded by the field, so a field without a terminator is read only up to its
  // end.
  return NewText(mtype, s, strnlen(s, type->size));
}

int structs_fixedstring_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                               size_t emax) {
  const size_t n = std::strlen(ascii);
  // One byte is kept for the terminator: a field of 8 takes at most 7 characters. A field of size
  // 0 refuses even the empty text, and the message avoids computing 0 - 1.
  if (n >= type->size) {
    return Fail(structs_err::kInvalid, ebuf, emax, "string too long (at most %zu characters)",
                type->size == 0 ? 0 : type->size - 1);
  }
  // Clears the whole field so that a shorter text leaves nothing of the old one behind it.
  std::memset(data, 0, type->size);
  std::memcpy(data, ascii, n);
  return 0;
}

// Bytes behind the terminator do not count, unlike in structs_region_equal.
int structs_fixedstring_equal(const structs_type* type, const void* data1, const void* data2) {
  return std::strncmp(static_cast<const char*>(data1), static_cast<const char*>(data2),
                      type->size) == 0
             ? 1
             : 0;
}

// Encodes only the text and its terminator, so "abc" in a field of 32 takes 4 bytes.
int structs_fixedstring_encode(const structs_type* type, const char* mtype, structs_data* code,
                               const void* data) {
  const auto* s = static_cast<const char*>(data);
  const size_t n = strnlen(s, type->size);
  char* text = NewText(mtype, s, n);
  if (text == nullptr) return -1;
  code->data = reinterpret_cast<unsigned char*>(text);
  code->length = static_cast<uint32_t>(n + 1);
  return 0;
}

int structs_fixedstring_decode(const structs_type* type, const unsigned char* code, size_t cmax,
                               void* data, char* ebuf, size_t emax) {
  const auto* s = reinterpret_cast<const char*>(code);
  const size_t n = strnlen(s, cmax);
  // No terminator within cmax. This must be settled before binify, which runs strlen on the same
  // bytes.
  if (n == cmax) {
    return Fail(structs_err::kInvalid, ebuf, emax, "encoded string is not terminated");
  }
  // The type's own binify applies the length limit, so a text too long for the field fails and
  // leaves it unchanged.
  if (type->binify(type, s, data, ebuf, emax) != 0) return -1;
  return static_cast<int>(n + 1);
}

char* structs_fixeddata_ascify(const structs_type* type, const char* mtype, const void* data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto* text = static_cast<char*>(typed_mem_realloc(mtype, nullptr, 2 * type->size + 1));
  if (text == nullptr) return nullptr;
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < type->size; ++i) {
    // High half first: the byte 0xA5 becomes "a5". Two digits per byte plus the terminator give
    // the size allocated above.
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  text[2 * type->size] = '\0';
  return text;
}

int structs_fixeddata_binify(const structs_type* type, const char* ascii, void* data, char* ebuf,
                             size_t emax) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = os_AsciiLower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (std::strlen(ascii) != 2 * type->size) {
    return Fail(structs_err::kInvalid, ebuf, emax,
                "fixed data needs exactly %zu hexadecimal digits", 2 * type->size);
  }
  for (size_t i = 0; i < 2 * type->size; ++i) {
    if (nibble(ascii[i]) < 0) {
      return Fail(structs_err::kInvalid, ebuf, emax, "invalid hexadecimal data \"%s\"", ascii);
    }
  }
  auto* bytes = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < type->size; ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(ascii[2 * i]) << 4 | nibble(ascii[2 * i + 1]));
  }
  return 0;
}

// ---- structures

namespace {
const structs_field* Fields(const structs_type* type) {
  return static_cast<const structs_field*>(type->args[0].v);
}
}  // namespace

// Zeroes the whole record first, so that bytes between fields are defined too, then lets each
// field set its own start value.
int structs_struct_init(const structs_type* type, void* data) {
  std::memset(data, 0, type->size);
  auto* base = static_cast<char*>(data);
  for (const structs_field* f = Fields(type); f != nullptr && f->name != nullptr; ++f) {
    if (f->type->init(f->type, base + f->offset) != 0) {
      const int saved = errno;
      // Undoes only the fields before f, in list order; f itself failed and is not passed to
      // uninit. The saved errno is that of the failed init, which the uninit calls may overwrite.
      for (const structs_field* g = Fields(type); g != f; ++g)
        g->type->uninit(g->type, base + g->offset);
      errno = saved;
      return -1;
    }
  }
  return 0;
}

int structs_struct_copy(const structs_type* type, const void* from, void* to) {
  const auto* src = static_cast<const char*>(from);
  auto* dst = static_cast<char*>(to);
  // Reserved bytes between the fields travel with the record.
  std::memmove(dst, src, type->size);
  // Field copies run after the raw move, so a type that needs more than its bytes copied can
  // replace what the move put there.
  for (const structs_field* f = Fields(type); f != nullptr && f->name != nullptr; ++f) {
    if (f->type->copy(f->type, src + f->offset, dst + f->offset) != 0) return -1;
  }
  return 0;
}

// Looks only at listed fields, so records that differ in the bytes between them are still equal.
// The first result other than 1 ends the walk and is passed on, be it 0 or -1. An empty list gives
// 1.
int structs_struct_equal(const structs_type* type, const void* data1, const void* data2) {
  const auto* a = static_cast<const char*>(data1);
  const auto* b = static_cast<const char*>(data2);
  for (const structs_field* f = Fields(type); f != nullptr && f->name != nullptr; ++f) {
    const int r = f->type->equal(f->type, a + f->offset, b + f->offset);
    if (r != 1) return r;
  }
  return 1;
}

// Releases what the fields hold, not the record's own memory, which stays with the caller.
void structs_struct_uninit(const structs_type* type, void* data) {
  auto* base = static_cast<char*>(data);
  for (const structs_field* f = Fields(type); f != nullptr && f->name != nullptr; ++f) {
    f->type->uninit(f->type, base + f->offset);
  }
}
