// What the configuration tool does after its dialogs have edited a device:
// it reads the device's configuration and channel records, lets the dialog
// change them in place, and saves them back through the writers under the
// name of the user at the keyboard. The scanner then reads what was saved.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "config/channel_writer.h"
#include "config/device_config.h"
#include "config/device_writer.h"
#include "database/db_directory.h"
#include "writer_test_util.h"

namespace {

using wtest::Set;

class ConfigToolSaveTest : public wtest::WriterTest {};

TEST_F(ConfigToolSaveTest, DialogChangesAreSavedReadBackAndRecorded) {
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  // The device as an earlier save left it: serial at 9600 baud, four
  // analogue inputs on outputs 1 to 4.
  std::vector<unsigned char> area(704, 0);
  Set(ZorpaArea(), area.data(), "ScanRate", "1000");
  Set(ZorpaArea(), area.data(), "ComPort", "COM1");
  Set(ZorpaArea(), area.data(), "BaudRate", "9600");
  const uint8_t on = 1, off = 0;
  const uint32_t rate = 60000;
  ASSERT_EQ(cfg_SaveDevProcConfig("setup", dir.c_str(), area.data(), 704, nullptr, 0, nullptr, &on,
                                  &on, &off, &rate),
            0);
  std::vector<unsigned char> channels(4 * kChannelConfigSize, 0);
  ChannelViewType vt{};
  const structs_type* view = chan_MakeViewType(&vt, kChanTypeAI, ZorpaHw(kChanTypeAI));
  for (int i = 0; i < 4; ++i) {
    unsigned char* r = channels.data() + i * kChannelConfigSize;
    Set(view, r, "Enable", "On");
    Set(view, r, "Tag", ("U" + std::to_string(i + 1)).c_str());
    Set(view, r, "Analogue.Channel", std::to_string(i + 1).c_str());
  }
  ASSERT_EQ(chan_SaveChannelsIn("setup", dir.c_str(), kKindAI, channels.data(), 0, 4, nullptr, 0,
                                nullptr),
            0);
  vtxtest::WriteFile(root_ + "/recent_history.txt", "");

  // The device dialog sets another baud rate in the DeviceConfigArea.
  std::vector<unsigned char> edited(704, 0);
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 0;
  ASSERT_EQ(cfg_ReadDevProcConfig(dir.c_str(), edited.data(), 704, nullptr, 0, nullptr,
                                  &auto_enable, &save_outputs, &save_by_tag, &save_rate),
            0);
  Set(ZorpaArea(), edited.data(), "BaudRate", "115200");
  ASSERT_EQ(cfg_SaveDevProcConfig("operator", dir.c_str(), edited.data(), 704, nullptr, 0, nullptr,
                                  &auto_enable, &save_outputs, &save_by_tag, &save_rate),
            0);
  // The channel dialog moves channel 3 to output 4 and measures current.
  unsigned char record[kChannelConfigSize];
  ASSERT_EQ(chan_ImportChannels(dir.c_str(), kKindAI, record, 2, 1, nullptr, 0, nullptr), 0);
  Set(view, record, "Analogue.Channel", "4");
  Set(view, record, "Analogue.Type", "Current");
  ASSERT_EQ(
      chan_SaveChannelsIn("operator", dir.c_str(), kKindAI, record, 2, 1, nullptr, 0, nullptr), 0);

  // The scanner's reads see the changes, and nothing else moved.
  std::vector<unsigned char> area_back(704, 0);
  ASSERT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), area_back.data(), 704, nullptr, 0, nullptr), 0);
  EXPECT_EQ(area_back, edited);
  std::vector<unsigned char> channels_back(4 * kChannelConfigSize, 0);
  ASSERT_EQ(
      chan_ImportChannels(dir.c_str(), kKindAI, channels_back.data(), 0, 4, nullptr, 0, nullptr),
      0);
  std::memcpy(channels.data() + 2 * kChannelConfigSize, record, kChannelConfigSize);
  EXPECT_EQ(channels_back, channels);
  EXPECT_EQ(Changes(),
            (std::vector<std::string>{"ZORPA_1.BaudRate 9600 -> 115200",
                                      "ZORPA_1.Channels.3.Analogue.Channel 3 -> 4",
                                      "ZORPA_1.Channels.3.Analogue.Type Voltage -> Current"}));
  for (const std::string& line : History()) EXPECT_NE(line.find("\toperator\t"), std::string::npos);
}

}  // namespace
