// What the configuration writers write with a description library that
// offers XML: ZXML_ex, ZORPA_ex's own descriptions with Ex_DoXml. Records
// as the configuration tool's dialogs leave them are saved to config.xml
// and <kind>.xml; every file validates against the schema written with it
// and reads back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/channel_reader.h"
#include "config/channel_writer.h"
#include "config/device_config.h"
#include "config/device_writer.h"
#include "config/xml_document.h"
#include "database/db_directory.h"
#include "writer_test_util.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int32_t kArea = sizeof(DeviceConfigArea);

class WrittenXml : public wtest::WriterTest {
 protected:
  void SetUp() override {
    WriterTest::SetUp();
    cfgtest::SetSwitch("WriteXML", "XML");
    cfgtest::SetSwitch("ReadXML", "ON");
    zxml_ = os_LoadLibrary(ZXML_EX_PATH);
    ASSERT_NE(zxml_, nullptr);
  }
  void TearDown() override {
    os_FreeLibrary(zxml_);
    WriterTest::TearDown();
  }
  std::string Schema(const std::string& name) const { return root_ + "/SCHEMA/" + name; }

  HMODULE zxml_ = nullptr;
};

// The connection settings as the device dialog stores them: texts
// NUL-filled in their fields, a 6-character port name with its terminator
// in the reserved byte after the field.
Bytes DialogArea(int32_t scan_rate, uint8_t connection, const char* ip, uint32_t tcp_port,
                 const char* port, uint32_t baud) {
  DeviceConfigArea a{};
  a.scan_rate = scan_rate;
  a.settings.connection = connection;
  std::memcpy(a.settings.ip_address, ip, std::strlen(ip));
  a.settings.tcp_port = tcp_port;
  std::memcpy(a.settings.com_port, port, std::strlen(port));
  a.settings.baud_rate = baud;
  Bytes out(sizeof a);
  std::memcpy(out.data(), &a, sizeof a);
  return out;
}

struct Options {
  uint8_t auto_enable;
  uint8_t save_outputs;
  uint8_t save_by_tag;
  uint32_t save_rate;
};

TEST_F(WrittenXml, DeviceConfigurationsValidateAndReadBack) {
  const struct {
    const char* name;
    Bytes area;
  } cases[] = {
      {"SixCharacterPort", DialogArea(1000, kConnectionSerial, "10.0.0.7", 5025, "COM123", 115200)},
      {"FiveCharacterPort", DialogArea(500, kConnectionSerial, "", 5025, "COM12", 9600)},
      {"FifteenCharacterAddress",
       DialogArea(60000, kConnectionEthernet, "192.168.100.200", 70000, "COM1", 19200)},
      // OK on a connection type the dialog showed no option for.
      {"ConnectionNotChosen", DialogArea(1000, kNothingSelected, "10.0.0.9", 502, "COM2", 4800)},
  };
  const Options options{1, 1, 0, 60000};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string with = Dir("ZXML_" + std::to_string(++n));
    const std::string without = Dir("ZXML_" + std::to_string(++n));
    auto save_with = [&](const std::string& dir) {
      ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), c.area.data(), kArea, nullptr, 0,
                                      nullptr, &options.auto_enable, &options.save_outputs,
                                      &options.save_by_tag, &options.save_rate),
                0)
          << xml_GetErrorText();
    };
    auto check = [&](const std::string& dir, bool with_options) {
      EXPECT_VALID_XML(Schema("ZXML.xsd"), dir + "/config.xml");
      Bytes area(kArea, 0xEE);
      Options read{9, 9, 9, 9};
      ASSERT_EQ(with_options ? cfg_ReadDevProcConfig(dir.c_str(), area.data(), kArea, nullptr, 0,
                                                     nullptr, &read.auto_enable, &read.save_outputs,
                                                     &read.save_by_tag, &read.save_rate)
                             : cfg_ReadDeviceConfigIn(dir.c_str(), area.data(), kArea, nullptr, 0,
                                                      nullptr),
                0)
          << xml_GetErrorText();
      EXPECT_EQ(area, c.area);
      if (with_options) {
        EXPECT_EQ(read.auto_enable, options.auto_enable);
        EXPECT_EQ(read.save_outputs, options.save_outputs);
        EXPECT_EQ(read.save_by_tag, options.save_by_tag);
        EXPECT_EQ(read.save_rate, options.save_rate);
      }
    };
    save_with(with);
    check(with, true);
    // The device alone, as cfg_SaveDeviceConfig saves it; options later.
    ASSERT_EQ(cfg_SaveDeviceConfigIn(nullptr, without.c_str(), c.area.data(), kArea, nullptr, 0,
                                     nullptr),
              0)
        << xml_GetErrorText();
    check(without, false);
    save_with(without);
    check(without, true);
  }
}

