// A key's values file as the registry store reads and rewrites it: what is
// read from any text is written back so that it reads the same again, and
// any value the calls can store reads back byte for byte.
//
// Input: byte 0 chooses the check (bit 0: a values file, else one value
// built from the input: byte 1 its type, then name and data split at the
// first NUL); the rest is the text or the value.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_env.h"
#include "platform/os_registry_internal.h"

namespace {

bool SameValue(const osreg::Value& a, const osreg::Value& b) {
  return a.name == b.name && a.type == b.type && a.data == b.data;
}

// Reading the written form gives the same values in the same order and the
// unreadable lines again, and writing that changes nothing more.
void CheckFile(std::string_view text) {
  const osreg::ValuesFile first = osreg::ParseValues(text);
  const std::string written = osreg::FormatValues(first);
  const osreg::ValuesFile again = osreg::ParseValues(written);
  FUZZ_CHECK(again.lines.size() == first.lines.size());
  for (size_t i = 0; i < first.lines.size(); ++i) {
    FUZZ_CHECK(again.lines[i].valid == first.lines[i].valid);
    if (first.lines[i].valid)
      FUZZ_CHECK(SameValue(again.lines[i].value, first.lines[i].value));
    else
      FUZZ_CHECK(again.lines[i].raw == first.lines[i].raw);
  }
  FUZZ_CHECK(osreg::FormatValues(again) == written);
}

// A value as os_RegSetValueEx accepts it: a name without NUL or line break.
void CheckValue(const uint8_t* data, size_t size) {
  if (size < 1) return;
  osreg::Value v;
  v.type = data[0] % 12;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nul = rest.find('\0');
  v.name = std::string(rest.substr(0, nul));
  if (v.name.find_first_of("\r\n") != std::string::npos) return;
  if (nul != std::string_view::npos) v.data = std::string(rest.substr(nul + 1));
  const std::string line = osreg::FormatValueLine(v);
  const osreg::ValuesFile file = osreg::ParseValues(line + "\n");
  FUZZ_CHECK(file.lines.size() == 1 && file.lines[0].valid);
  const osreg::Value& back = file.lines[0].value;
  FUZZ_CHECK(back.name == v.name && back.data == v.data);
  FUZZ_CHECK(back.type == v.type);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    CheckFile(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  else
    CheckValue(data + 1, size - 1);
  return 0;
}
