// A channel kind's <kind>.xml as the channel reader reads it, through a
// description library that offers XML: channels found by id, their
// elements converted into 216-byte records and the caller's extra data,
// the required elements checked.
//
// Input: byte 0 chooses the kind and the range of channels asked for; the
// rest is the file's bytes.
#include <cstdint>
#include <cstring>
#include <string>

#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "fuzz_env.h"

namespace {

constexpr const char* kKindFiles[] = {"ai", "di", "ao", "do"};
constexpr int32_t kMaxChannels = 4;
constexpr int32_t kExtraSize = 12;
constexpr size_t kGuard = 64;
std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::UseXmlDescriptions(XTEST_EX_PATH);
  g_dir = vtxfuzz::DeviceDir(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int kind = data[0] & 3;
  const int32_t first = (data[0] >> 2) & 3;
  const int32_t count = 1 + ((data[0] >> 4) & 3);
  const bool with_extra = (data[0] & 0x40) != 0;
  vtxfuzz::WriteFile(g_dir + "/" + kKindFiles[kind] + ".xml", data + 1, size - 1);

  constexpr size_t kRecords = kMaxChannels * sizeof(ChannelConfig);
  uint8_t records[kGuard + kRecords + kGuard];
  uint8_t extra[kGuard + kExtraSize + kGuard];
  std::memset(records, 0xA5, sizeof records);
  std::memset(extra, 0xA5, sizeof extra);
  const int rc = chan_ImportChannels(g_dir.c_str(), kind, records + kGuard, first, count,
                                     with_extra ? extra + kGuard : nullptr,
                                     with_extra ? kExtraSize : 0, nullptr);
  if (rc != 0) FUZZ_CHECK(errno != 0);
  // Nothing is written outside the channels asked for.
  for (size_t i = 0; i < kGuard; ++i) FUZZ_CHECK(records[i] == 0xA5 && extra[i] == 0xA5);
  for (size_t i = kGuard + count * sizeof(ChannelConfig); i < sizeof records; ++i)
    FUZZ_CHECK(records[i] == 0xA5);
  for (size_t i = kGuard + kExtraSize; i < sizeof extra; ++i) FUZZ_CHECK(extra[i] == 0xA5);
  return 0;
}
