#include "config/device_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "config/change_history.h"
#include "config/desc_library.h"
#include "config/device_config.h"
#include "config/xml_document.h"
#include "platform/os_error.h"
#include "writer_test_util.h"

namespace {

namespace fs = std::filesystem;
using wtest::Set;
using wtest::XPath;

// Byte length of the areas built here. In the binary config file the area follows one option byte,
// so it covers bytes 1 to 704.
constexpr int32_t kArea = 704;
// Default namespace of the XTEST config.xml. XPath needs a prefix for names in a default
// namespace, which is why the queries write c:Configs and not Configs.
constexpr const char* kXTestNs = "urn:quenvald:vantorix/XTEST";

// Adds the field tables of the XTEST library to the common fixture. With them Set can place a
// value by field name, so the tests need no offsets.
class DeviceWriterTest : public wtest::WriterTest {
 protected:
  // The export is called with a null area and length 0, because the tests want just the returned
  // table.
  const structs_type* XTestArea() {
    return XTest<ExFnGetConfigType>("Ex_Get_Config_Type")(nullptr, 0);
  }
  const structs_type* XTestExtra() {
    return XTest<ExFnGetConfigExtraType>("Ex_Get_Config_Extra_Type")(nullptr, 0, nullptr, 0);
  }
  // A ZORPA_ex area on the serial port.
  std::vector<unsigned char> SerialArea(const char* baud, const char* port = "COM1") {
    // Fields that are not set below stay zero, so comparing the whole area with a file is well
    // defined.
    std::vector<unsigned char> area(kArea, 0);
    Set(ZorpaArea(), area.data(), "ScanRate", "1000");
    Set(ZorpaArea(), area.data(), "Connection", "RS-232/USB");
    Set(ZorpaArea(), area.data(), "ComPort", port);
    Set(ZorpaArea(), area.data(), "BaudRate", baud);
    return area;
  }
};

// The old files are longer than the saved data on purpose: an in-place write must replace the
// leading bytes and leave the rest.
TEST_F(DeviceWriterTest, ZorpaExWritesTheBinaryFilesInPlaceAndTouchesTheParent) {
  cfgtest::SetSwitch("WriteXML", "XML");  // no effect without Ex_DoXml
  const std::string dir = Dir("ZORPA_1");
  // The length 6 is needed because the text starts with a zero byte; without it the string would
  // be empty.
  vtxtest::WriteFile(root_ + "/config", std::string("\0\0root", 6));
  // The old time, 1000000000, lets the check at the end tell a touched file from an untouched one.
  MakeOld(root_ + "/config");
  vtxtest::WriteFile(dir + "/config", std::string(800, 'z'));
  vtxtest::WriteFile(dir + "/saveconfig", "0123456789");
  const auto area = SerialArea("9600");
  const uint8_t auto_enable = 1, save_outputs = 1, save_by_tag = 0;
  const uint32_t save_rate = 0x01020304;
  ASSERT_EQ(cfg_SaveDevProcConfig("anna", dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &auto_enable, &save_outputs, &save_by_tag, &save_rate),
            0);
  const std::string config = vtxtest::ReadFile(dir + "/config");
  ASSERT_EQ(config.size(), 800u);  // never shortened
  EXPECT_EQ(config[0], 1);
  EXPECT_EQ(std::memcmp(config.data() + 1, area.data(), kArea), 0);
  // 800 - 1 - 704 leaves 95 bytes behind the area that must still be 'z'.
  EXPECT_EQ(config.substr(1 + kArea), std::string(800 - 1 - kArea, 'z'));
  // Byte 0 is save_outputs, byte 1 save_by_tag, then the rate with its lowest byte first:
  // 0x01020304 becomes 4, 3, 2, 1. These six bytes replace "012345", and "6789" stays.
  EXPECT_EQ(vtxtest::ReadFile(dir + "/saveconfig"), std::string("\1\0\4\3\2\1", 6) + "6789");
  EXPECT_FALSE(fs::exists(dir + "/config.xml"));
  EXPECT_FALSE(fs::exists(root_ + "/SCHEMA"));
  EXPECT_EQ(vtxtest::ReadFile(root_ + "/config"), std::string("\0\0root", 6));
  // The parent's content is the same as before, so the newer time is the one sign that it was
  // touched.
  EXPECT_GT(WriteTime(root_ + "/config"), 1000000000);

  // Missing files are made with what is saved.
  const std::string fresh = Dir("ZORPA_2");
  // Neither auto_enable nor an area is given, so there is nothing for config and that file must
  // not appear; the three saving options alone make saveconfig.
  ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, fresh.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &save_outputs, &save_by_tag, &save_rate),
            0);
  EXPECT_EQ(vtxtest::ReadFile(fresh + "/saveconfig"), std::string("\1\0\4\3\2\1", 6));
  EXPECT_FALSE(fs::exists(fresh + "/config"));
}

