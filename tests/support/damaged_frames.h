// Damage a writer outside the mailslot framing leaves behind: one write of
// bytes that are not a whole frame (4-byte little-endian length, then the
// message). The reader must drop it and deliver every whole message written
// after it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace vtxtest {

inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

struct Damage {
  const char* name;
  // The bytes, for a slot taking messages of `size` bytes at most `max`.
  std::string (*bytes)(uint32_t size, uint32_t max);
};

inline void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

inline const Damage kDamages[] = {
    {"ShortLengthHeader", [](uint32_t, uint32_t) { return std::string("\xE8\x03", 2); }},
    {"Claims1000", [](uint32_t, uint32_t) { return Le32(1000); }},
    {"Claims1MiB", [](uint32_t, uint32_t) { return Le32(1u << 20); }},
    // Longer than the kernel keeps whole: given a short while to come in.
    {"ClaimsLong", [](uint32_t, uint32_t) { return Le32(20000); }},
    {"TruncatedBody",
     [](uint32_t size, uint32_t) { return Le32(size) + std::string(size / 2, 'X'); }},
    {"ZeroLength", [](uint32_t, uint32_t) { return Le32(0); }},
    // The length word of a whole message without its body: read whole, it
    // takes the next frame's length word and body, and leaves that body's
    // last four bytes over.
    {"LengthWordOnly", [](uint32_t size, uint32_t) { return Le32(size); }},
    // Exactly as long as the next whole frame: read whole, it would hide it.
    {"AboveMaximum", [](uint32_t, uint32_t max) { return Le32(max + 4); }},
};

}  // namespace vtxtest