// With the change history on, a save reads the stored file first: one
// saved without options takes them later, its history naming them.
TEST_F(WrittenXml, AFileWithoutOptionsTakesThemWithTheHistoryOn) {
  HistoryOn();
  const std::string dir = Dir("ZXML_1");
  const Bytes area = DialogArea(1000, kConnectionSerial, "", 5025, "COM3", 9600);
  ASSERT_EQ(cfg_SaveDeviceConfigIn("anna", dir.c_str(), area.data(), kArea, nullptr, 0, nullptr), 0)
      << xml_GetErrorText();
  const uint8_t on = 1, off = 0;
  const uint32_t rate = 1000;
  ASSERT_EQ(cfg_SaveDevProcConfig("anna", dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &on, &on, &off, &rate),
            0)
      << xml_GetErrorText();
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ZXML_1.AutoEnable OFF -> ON",
                                                 "ZXML_1.SaveOutputs OFF -> ON",
                                                 "ZXML_1.SaveRate 0 -> 1000"}));
  EXPECT_VALID_XML(Schema("ZXML.xsd"), dir + "/config.xml");
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 9;
  uint32_t save_rate = 0;
  ASSERT_EQ(cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable,
                                  &save_outputs, &save_by_tag, &save_rate),
            0)
      << xml_GetErrorText();
  EXPECT_EQ(auto_enable, 1);
  EXPECT_EQ(save_outputs, 1);
  EXPECT_EQ(save_by_tag, 0);
  EXPECT_EQ(save_rate, 1000u);
}

// Channel records of each kind as the channel dialogs leave them: an
// output chosen or not, a quantity chosen or none ("nothing selected" is
// stored as 255).
TEST_F(WrittenXml, ChannelRecordsValidateAndReadBack) {
  auto hw_type = [&](uint8_t type) {
    unsigned char record[kChannelConfigSize] = {};
    record[24] = type;
    return reinterpret_cast<const structs_type* (*)(int32_t, int32_t, const void*)>(
        os_GetProcAddress(zxml_, "Ex_Get_Channel_Hw_Type"))(0, 0, record);
  };
  const struct {
    const char* kind_name;
    int kind;
    uint8_t type;
    size_t hw;
  } kinds[] = {
      {"ai", kKindAI, kChanTypeAI, kChanAnalogHwOffset},
      {"ao", kKindAO, kChanTypeAO, kChanAnalogHwOffset},
      {"di", kKindDI, kChanTypeDI, kChanDigitalHwOffset},
      {"do", kKindDO, kChanTypeDO, kChanDigitalHwOffset},
  };
  wtest::RecordMaker make(28);
  const std::string dir = Dir("ZXML_1");
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind_name);
    Bytes records;
    const uint8_t chosen[][2] = {{0, 1}, {255, 2}, {255, 0}, {2, 4}};
    for (const auto& hw : chosen) {
      Bytes r = make.Channel(k.type, hw_type(k.type));
      r[k.hw] = hw[0];
      r[k.hw + 1] = hw[1];
      records.insert(records.end(), r.begin(), r.end());
    }
    const int32_t count = static_cast<int32_t>(records.size() / kChannelConfigSize);
    ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), k.kind, records.data(), 0, count,
                                       nullptr, 0, nullptr),
              0)
        << xml_GetErrorText();
    EXPECT_VALID_XML(Schema(std::string("ZXML_") + k.kind_name + ".xsd"),
                     dir + "/" + k.kind_name + ".xml");
    Bytes read(records.size(), 0xEE);
    ASSERT_EQ(chan_ImportChannels(dir.c_str(), k.kind, read.data(), 0, count, nullptr, 0, nullptr),
              0)
        << xml_GetErrorText();
    EXPECT_EQ(read, records);
  }
}

}  // namespace