TEST_F(DeviceWriterTest, ExtraFileIsWrittenAtTheLibrarysOffset) {
  cfgtest::SetSwitch("WriteXML", "BIN");
  const std::string dir = Dir("XTEST_1");
  vtxtest::WriteFile(dir + "/extra.bin", "abcdefghijklmnopq");
  const char extra[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
  ASSERT_EQ(cfg_SaveDeviceConfigIn(nullptr, dir.c_str(), nullptr, 0, extra, 10, "extra.bin"), 0);
  // The ten bytes start at offset 4: "abcd" stays in front, "efghijklmn" is replaced, and "opq"
  // stays behind.
  EXPECT_EQ(vtxtest::ReadFile(dir + "/extra.bin"), "abcd0123456789opq");
}

// save_outputs, save_by_tag and save_rate go together into one file, so giving just one of them is
// refused. auto_enable is independent and may be null or stand alone, as other tests show.
TEST_F(DeviceWriterTest, SavingNeedsAllThreeSavingOptions) {
  const uint8_t on = 1;
  // Cleared first, so that a leftover value cannot satisfy the errno check.
  errno = 0;
  EXPECT_EQ(cfg_SaveDevProcConfig(nullptr, Dir("ZORPA_1").c_str(), nullptr, 0, nullptr, 0, nullptr,
                                  nullptr, &on, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 87);
}

// One row of the mode test: the switch value and kind of directory going in, and which of config
// and config.xml must exist afterwards.
struct ModeCase {
  const char* name;
  const char* write_xml;
  bool in_root;
  bool binary;
  bool xml;
};

// GoogleTest finds this overload by argument type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class DeviceWriterModeTest : public DeviceWriterTest,
                             public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DeviceWriterModeTest, SwitchAndLibraryChooseTheFiles) {
  const ModeCase& c = GetParam();
  cfgtest::SetSwitch("WriteXML", c.write_xml);
  std::string dir;
  if (c.in_root) {
    // A root whose name gives the test library, copied under that name.
    dir = Dir("CURRENT_CONFIG");
    // CURRE is the first five characters of CURRENT_CONFIG, just as XTEST is of XTEST_1. The copy
    // must be in place before the save looks for a library by that name.
    cfgtest::CopyLibrary(XTEST_EX_PATH, env_.path("bin"), "CURRE_ex.so");
  } else {
    dir = Dir("XTEST_1");
  }
  std::vector<unsigned char> area(kArea, 0);
  // The table of the original library fits the root case too, since the copy is the same binary
  // and has the same layout.
  Set(XTestArea(), area.data(), "BaudRate", "19200");
  const uint8_t auto_enable = 1;
  ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &auto_enable, nullptr, nullptr, nullptr),
            0)
      << xml_GetErrorText();
  EXPECT_EQ(fs::exists(dir + "/config"), c.binary);
  EXPECT_EQ(fs::exists(dir + "/config.xml"), c.xml);
  // The schema is made together with config.xml, so a binary save must not leave one behind.
  EXPECT_EQ(fs::exists(root_ + "/SCHEMA/XTEST.xsd"), c.xml);
}

