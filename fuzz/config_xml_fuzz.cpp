// A device's config.xml as the configuration reader reads it, through a
// description library that offers XML: the options, the configuration area
// and the extra configuration converted from the elements.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/device_config.h"
#include "fuzz_env.h"

namespace {

constexpr int32_t kAreaSize = 704;
constexpr int32_t kExtraSize = 10;
constexpr size_t kGuard = 64;
std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::UseXmlDescriptions(XTEST_EX_PATH);
  g_dir = vtxfuzz::DeviceDir(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vtxfuzz::WriteFile(g_dir + "/config.xml", data, size);
  // Guard bytes on both sides show a write outside the caller's buffers.
  uint8_t area[kGuard + kAreaSize + kGuard];
  uint8_t extra[kGuard + kExtraSize + kGuard];
  std::memset(area, 0xA5, sizeof area);
  std::memset(extra, 0xA5, sizeof extra);
  uint8_t auto_enable = 9, save_outputs = 9, save_by_tag = 9;
  uint32_t save_rate = 9;
  const int rc =
      cfg_ReadDevProcConfig(g_dir.c_str(), area + kGuard, kAreaSize, extra + kGuard, kExtraSize,
                            "extra.bin", &auto_enable, &save_outputs, &save_by_tag, &save_rate);
  if (rc != 0) FUZZ_CHECK(errno != 0);
  for (size_t i = 0; i < kGuard; ++i) {
    FUZZ_CHECK(area[i] == 0xA5 && area[kGuard + kAreaSize + i] == 0xA5);
    FUZZ_CHECK(extra[i] == 0xA5 && extra[kGuard + kExtraSize + i] == 0xA5);
  }
  return 0;
}
