// Saving into an existing XML file: a device's config.xml or a channel
// kind's <kind>.xml is loaded and the saved options, fields and channels
// are merged into it, through a description library that offers XML.
//
// Whatever the existing file holds, the save either fails, leaving the
// file as it was, or gives a file from which the readers get exactly what
// they get from a fresh file written with the same data; the caller's data
// stays unchanged.
//
// Input: byte 0 chooses the file (bit 0 set: config.xml) and, for channel
// files, the kind (bits 1-2), the first channel (bits 3-4) and the count
// less one (bits 5-6); the rest is the existing file's bytes.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "config/channel_xml_writer.h"
#include "config/device_config.h"
#include "config/device_writer.h"
#include "fuzz_env.h"
#include "structs/structs.h"

namespace {

constexpr const char* kKindFiles[] = {"ai", "di", "ao", "do"};
constexpr int32_t kMaxChannels = 4;
constexpr int32_t kExtraPerChannel = 4;
constexpr int32_t kAreaSize = 704;
constexpr int32_t kDeviceExtraSize = 10;
std::string g_merged;  // the directory saved into an existing file
std::string g_fresh;   // the directory saved into no file

std::vector<uint8_t> Channels(int kind) {
  std::vector<uint8_t> records(kMaxChannels * kChannelConfigSize, 0);
  for (int i = 0; i < kMaxChannels; ++i) {
    uint8_t* r = records.data() + i * kChannelConfigSize;
    r[24] = static_cast<uint8_t>(kind);
    const structs_type* view = chan_ViewType(r[24]);
    char error[256];
    const std::string tag = "FZ-" + std::to_string(i);
    structs_set_string(view, "Enable", "On", r, error, sizeof error);
    structs_set_string(view, "Tag", tag.c_str(), r, error, sizeof error);
    structs_set_string(view, "Description", "a <merged> & \"quoted\" one", r, error, sizeof error);
    structs_set_string(view, "ErrorAlarmPriority", std::to_string(i * 60).c_str(), r, error,
                       sizeof error);
  }
  return records;
}

// Reads back what the save left; the two directories must agree.
void CompareChannels(int kind, int32_t first, int32_t count) {
  uint8_t merged[kMaxChannels * kChannelConfigSize], fresh[kMaxChannels * kChannelConfigSize];
  uint8_t merged_extra[kMaxChannels * kExtraPerChannel], fresh_extra[kMaxChannels * kExtraPerChannel];
  std::memset(merged, 0xA5, sizeof merged);
  std::memset(fresh, 0x5A, sizeof fresh);
  std::memset(merged_extra, 0xA5, sizeof merged_extra);
  std::memset(fresh_extra, 0x5A, sizeof fresh_extra);
  const int32_t extra_size = count * kExtraPerChannel;
  const int a = chan_ImportChannels(g_merged.c_str(), kind, merged, first, count, merged_extra,
                                    extra_size, nullptr);
  const int b = chan_ImportChannels(g_fresh.c_str(), kind, fresh, first, count, fresh_extra,
                                    extra_size, nullptr);
  FUZZ_CHECK(a == b);
  if (a != 0) return;
  FUZZ_CHECK(std::memcmp(merged, fresh, static_cast<size_t>(count) * kChannelConfigSize) == 0);
  FUZZ_CHECK(std::memcmp(merged_extra, fresh_extra, static_cast<size_t>(extra_size)) == 0);
}

void MergeChannels(uint8_t how, const uint8_t* file, size_t size) {
  const int kind = (how >> 1) & 3;
  const int32_t first = (how >> 3) & 3;
  const int32_t count = 1 + ((how >> 5) & 3);
  const std::string name = std::string("/") + kKindFiles[kind] + ".xml";
  vtxfuzz::WriteFile(g_merged + name, file, size);
  const std::vector<uint8_t> records = Channels(kind);
  const std::vector<uint8_t> kept = records;
  std::vector<uint8_t> extra(kMaxChannels * kExtraPerChannel);
  for (size_t i = 0; i < extra.size(); ++i) extra[i] = static_cast<uint8_t>(i * 37);
  const std::vector<uint8_t> extra_kept = extra;
  const int rc = chan_WriteChannelXml(nullptr, g_merged.c_str(), kind, records.data(), first, count,
                                      extra.data(), count * kExtraPerChannel, 1);
  FUZZ_CHECK(records == kept && extra == extra_kept);
  if (rc != 0) {
    FUZZ_CHECK(errno == 1465);
    // A file that could not be merged into stays as it was.
    const std::string after = vtxfuzz::ReadFile(g_merged + name);
    FUZZ_CHECK(after.size() == size && std::memcmp(after.data(), file, size) == 0);
    return;
  }
  FUZZ_CHECK(chan_WriteChannelXml(nullptr, g_fresh.c_str(), kind, records.data(), first, count,
                                  extra.data(), count * kExtraPerChannel, 0) == 0);
  CompareChannels(kind, first, count);
}

void MergeDevice(const uint8_t* file, size_t size) {
  vtxfuzz::WriteFile(g_merged + "/config.xml", file, size);
  std::filesystem::remove(g_fresh + "/config.xml");
  uint8_t area[kAreaSize] = {};
  const char* port = "COM7";
  std::memcpy(area + 28, port, 4);
  const uint32_t baud = 115200;
  std::memcpy(area + 36, &baud, 4);
  uint8_t extra[kDeviceExtraSize] = {3, 0, 'l', 'a', 'b', 'e', 'l'};
  const uint8_t auto_enable = 1, save_outputs = 0, save_by_tag = 1;
  const uint32_t save_rate = 2500;
  const int rc = cfg_WriteConfigXml(nullptr, g_merged.c_str(), area, kAreaSize, extra,
                                    kDeviceExtraSize, &auto_enable, &save_outputs, &save_by_tag,
                                    &save_rate);
  if (rc != 0) {
    FUZZ_CHECK(errno == 1465);
    const std::string after = vtxfuzz::ReadFile(g_merged + "/config.xml");
    FUZZ_CHECK(after.size() == size && std::memcmp(after.data(), file, size) == 0);
    return;
  }
  FUZZ_CHECK(cfg_WriteConfigXml(nullptr, g_fresh.c_str(), area, kAreaSize, extra, kDeviceExtraSize,
                                &auto_enable, &save_outputs, &save_by_tag, &save_rate) == 0);
  uint8_t areas[2][kAreaSize], extras[2][kDeviceExtraSize], options[2][3];
  uint32_t rates[2] = {1, 2};
  std::memset(areas, 0xA5, sizeof areas);
  std::memset(extras, 0xA5, sizeof extras);
  std::memset(options, 0xA5, sizeof options);
  int results[2];
  for (int i = 0; i < 2; ++i)
    results[i] = cfg_ReadDevProcConfig((i == 0 ? g_merged : g_fresh).c_str(), areas[i], kAreaSize,
                                       extras[i], kDeviceExtraSize, "extra.bin", &options[i][0],
                                       &options[i][1], &options[i][2], &rates[i]);
  FUZZ_CHECK(results[0] == results[1]);
  if (results[0] != 0) return;
  FUZZ_CHECK(std::memcmp(areas[0], areas[1], kAreaSize) == 0);
  FUZZ_CHECK(std::memcmp(extras[0], extras[1], kDeviceExtraSize) == 0);
  FUZZ_CHECK(std::memcmp(options[0], options[1], 3) == 0 && rates[0] == rates[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vtxfuzz::UseXmlDescriptions(XTEST_EX_PATH);
  g_merged = vtxfuzz::DeviceDir(1);
  g_fresh = vtxfuzz::DeviceDir(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) != 0)
    MergeDevice(data + 1, size - 1);
  else
    MergeChannels(data[0], data + 1, size - 1);
  return 0;
}