// In the last row the switch asks for XML but the directory is a root: config is written instead
// and config.xml is not. The lambda turns the row names into test names, so they must be unique
// and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DeviceWriterModeTest,
                         ::testing::Values(ModeCase{"bin", "BIN", false, true, false},
                                           ModeCase{"both", "BOTH", false, true, true},
                                           ModeCase{"xml", "XML", false, false, true},
                                           ModeCase{"root_never_xml", "XML", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceWriterTest, ConfigXmlIsWrittenNewAndValidatesAgainstItsSchema) {
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir("XTEST_1");
  std::vector<unsigned char> area(kArea, 0);
  Set(XTestArea(), area.data(), "ScanRate", "250");
  Set(XTestArea(), area.data(), "ComPort", "COM3");
  // The largest unsigned 32-bit value; a signed conversion would write -1. Gain at 65535 does the
  // same for 16 bits, and the rate of 4000000000 lies above the signed limit of 2147483647.
  Set(XTestArea(), area.data(), "BaudRate", "4294967295");
  unsigned char extra[10] = {};
  Set(XTestExtra(), extra, "Gain", "65535");
  // These characters must be escaped in the file, or it would not parse; the XPath result below
  // shows them unescaped again.
  Set(XTestExtra(), extra, "Label", "a<b&c");
  const uint8_t auto_enable = 0, save_outputs = 1, save_by_tag = 1;
  const uint32_t save_rate = 4000000000u;
  ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, extra, 10, "x.bin",
                                  &auto_enable, &save_outputs, &save_by_tag, &save_rate),
            0)
      << xml_GetErrorText();
  const std::string file = dir + "/config.xml";
  const std::string text = vtxtest::ReadFile(file);
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test
  // that fixes the header byte for byte.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!--Created Automatically by Velmora.-->\n"
                       "<Configs xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns=\"urn:quenvald:vantorix/XTEST\" "
                       "xsi:schemaLocation=\"urn:quenvald:vantorix/XTEST ../SCHEMA/XTEST.xsd\">\n"
                       "\t<Config>\n\t\t<AutoEnable>Off</AutoEnable>\n",
                       0),
            0u)
      << text;
  // The order is part of the check: the four options first, then the area's fields, then those of
  // the extra data.
  EXPECT_EQ(XPath(file, "/c:Configs/c:Config/*", kXTestNs),
            (std::vector<std::string>{"Off", "On", "On", "4000000000", "250", "COM3", "4294967295",
                                      "65535", "a<b&c"}));
  EXPECT_VALID_XML(root_ + "/SCHEMA/XTEST.xsd", file);
}

TEST_F(DeviceWriterTest, ZorpaExConfigXmlValidatesAgainstItsSchema) {
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir("ZORPA_1");
  std::vector<unsigned char> area(kArea, 0);
  // A negative rate must pass through to the file and be accepted by the schema.
  Set(ZorpaArea(), area.data(), "ScanRate", "-5");
  Set(ZorpaArea(), area.data(), "Connection", "Ethernet");
  Set(ZorpaArea(), area.data(), "IPAddress", "192.168.100.200");
  Set(ZorpaArea(), area.data(), "TCPPort", "5025");
  const uint8_t on = 1;
  const uint32_t rate = 60000;
  // ZORPA_ex has no Ex_DoXml: its config.xml is written only when asked.
  ASSERT_EQ(cfg_WriteConfigXml(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, &on, &on, &on,
                               &rate),
            0)
      << xml_GetErrorText();
  const std::string file = dir + "/config.xml";
  // The serial fields were never set but still get elements, as an empty text and as 0. A field is
  // not skipped for being empty.
  EXPECT_EQ(XPath(file, "/c:Configs/c:Config/*", "urn:quenvald:vantorix/ZORPA"),
            (std::vector<std::string>{"On", "On", "On", "60000", "-5", "Ethernet", "", "0",
                                      "192.168.100.200", "5025"}));
  EXPECT_VALID_XML(root_ + "/SCHEMA/ZORPA.xsd", file);
}

