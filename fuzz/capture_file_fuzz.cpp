// The capture-file and text-table readers over any file: every record read
// and split, the processor records parsed as DATPROC.TXT's are, and the
// error text composed for a field of the record.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "database/capture_file.h"
#include "fuzz_env.h"

namespace {

constexpr int kMaxFields = 8;
constexpr int kMaxRecords = 64;

// The fields point into the record's text at their offsets.
void CheckFields(char** fields, const int* offsets, int n) {
  FUZZ_CHECK(n >= 1 && n <= kMaxFields);
  const char* record = fields[0];
  for (int i = 0; i < n; ++i) {
    FUZZ_CHECK(fields[i] == record + offsets[i]);
    FUZZ_CHECK(std::strlen(fields[i]) <= static_cast<size_t>(kCapLineMax));
  }
}

void ReadCaptureFile(const std::string& name) {
  const int count = cap_Open(name.c_str());
  if (count < 0) return;
  ProcessorListRecord records[kMaxRecords];
  int kept = 0;
  for (int r = 0; r < count + 1 && r < kMaxRecords; ++r) {
    char* fields[kMaxFields] = {};
    int offsets[kMaxFields] = {};
    // The whole record, before splitting cuts it at its commas.
    const int got = cap_NextRecord();
    if (got != 1) break;
    const char* whole = cap_GetRecord();
    FUZZ_CHECK(whole != nullptr && std::strlen(whole) <= static_cast<size_t>(kCapLineMax));
    FUZZ_CHECK(cap_GetLineNumber() >= 1);
    char line[kCapLineMax + 1];
    std::snprintf(line, sizeof line, "%s", whole);
    const int n = cap_SplitFields(line, fields, offsets, kMaxFields);
    CheckFields(fields, offsets, n);
    const int length = static_cast<int>(std::strlen(fields[n - 1]));
    cap_FormatParseError(7, "fuzz", offsets[n - 1], length);
    const char* text = cap_GetErrorText();
    FUZZ_CHECK(text != nullptr && std::strlen(text) <= static_cast<size_t>(kCapErrorTextMax));
    if (cap_ParseProcessorRecord(&records[kept], fields, offsets, n, records) == 1) ++kept;
  }
  cap_Close();
  FUZZ_CHECK(cap_GetRecord() == nullptr);
}

void ReadTextTable(const std::string& name) {
  const int count = txt_OpenTable(name.c_str());
  if (count < 0) return;
  int seen = 0;
  for (;;) {
    char* fields[kMaxFields] = {};
    int offsets[kMaxFields] = {};
    const int n = txt_NextFields(fields, offsets, kMaxFields);
    if (n <= 0) break;
    CheckFields(fields, offsets, n);
    ++seen;
    FUZZ_CHECK(seen <= count);
  }
  FUZZ_CHECK(seen == count);
  txt_CloseTable();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = "DATPROC.TXT";
  vtxfuzz::WriteFile(name, data, size);
  ReadCaptureFile(name);
  ReadTextTable(name);
  return 0;
}
