/*
 * Reads and writes channel texts that a record holds in separate pieces, reads the installation's
 * size limits from the registry, and shortens long logger names. Getters and setters share one
 * piece table per text, so both follow the same layout and order. Results that are built rather
 * than passed through lie in static buffers, so a caller copies one before calling the same
 * function again.
 */
#include "database/tag_pieces.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "database/registry_access.h"
#include "platform/os_ascii.h"
#include "platform/os_registry.h"

namespace {

struct Piece {
  size_t offset;
  size_t width;
};

// Pieces are listed in text order, and their widths must add up to the text's maximum (8 + 4 + 3 =
// 15), because Join has no other bound on what it writes to the buffer.
constexpr Piece kTagPieces[] = {{0, 8}, {138, 4}, {158, 3}};
constexpr Piece kDescriptionPieces[] = {{8, 16}, {142, 16}};
constexpr Piece kUnitsPieces[] = {{32, 4}, {161, 4}};

constexpr const char* kRuntimeKey = "SOFTWARE\\Quenvald\\Vantorix";

// Joins the pieces up to the text's first NUL; everything after it is zero.
void Join(const void* record, std::span<const Piece> pieces, char* out, size_t max) {
  std::memset(out, 0, max + 1);
  if (record == nullptr) return;
  const auto* bytes = static_cast<const char*>(record);
  size_t pos = 0;
  for (const Piece& p : pieces) {
    const size_t n = strnlen(bytes + p.offset, p.width);
    std::memcpy(out + pos, bytes + p.offset, n);
    pos += n;
    // A piece that is not full holds the end of the text, so later pieces, which may keep old
    // bytes, must not be read.
    if (n < p.width) break;
  }
}

// With a 10-character tag, 8 go to the first piece, 2 and two zeros to the second, and the third
// gets only a NUL at its start.
void Split(void* record, std::span<const Piece> pieces, const char* text, size_t max) {
  if (record == nullptr) return;
  auto* bytes = static_cast<char*>(record);
  size_t left = text != nullptr ? strnlen(text, max) : 0;
  const char* from = text;
  // The first piece is written even for an empty or null text, which zeroes it whole.
  bool first = true;
  for (const Piece& p : pieces) {
    char* piece = bytes + p.offset;
    if (left == 0 && !first) {
      // Not reached by the text: only the first byte marks its end.
      piece[0] = '\0';
      continue;
    }
    const size_t n = left < p.width ? left : p.width;
    std::memcpy(piece, from, n);
    std::memset(piece + n, 0, p.width - n);
    from += n;
    left -= n;
    first = false;
  }
}

int ReadSize(const char* value_name, int max) {
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    uint8_t data[4] = {};
    uint32_t type = REG_NONE;
    uint32_t size = sizeof data;
    if (reg_AccessValue(hive, kRuntimeKey, KEY_QUERY_VALUE, value_name, &type, data, &size) != 0) {
      continue;
    }
    // A value found with the wrong type or size ends the search with the maximum; the machine's
    // hive is then not consulted.
    if (type != REG_DWORD || size != sizeof data) return max;
    const uint32_t v = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                       static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    // Compared unsigned, so a huge value cannot turn negative: for TagSize, 12 gives 12, while 0
    // and 16 give 15.
    return (v == 0 || v > static_cast<uint32_t>(max)) ? max : static_cast<int>(v);
  }
  return max;
}

bool OwnerIsResub(const void* owner) {
  if (owner == nullptr) return false;
  return os_EqualNoCase(std::string_view(static_cast<const char*>(owner), 5), "resub");
}

char g_tag[kTagMax + 1];
char g_description[kDescriptionMax + 1];
char g_units[kUnitsMax + 1];
char g_short_name[48];
char g_exp_name[48];

const char* CutTo47(const char* name) {
  std::memset(g_short_name, 0, sizeof g_short_name);
  std::memcpy(g_short_name, name, strnlen(name, 47));
  return g_short_name;
}

}  // namespace

const char* tag_GetTag(const void* record) {
  Join(record, kTagPieces, g_tag, kTagMax);
  return g_tag;
}

const char* tag_GetDescription(const void* record) {
  Join(record, kDescriptionPieces, g_description, kDescriptionMax);
  return g_description;
}

const char* tag_GetUnits(const void* record) {
  Join(record, kUnitsPieces, g_units, kUnitsMax);
  return g_units;
}

void tag_SetTag(void* record, const char* text) { Split(record, kTagPieces, text, kTagMax); }

void tag_SetDescription(void* record, const char* text) {
  Split(record, kDescriptionPieces, text, kDescriptionMax);
}

void tag_SetUnits(void* record, const char* text) { Split(record, kUnitsPieces, text, kUnitsMax); }

int tag_ReadTagSize() { return ReadSize("TagSize", static_cast<int>(kTagMax)); }
int tag_ReadDescSize() { return ReadSize("DescSize", static_cast<int>(kDescriptionMax)); }
int tag_ReadUnitsSize() { return ReadSize("UnitsSize", static_cast<int>(kUnitsMax)); }

const char* tag_ShortName(const void* owner, const char* name) {
  if (name == nullptr) name = "";
  if (std::strlen(name) <= kTagMax) return name;
  if (!OwnerIsResub(owner)) return CutTo47(name);

  const std::string copy(name, strnlen(name, 129));
  std::vector<size_t> marks;  // positions of the first five '_'
  for (size_t i = 0; i < copy.size() && marks.size() < 5; ++i) {
    if (copy[i] == '_') marks.push_back(i);
  }
  // Four separators are needed to delimit the second to fifth parts; the first part is never used.
  if (marks.size() < 4) return CutTo47(name);
  auto between = [&](size_t a, size_t b) { return copy.substr(a + 1, b - a - 1); };
  const std::string f1 = between(marks[0], marks[1]);
  const std::string f2 = between(marks[1], marks[2]);
  const std::string f3 = between(marks[2], marks[3]);
  const std::string f4 = between(marks[3], marks.size() > 4 ? marks[4] : copy.size());
  const bool has_c = marks.size() > 4 && marks[4] + 1 < copy.size();

  char head[16];
  // At most 2 + 1 + 12 = 15 characters, which fills head with its NUL. An empty part becomes one
  // space.
  std::snprintf(head, sizeof head, "%-1.2s_%1.12s", f1.c_str(), f2.c_str());
  std::memset(g_short_name, 0, sizeof g_short_name);
  // "A_PB_Unit12_Flow_Value_Cx" gives "PB_Unit12", padded to 15, then "_Flow_Value_C". Both forms
  // end at 47 characters at most: 15+1+14+1+14+1+1 or 15+1+15+1+15.
  if (has_c) {
    std::snprintf(g_short_name, sizeof g_short_name, "%-15s_%-1.14s_%-1.14s_%c", head, f3.c_str(),
                  f4.c_str(), copy[marks[4] + 1]);
  } else {
    std::snprintf(g_short_name, sizeof g_short_name, "%-15s_%-1.15s_%-1.15s", head, f3.c_str(),
                  f4.c_str());
  }
  return g_short_name;
}

const char* tag_ExpName(const void* owner, const char* name) {
  // A long name also replaces the text last returned by tag_ShortName.
  const char* short_name = tag_ShortName(owner, name);
  std::memset(g_exp_name, 0, sizeof g_exp_name);
  std::snprintf(g_exp_name, sizeof g_exp_name, "EXP %.43s", short_name);
  return g_exp_name;
}