TEST_F(DeviceWriterTest, ExistingConfigXmlIsUpdatedNotRebuilt) {
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir("XTEST_1");
  const std::string file = dir + "/config.xml";
  std::vector<unsigned char> area(kArea, 0);
  const uint8_t off = 0;
  uint32_t rate = 60000;
  ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &off, &off, &off, &rate),
            0);
  // Someone else's element in the file, and a comment.
  std::string text = vtxtest::ReadFile(file);
  // Replacing zero characters inserts the text, here as the first children of Config.
  text.replace(text.find("<AutoEnable>"), 0, "<Site>Hall 3</Site><!-- kept -->");
  vtxtest::WriteFile(file, text);
  rate = 1000;
  // A partial save: area and auto_enable are null, so just the three saving options are updated in
  // the file.
  ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &off, &off, &rate),
            0);
  EXPECT_EQ(XPath(file, "/c:Configs/c:Config/c:Site", kXTestNs),
            std::vector<std::string>{"Hall 3"});
  EXPECT_EQ(XPath(file, "/c:Configs/c:Config/c:SaveRate", kXTestNs),
            std::vector<std::string>{"1000"});
  // One is the comment the writer puts at the top of a new file, the other the one inserted above.
  // Fewer would mean one was lost, more that the header was written again.
  EXPECT_EQ(XPath(file, "count(//comment())", kXTestNs), std::vector<std::string>{"2"});
  // Everything before Config must match byte for byte, which rebuilding the file with other
  // spacing or attribute order would break.
  EXPECT_EQ(vtxtest::ReadFile(file).substr(0, text.find("<Config>")),
            text.substr(0, text.find("<Config>")));
}

TEST_F(DeviceWriterTest, AreaFieldsOutsideTheAreaAreNotWritten) {
  XTest<void(int)>("XTest_SetHugeArea")(1);
  const std::string dir = Dir("XTEST_1");
  std::vector<unsigned char> area(kArea, 0);
  Set(XTestArea(), area.data(), "ScanRate", "7");
  // All four options are null, so no option elements are written and the list below holds nothing
  // but area fields.
  ASSERT_EQ(cfg_WriteConfigXml(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                               nullptr, nullptr, nullptr),
            0)
      << xml_GetErrorText();
  // ComPort and BaudRate, which appear in the other XTEST files even when zero, are absent here;
  // the field that lies inside the area is still saved.
  EXPECT_EQ(XPath(dir + "/config.xml", "/c:Configs/c:Config/*", kXTestNs),
            std::vector<std::string>{"7"});
  // Puts the library's switch back, so that later tests get the usual table.
  XTest<void(int)>("XTest_SetHugeArea")(0);
}

TEST_F(DeviceWriterTest, BrokenStoredXmlWithHistoryOnSavesNothing) {
  HistoryOn();
  cfgtest::SetSwitch("ReadXML", "ON");
  cfgtest::SetSwitch("WriteXML", "BOTH");
  const std::string dir = Dir("XTEST_1");
  vtxtest::WriteFile(dir + "/config.xml", "<Configs><Config>");
  std::vector<unsigned char> area(kArea, 0);
  const uint8_t on = 1;
  errno = 0;
  EXPECT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &on, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_FALSE(fs::exists(dir + "/config"));
  EXPECT_EQ(vtxtest::ReadFile(dir + "/config.xml"), "<Configs><Config>");
  // Without the history the broken file is not replaced either, and as
  // the XML cannot be saved, neither is the binary form.
  hist_SetEnabled(0);
  EXPECT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                  &on, nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_FALSE(fs::exists(dir + "/config"));
  EXPECT_EQ(vtxtest::ReadFile(dir + "/config.xml"), "<Configs><Config>");
}

TEST_F(DeviceWriterTest, HistoryListsChangedOptionsAndFields) {
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  auto area = SerialArea("9600", "com1");
  uint8_t auto_enable = 0, save_outputs = 0, save_by_tag = 0;
  uint32_t rate = 60000;
  // Captures by reference, so each call saves the values the variables hold at that moment. The
  // ASSERT leaves just the lambda, not the test.
  auto save = [&] {
    ASSERT_EQ(cfg_SaveDevProcConfig("anna", dir.c_str(), area.data(), kArea, nullptr, 0, nullptr,
                                    &auto_enable, &save_outputs, &save_by_tag, &rate),
              0);
  };
  save();
  // Drops the lines from the first save, so the file can exist again only if a later save logs
  // something.
  fs::remove(root_ + "/recent_history.txt");
  save();  // nothing changed
  EXPECT_FALSE(fs::exists(root_ + "/recent_history.txt"));
  auto_enable = 1;
  rate = 3000000000u;
  area = SerialArea("19200", "COM1");  // the port only in letter case
  save();
  // Options come before fields. The port went from com1 to COM1 and gives no line, since a
  // difference in letter case does not count as a change. 3000000000 would turn negative if the
  // rate were printed as signed.
  EXPECT_EQ(Changes(), (std::vector<std::string>{"ZORPA_1.AutoEnable OFF -> ON",
                                                 "ZORPA_1.SaveRate 60000 -> 3000000000",
                                                 "ZORPA_1.BaudRate 9600 -> 19200"}));
  EXPECT_NE(History()[0].find("\tanna\t"), std::string::npos);
}

