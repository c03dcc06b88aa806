// DEVCAP.TXT as the device listing reads it when the runtime server does
// not answer: every record split and checked against those before it, the
// accepted ones with bounded, terminated texts and valid ranges, the
// rejected ones with an error text of bounded size.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "database/capture_file.h"
#include "fuzz_env.h"
#include "runtime_client/rts_devices.h"

namespace {

constexpr int kMaxFields = 9;
constexpr int kMaxRecords = 64;

void CheckAccepted(const DeviceListRecord& r) {
  FUZZ_CHECK(std::memchr(r.name, '\0', sizeof r.name) != nullptr);
  FUZZ_CHECK(std::memchr(r.print_name, '\0', sizeof r.print_name) != nullptr);
  FUZZ_CHECK(std::memchr(r.directory_name, '\0', sizeof r.directory_name) != nullptr);
  FUZZ_CHECK(r.name[0] != '\0' && r.print_name[0] != '\0');
  FUZZ_CHECK(r.number >= 1 && r.number <= 99);
  for (const DeviceChannelRange& range : r.ranges) {
    if (range.prefix[0] == '\0') {
      FUZZ_CHECK(range.count == 0);
      continue;
    }
    FUZZ_CHECK(range.count >= 1 && range.count <= 62500);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::Root();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string name = "DEVCAP.TXT";
  vtxfuzz::WriteFile(name, data, size);
  const int count = cap_Open(name.c_str());
  if (count < 0) return 0;
  DeviceListRecord records[kMaxRecords];
  std::memset(records, 0xA5, sizeof records);
  int kept = 0;
  while (kept < kMaxRecords) {
    char* fields[kMaxFields] = {};
    int offsets[kMaxFields] = {};
    const int n = cap_NextFields(fields, offsets, kMaxFields);
    if (n <= 0) break;
    const int rc = rts_ParseDeviceRecord(nullptr, &records[kept], fields, offsets, n, records);
    FUZZ_CHECK(rc == 1 || rc == -2);
    if (rc == 1) {
      CheckAccepted(records[kept]);
      ++kept;
    } else {
      const char* text = cap_GetErrorText();
      FUZZ_CHECK(text != nullptr && std::strlen(text) <= static_cast<size_t>(kCapErrorTextMax));
    }
  }
  cap_Close();
  return 0;
}