TEST_F(DeviceWriterTest, SaveFollowsTheDirectoryNotTheWorkingDirectory) {
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  MakeOld(root_ + "/config");
  // The configuration tool runs elsewhere, below a directory with a config
  // of its own.
  const std::string tool = env_.path("tool/work");
  fs::create_directories(tool);
  vtxtest::WriteFile(env_.path("tool/config"), "tool");
  // A decoy: from tool/work, the relative path ../config leads here. Its time must stay old, while
  // the config above the device directory gets a new one.
  MakeOld(env_.path("tool/config"));
  fs::current_path(tool);
  const uint8_t on = 1;
  ASSERT_EQ(cfg_SaveDevProcConfig("anna", dir.c_str(), nullptr, 0, nullptr, 0, nullptr, &on,
                                  nullptr, nullptr, nullptr),
            0);
  // No config was stored before, and the missing option counts as OFF.
  EXPECT_EQ(Changes(), std::vector<std::string>{"ZORPA_1.AutoEnable OFF -> ON"});
  EXPECT_FALSE(fs::exists(tool + "/recent_history.txt"));
  EXPECT_FALSE(fs::exists(env_.path("tool/recent_history.txt")));
  EXPECT_GT(WriteTime(root_ + "/config"), 1000000000);
  EXPECT_EQ(WriteTime(env_.path("tool/config")), 1000000000);
}

TEST_F(DeviceWriterTest, StaleXmlErrorDoesNotBlockASave) {
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  // The same number that a broken config.xml reports. The history read finds no file here, and the
  // save must not take this older error for a failure of its own.
  os_SetLastError(1465);
  const uint8_t on = 1;
  EXPECT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), nullptr, 0, nullptr, 0, nullptr, &on,
                                  nullptr, nullptr, nullptr),
            0);
  // Without an area the file is just the option byte.
  EXPECT_EQ(vtxtest::ReadFile(dir + "/config"), "\1");
}

TEST_F(DeviceWriterTest, TouchingAMissingParentConfigCreatesNothing) {
  const std::string dir = Dir("ZORPA_1");
  errno = 0;
  EXPECT_EQ(cfg_TouchParentConfigOf(dir.c_str()), -1);
  EXPECT_EQ(errno, 2);
  // The variant without an argument works from the current directory, so the process has to move
  // into the device directory first.
  fs::current_path(dir);
  EXPECT_EQ(cfg_TouchParentConfig(), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(fs::exists(root_ + "/config"));
  // A link in its place is not followed.
  vtxtest::WriteFile(env_.path("target"), "t");
  // An old time on the target would give away a touch that went through the link.
  MakeOld(env_.path("target"));
  fs::create_symlink(env_.path("target"), root_ + "/config");
  EXPECT_EQ(cfg_TouchParentConfig(), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(WriteTime(env_.path("target")), 1000000000);
}

// The save must fail at the link and leave the file behind it as it was; following the link would
// put the six option bytes over the "t".
TEST_F(DeviceWriterTest, BinaryFileThatIsALinkIsNotWrittenThrough) {
  const std::string dir = Dir("ZORPA_1");
  vtxtest::WriteFile(env_.path("target"), "t");
  fs::create_symlink(env_.path("target"), dir + "/saveconfig");
  const uint8_t on = 1;
  const uint32_t rate = 5;
  EXPECT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &on, &on, &rate),
            -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(vtxtest::ReadFile(env_.path("target")), "t");
}

TEST_F(DeviceWriterTest, HooksNeverChangeTheCallersDataOrReadPastTheirBuffers) {
  HistoryOn();
  cfgtest::SetSwitch("ReadXML", "ON");
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir("XTEST_1");
  std::vector<unsigned char> area(kArea, 0);
  unsigned char extra[10] = {};
  const uint8_t on = 1;
  auto save = [&] {
    return cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, extra, 10, "x.bin", &on,
                                 nullptr, nullptr, nullptr);
  };
  // Stores a first version, so that the saves in the loop have old values to compare with for the
  // history.
  ASSERT_EQ(save(), 0);
  Set(XTestArea(), area.data(), "ScanRate", "9");
  Set(XTestExtra(), extra, "Gain", "3");
  // Copies taken before the loop, because a conversion done in the caller's buffers would
  // otherwise go unnoticed.
  const auto area_before = area;
  const std::vector<unsigned char> extra_before(extra, extra + 10);
  // 1 hands back one byte, 2 four times the size, 3 converts in place.
  for (int mode : {1, 2, 3}) {
    XTest<void(int)>("XTest_SetUndecorate")(mode);
    ASSERT_EQ(save(), 0) << mode << ": " << xml_GetErrorText();
    EXPECT_EQ(area, area_before) << mode;
    EXPECT_EQ(std::vector<unsigned char>(extra, extra + 10), extra_before) << mode;
    // Even when the hook reports far more data than it was given, the field must still reach the
    // file with its right value.
    if (mode == 2) {
      EXPECT_EQ(XPath(dir + "/config.xml", "/c:Configs/c:Config/c:ScanRate", kXTestNs),
                std::vector<std::string>{"9"});
    }
  }
  XTest<void(int)>("XTest_SetUndecorate")(0);
}

TEST_F(DeviceWriterTest, RandomConfigurationsReadBackUnchanged) {
  cfgtest::SetSwitch("ReadXML", "ON");
  wtest::RecordMaker make(19);
  for (const char* mode : {"XML", "BIN"}) {
    cfgtest::SetSwitch("WriteXML", mode);
    for (int round = 0; round < 25; ++round) {
      // The mode is part of the name, as in XTEST_1XML and XTEST_1BIN. ReadXML stays on
      // throughout, so a config.xml left from the XML pass in a shared directory would be read in
      // place of the binary files.
      const std::string dir = Dir(std::string("XTEST_") + std::to_string(round + 1) + mode);
      std::vector<unsigned char> area(kArea, 0);
      make.Fields(XTestArea(), area.data());
      // Clears the top bit of the fourth byte, which is the sign bit of a 32-bit value stored
      // lowest byte first: 0xFF becomes 0x7F.
      area[3] &= 0x7F;  // the library refuses a negative ScanRate
      unsigned char extra[10] = {};
      make.Fields(XTestExtra(), extra);
      const uint8_t auto_enable = static_cast<uint8_t>(make.Int(0, 1));
      const uint8_t save_outputs = static_cast<uint8_t>(make.Int(0, 1));
      const uint8_t save_by_tag = static_cast<uint8_t>(make.Int(0, 1));
      // Goes up to 3 * 1073741824 = 3221225472, which fits 32 unsigned bits but lies above the
      // signed limit, so large rates are covered too.
      const uint32_t rate = static_cast<uint32_t>(make.Int(0, 1 << 30)) * 3u;
      ASSERT_EQ(cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, extra, 10, "x.bin",
                                      &auto_enable, &save_outputs, &save_by_tag, &rate),
                0)
          << xml_GetErrorText();
      // The buffers start with values unlike the saved ones: a byte the read leaves out stays
      // 0xEE, and a flag stays 9, which is neither 0 nor 1.
      std::vector<unsigned char> area_back(kArea, 0xEE);
      unsigned char extra_back[10];
      std::memset(extra_back, 0xEE, sizeof extra_back);
      uint8_t a = 9, o = 9, t = 9;
      uint32_t r = 9;
      ASSERT_EQ(cfg_ReadDevProcConfig(dir.c_str(), area_back.data(), kArea, extra_back, 10, "x.bin",
                                      &a, &o, &t, &r),
                0)
          << xml_GetErrorText();
      EXPECT_EQ(area_back, area) << mode << " round " << round;
      EXPECT_EQ(std::memcmp(extra_back, extra, 10), 0) << mode << " round " << round;
      EXPECT_EQ(a, auto_enable);
      EXPECT_EQ(o, save_outputs);
      EXPECT_EQ(t, save_by_tag);
      EXPECT_EQ(r, rate);
      // The BIN pass makes no config.xml, so there is nothing to validate.
      if (std::string(mode) == "XML")
        EXPECT_VALID_XML(root_ + "/SCHEMA/XTEST.xsd", dir + "/config.xml");
    }
  }
}

}  // namespace
