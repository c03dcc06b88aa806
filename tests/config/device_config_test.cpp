/*
 * Checks how a device's configuration is read from its directory, either from the binary files or
 * from config.xml through a description library, with the ReadXML switch and the library deciding
 * which. The tests write the files, call one of the two readers, and compare the caller's buffers,
 * mostly filled with marker bytes beforehand so that untouched bytes show. The XML fixtures hold
 * the description library loaded for the whole test, so that settings made through its XTest hooks
 * reach the read and what the hooks saw can be asked afterwards. The decorated fixtures reuse that
 * set-up with a second library, whose hooks turn an intermediate buffer into the final area.
 */
#include "config/device_config.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/desc_library.h"
#include "platform/os_dynlib.h"
#include "support/test_env.h"

namespace {

class DeviceConfigTest : public vtxtest::IsolatedTest {
 protected:
  // The name matters beyond the path, because the reader picks the description library from it.
  std::string Dir(const std::string& name) {
    const std::string dir = env_.path("cfg/" + name);
    std::filesystem::create_directories(dir);
    return dir;
  }
  // Takes numbers so that zero bytes can be listed; a string built from a plain literal would end
  // at the first one.
  static std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int v : b) s.push_back(static_cast<char>(v));
    return s;
  }
};

TEST_F(DeviceConfigTest, BinaryFilesGiveOptionsAreaAndExtra) {
  const std::string dir = Dir("NOLIB_1");
  // One byte of AutoEnable comes first and the 704-byte area follows, which is why the pattern
  // below starts at index 1. Since neighbouring bytes differ, an area read one byte off would not
  // compare equal.
  std::string config(1 + 704, '\0');
  config[0] = 1;
  for (size_t i = 1; i < config.size(); ++i) config[i] = static_cast<char>(i & 0x7F);
  vtxtest::WriteFile(dir + "/config", config);
  // SaveOutputs and SaveByTag take one byte each, then SaveRate takes four with the low byte
  // first: 10 27 00 00 is 0x2710, or 10000.
  vtxtest::WriteFile(dir + "/saveconfig", Bytes({1, 0, 0x10, 0x27, 0, 0}));
  vtxtest::WriteFile(dir + "/extra.bin", "0123456789");
  std::vector<unsigned char> area(704, 0xEE);
  char extra[12];
  // The file has ten bytes for a buffer of twelve, so the fill shows that the last two are really
  // set to zero.
  std::memset(extra, 'x', sizeof extra);
  uint8_t auto_enable = 9, save_outputs = 9, save_by_tag = 9;
  uint32_t save_rate = 0;
  ASSERT_EQ(cfg_ReadDevProcConfig(dir.c_str(), area.data(), 704, extra, 12, "extra.bin",
                                  &auto_enable, &save_outputs, &save_by_tag, &save_rate),
            0);
  EXPECT_EQ(auto_enable, 1);
  EXPECT_EQ(save_outputs, 1);
  EXPECT_EQ(save_by_tag, 0);
  EXPECT_EQ(save_rate, 10000u);
  EXPECT_EQ(std::memcmp(area.data(), config.data() + 1, 704), 0);
  // Without the offset hook the extra data starts the file; the rest is 0.
  EXPECT_EQ(std::string(extra, 12), std::string("0123456789\0\0", 12));
}

TEST_F(DeviceConfigTest, ShortAndMissingBinaryFiles) {
  const std::string dir = Dir("NOLIB_1");
  uint8_t auto_enable = 7;
  errno = 0;
  EXPECT_EQ(cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable,
                                  nullptr, nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 38);  // the empty file made for it is too short
  // The failed read leaves the new empty file behind.
  EXPECT_TRUE(std::filesystem::exists(dir + "/config"));
  EXPECT_EQ(auto_enable, 7);

  // Must go first, or the next read would find the empty file and not a missing one.
  std::filesystem::remove(dir + "/config");
  std::vector<unsigned char> area(704, 0xEE);
  EXPECT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), area.data(), 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 2);

  // A short "config" leaves the rest of the area alone.
  vtxtest::WriteFile(dir + "/config", std::string(100, '\x01'));
  ASSERT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), area.data(), 704, nullptr, 0, nullptr), 0);
  // Of the 100 bytes the first is AutoEnable, which leaves 99 for the area: indexes 0 to 98 are
  // replaced and 99 keeps its marker.
  EXPECT_EQ(area[98], 0x01);
  EXPECT_EQ(area[99], 0xEE);
  EXPECT_EQ(area[703], 0xEE);

  // A 5-byte "saveconfig" ends inside SaveRate.
  vtxtest::WriteFile(dir + "/saveconfig", Bytes({1, 1, 5, 0, 0}));
  uint8_t save_outputs = 0, save_by_tag = 0;
  uint32_t save_rate = 77;
  errno = 0;
  // The options need 1 + 1 + 4 = 6 bytes. With five the whole read fails, and SaveRate keeps its
  // 77 instead of taking a partial value.
  EXPECT_EQ(cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &save_outputs, &save_by_tag, &save_rate),
            -1);
  EXPECT_EQ(errno, 38);
  EXPECT_EQ(save_rate, 77u);
  // The saving options alone, without the pointers not wanted.
  vtxtest::WriteFile(dir + "/saveconfig", Bytes({1, 1, 5, 0, 0, 0}));
  EXPECT_EQ(cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &save_outputs, nullptr, nullptr),
            0);
  // A missing saveconfig is reported as errno 2, in contrast to the 38 for one that is too short.
  std::filesystem::remove(dir + "/saveconfig");
  EXPECT_EQ(cfg_ReadDevProcConfig(dir.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  &save_outputs, &save_by_tag, &save_rate),
            -1);
  EXPECT_EQ(errno, 2);
}

TEST_F(DeviceConfigTest, ExtraFileMissingIsZerosAndPresentIsReadFromTheHooksOffset) {
  // The switch has to be off, so that the binary files are read for a directory whose library
  // offers XML.
  cfgtest::SetSwitch("ReadXML", "OFF");
  const std::string dir = Dir("XTEST_1");
  char extra[6];
  std::memset(extra, 'x', sizeof extra);
  ASSERT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), nullptr, 0, extra, 6, "extra.bin"), 0);
  EXPECT_EQ(std::string(extra, 6), std::string(6, '\0'));
  vtxtest::WriteFile(dir + "/extra.bin", "0123456789");
  ASSERT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), nullptr, 0, extra, 6, "extra.bin"), 0);
  // The hook's offset is 4 here: six bytes from there are 456789, where a read from the start
  // would give 012345.
  EXPECT_EQ(std::string(extra, 6), "456789");
}

TEST_F(DeviceConfigTest, ZorpaExReadsTheBinaryFilesEvenWithConfigXml) {
  cfgtest::SetSwitch("ReadXML", "ON");
  const std::string bin = env_.path("bin");
  // This library offers no XML, and that outweighs the ReadXML switch.
  cfgtest::CopyLibrary(ZORPA_EX_PATH, bin, "ZORPA_ex.so");
  setenv("VTX_BIN", bin.c_str(), 1);
  const std::string dir = Dir("ZORPA_1");
  // AutoEnable, then ScanRate as 10 27 00 00, low byte first, which is 10000. The explicit length
  // 5 keeps the two zero bytes in the string.
  vtxtest::WriteFile(dir + "/config", std::string("\x01\x10\x27\0\0", 5));
  // The Config element has no fields, so 10000 cannot have come from here.
  vtxtest::WriteFile(dir + "/config.xml", "<Configs><Config/></Configs>");
  int32_t scan_rate = 0;
  ASSERT_EQ(cfg_ReadDeviceConfigIn(dir.c_str(), &scan_rate, 4, nullptr, 0, nullptr), 0);
  EXPECT_EQ(scan_rate, 10000);
}

// config.xml through the test description library, which offers XML.
class DeviceConfigXmlTest : public DeviceConfigTest {
 protected:
  void SetUp() override {
    cfgtest::SetSwitch("ReadXML", "ON");
    // Kept loaded, so that what its hooks saw can be read afterwards.
    module_ = os_LoadLibrary(library_);
    ASSERT_NE(module_, nullptr);
    dir_ = Dir(dir_name_);
  }
  void TearDown() override { os_FreeLibrary(module_); }
  template <typename Fn>
  Fn* Hook(const char* name) {
    return cfgtest::TestHook<Fn>(module_, name);
  }
  std::string DeviceNames() { return Hook<const char*()>("XTest_DeviceNames")(); }
  // The area's field at offset, as stored.
  template <typename T>
  static T At(const std::vector<unsigned char>& area, size_t offset) {
    // Copied and not cast, because a byte buffer gives no guarantee of alignment for T.
    T value{};
    std::memcpy(&value, area.data() + offset, sizeof value);
    return value;
  }
  const char* library_ = XTEST_EX_PATH;
  const char* dir_name_ = "XTEST_1";
  void WriteXml(const std::string& config) {
    // Callers pass only the children of Config; the wrapper supplies the root element and its
    // default namespace.
    vtxtest::WriteFile(dir_ + "/config.xml",
                       "<?xml version=\"1.0\"?>\n<Configs xmlns=\"urn:vantorix:config\">"
                       "<Config>" +
                           config + "</Config></Configs>\n");
  }
  // The area must hold 704 bytes and the extra buffer 10. The options land in the members, whose
  // starting 9 is neither 0 nor 1, so an option left unwritten shows.
  int ReadAll(void* area, void* extra) {
    return cfg_ReadDevProcConfig(dir_.c_str(), area, 704, extra, 10, "extra.bin", &auto_enable_,
                                 &save_outputs_, &save_by_tag_, &save_rate_);
  }
  HMODULE module_ = nullptr;
  std::string dir_;
  uint8_t auto_enable_ = 9, save_outputs_ = 9, save_by_tag_ = 9;
  uint32_t save_rate_ = 9;
};

// ReadAll asks for all four options, and a requested option without its element fails the read, so
// documents meant to get past the options start with these.
const char* kOptions =
    "<AutoEnable>On</AutoEnable><SaveOutputs>off</SaveOutputs>"
    "<SaveByTag>Yes</SaveByTag><SaveRate>2500</SaveRate>";

TEST_F(DeviceConfigXmlTest, ReadsOptionsAreaAndExtra) {
  WriteXml(std::string(kOptions) +
           "<Unknown>1</Unknown><BaudRate>9600</BaudRate><ScanRate>60000</ScanRate>"
           "<Gain>12</Gain><Label>pump</Label>");
  std::vector<unsigned char> area(704, 0xEE);
  unsigned char extra[10];
  std::memset(extra, 0xEE, sizeof extra);
  ASSERT_EQ(ReadAll(area.data(), extra), 0);
  EXPECT_EQ(auto_enable_, 1);
  EXPECT_EQ(save_outputs_, 0);
  EXPECT_EQ(save_by_tag_, 1);
  EXPECT_EQ(save_rate_, 2500u);
  EXPECT_EQ(At<int32_t>(area, 0), 60000);  // ScanRate
  EXPECT_EQ(At<uint32_t>(area, 36), 9600u);  // BaudRate
  // The area is replaced: a field without its element reads as zero.
  EXPECT_EQ(area[28], 0);
  EXPECT_EQ(area[703], 0);
  // The hook was told of the two area fields only. ScanRate comes first although the document puts
  // BaudRate first, and Unknown is passed over.
  EXPECT_EQ(DeviceNames(), ",ScanRate,BaudRate,");
  EXPECT_EQ(extra[0], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra + 2), 4), "pump");
  // An unknown element is no error and leaves no message.
  EXPECT_EQ(std::string(vtxtest::ReadFile(env_.path("eventlog.txt")).c_str()), "");
}

TEST_F(DeviceConfigXmlTest, BooleanWordsOfAnyCase) {
  // The blanks around TRUE are there to show that surrounding space is ignored.
  for (const char* word : {"Yes", "1", " TRUE ", "enabled", "On"}) {
    WriteXml(std::string("<AutoEnable>") + word + "</AutoEnable>");
    auto_enable_ = 0;
    // Only AutoEnable is asked for, so the document may omit the other options.
    ASSERT_EQ(cfg_ReadDevProcConfig(dir_.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable_,
                                    nullptr, nullptr, nullptr),
              0)
        << word;
    EXPECT_EQ(auto_enable_, 1) << word;
  }
}

TEST_F(DeviceConfigXmlTest, FailuresNameTheirCauseInTheEventLog) {
  // The options are checked in order: the SaveByTag case lacks SaveRate as well, yet the message
  // names SaveByTag. Gain 70000 is above 65535, the most its two bytes hold, and the twelve
  // characters of the last Label exceed the eight bytes left after Gain in the extra buffer.
  const struct {
    std::string document;  // "" : the Config element from `config`
    std::string config;
    // Searched for after the common prefix, so an empty one checks only that something was logged
    // for this device.
    std::string message;
  } cases[] = {
      {"<Configs><Other/></Configs>", "", "<Config> tag not found"},
      {"", "<SaveOutputs>On</SaveOutputs>", "<AutoEnable> tag not found"},
      {"", "<AutoEnable>On</AutoEnable><SaveByTag>On</SaveByTag><SaveRate>1</SaveRate>",
       "<SaveOutputs> tag not found"},
      {"", "<AutoEnable>On</AutoEnable><SaveOutputs>On</SaveOutputs><SaveByTag>Maybe</SaveByTag>",
       "<SaveByTag> invalid Boolean value"},
      {"", std::string(kOptions) + "<ScanRate>fast</ScanRate>",
       "<ScanRate> invalid integer value \"fast\""},
      {"", std::string(kOptions) + "<ScanRate>-5</ScanRate>", "ScanRate must not be negative"},
      {"", std::string(kOptions) + "<Gain>70000</Gain>",
       "<Gain> integer value \"70000\" out of range"},
      {"", std::string(kOptions) + "<Label>far too long</Label>", ""},
  };
  for (const auto& c : cases) {
    if (c.document.empty())
      WriteXml(c.config);
    else
      vtxtest::WriteFile(dir_ + "/config.xml", c.document);
    // Without this, a message from an earlier case could satisfy the search.
    std::filesystem::remove(env_.path("eventlog.txt"));
    std::vector<unsigned char> area(704, 0xEE);
    unsigned char extra[10] = {};
    errno = 0;
    ASSERT_EQ(ReadAll(area.data(), extra), -1) << c.config;
    // Every cause gives the same errno, so only the log tells them apart.
    EXPECT_EQ(errno, 1465);
    const std::string log = vtxtest::ReadFile(env_.path("eventlog.txt"));
    const std::string text = "XTEST_1Dev/Proc Config - " + c.message;
    EXPECT_NE(log.find(text), std::string::npos) << log;
  }
}

TEST_F(DeviceConfigXmlTest, FailedConversionLeavesTheAreaAlone) {
  // ScanRate is valid and lies at offset 0, while BaudRate is not a number. If fields were
  // converted straight into the caller's area, its first byte would already have changed when
  // BaudRate failed.
  WriteXml(std::string(kOptions) + "<ScanRate>100</ScanRate><BaudRate>x</BaudRate>");
  std::vector<unsigned char> area(704, 0xEE);
  EXPECT_EQ(cfg_ReadDeviceConfigIn(dir_.c_str(), area.data(), 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(area[0], 0xEE);
}

TEST_F(DeviceConfigXmlTest, DescriptionLargerThanTheAreaIsRefused) {
  auto* huge = reinterpret_cast<void (*)(int)>(os_GetProcAddress(module_, "XTest_SetHugeArea"));
  huge(1);
  // ScanRate would change the first byte of the area, so the marker checked below shows that
  // nothing was copied before the refusal.
  WriteXml("<ScanRate>1</ScanRate><Far>5</Far>");
  std::vector<unsigned char> area(704, 0xEE);
  EXPECT_EQ(cfg_ReadDeviceConfigIn(dir_.c_str(), area.data(), 704, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_EQ(area[0], 0xEE);
  // The setting is held by the library and not by the fixture, so it is put back after the read.
  huge(0);
}

TEST_F(DeviceConfigXmlTest, DoctypeAndBrokenDocumentsAreRefused) {
  // The entity refers to a file that exists, so the refusal cannot be put down to a missing one.
  // The second document simply ends with its elements still open.
  vtxtest::WriteFile(env_.path("secret.txt"), "secret");
  for (const std::string& doc :
       {"<!DOCTYPE Configs [<!ENTITY e SYSTEM \"file://" + env_.path("secret.txt") +
            "\">]><Configs><Config><AutoEnable>&e;</AutoEnable></Config></Configs>",
        std::string("<Configs><Config>")}) {
    vtxtest::WriteFile(dir_ + "/config.xml", doc);
    errno = 0;
    EXPECT_EQ(cfg_ReadDevProcConfig(dir_.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable_,
                                    nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(errno, 1465);
  }
}

TEST_F(DeviceConfigXmlTest, ReadXmlOffReadsTheBinaryFiles) {
  cfgtest::SetSwitch("ReadXML", "OFF");
  // The two sources disagree on purpose: On here and a zero byte in the binary file, so the 0 read
  // below names its source.
  WriteXml("<AutoEnable>On</AutoEnable>");
  vtxtest::WriteFile(dir_ + "/config", std::string(1, '\0'));
  ASSERT_EQ(cfg_ReadDevProcConfig(dir_.c_str(), nullptr, 0, nullptr, 0, nullptr, &auto_enable_,
                                  nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(auto_enable_, 0);
}

// The library with decorate hooks: the fields are converted into its
// decorated buffer, which its Ex_Decorate_Config turns into the area.
class DecoratedDeviceConfigTest : public DeviceConfigXmlTest {
 protected:
  // SetUp reads both members, so they must be set by the time the constructor ends.
  DecoratedDeviceConfigTest() {
    library_ = XDECO_EX_PATH;
    dir_name_ = "XDECO_1";
  }
  void TearDown() override {
    // Has to come before the base TearDown, which releases the module the hook lives in. The
    // module is null if SetUp stopped at its assertion, since TearDown runs even then.
    if (module_ != nullptr) Hook<void()>("XTest_ResetDecorating")();
    DeviceConfigXmlTest::TearDown();
  }
};

// No room for the decorated fields is an error, never an area of zeros.
TEST_F(DecoratedDeviceConfigTest, DecoratedSizeOfZeroOrLessIsRefused) {
  // The document itself is valid, which leaves the decorated size as the only reason to fail.
  WriteXml(std::string(kOptions) + "<ScanRate>60000</ScanRate>");
  for (const int32_t size : {0, -1}) {
    Hook<void(int32_t)>("XTest_SetDecoratedSize")(size);
    std::filesystem::remove(env_.path("eventlog.txt"));
    std::vector<unsigned char> area(704, 0xEE);
    errno = 0;
    EXPECT_EQ(cfg_ReadDeviceConfigIn(dir_.c_str(), area.data(), 704, nullptr, 0, nullptr), -1)
        << size;
    EXPECT_EQ(errno, 1465);
    EXPECT_EQ(area, std::vector<unsigned char>(704, 0xEE)) << size;
    // The 704 is the size of the caller's area as passed to the hook, and the logged answer is the
    // refused size.
    const std::string text = "XDECO_1Dev/Proc Config - Ex_Decorated_Config_Size(704) answered " +
                             std::to_string(size);
    EXPECT_NE(vtxtest::ReadFile(env_.path("eventlog.txt")).find(text), std::string::npos)
        << vtxtest::ReadFile(env_.path("eventlog.txt"));
  }
}

// WithParamInterface adds only the parameter. TestWithParam would bring in a second Test base
// beside the one the fixture already has.
class DecoratedDeviceBlob : public DecoratedDeviceConfigTest,
                            public ::testing::WithParamInterface<cfgtest::BlobCase> {};

// However a hook hands its blob back, its conversion is taken, and only a
// buffer that is its own and flagged is freed (a wrong free aborts, a
// missed one is a leak under the sanitizers).
TEST_P(DecoratedDeviceBlob, ConversionIsTakenAndOnlyTheHooksBufferFreed) {
  // Must be set before the read, which is when the hook hands its blob back.
  Hook<void(int)>("XTest_SetBlobMode")(GetParam().mode);
  WriteXml(std::string(kOptions) +
           "<BaudRate>9600</BaudRate><ScanRate>60000</ScanRate><Gain>12</Gain><Label>pump</Label>");
  std::vector<unsigned char> area(704, 0xEE);
  unsigned char extra[10];
  std::memset(extra, 0xEE, sizeof extra);
  ASSERT_EQ(ReadAll(area.data(), extra), 0) << vtxtest::ReadFile(env_.path("eventlog.txt"));
  EXPECT_EQ(At<int32_t>(area, 0), 60000);  // ScanRate
  EXPECT_EQ(At<uint32_t>(area, 36), 9600u);  // BaudRate
  // No element in the document supplies this D, so it shows that the area went through the
  // decorate hook.
  EXPECT_EQ(area[700], 'D');
  EXPECT_EQ(area[701], 0);
  // The document says 12, so 24 can only be the decorated value.
  EXPECT_EQ(extra[0], 24) << "Gain as the extra hook decorated it";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(extra + 2), 4), "pump");
  // Seeing 24 and not 12 fixes the order: the extra data is decorated first and validated
  // afterwards.
  EXPECT_EQ(Hook<int32_t()>("XTest_DeviceExtraSeen")(), 24) << "validated after decorating";
}

// Each blob case runs as a test of its own under its own name, so a failure or a sanitizer report
// points at one mode.
INSTANTIATE_TEST_SUITE_P(Modes, DecoratedDeviceBlob, ::testing::ValuesIn(cfgtest::kBlobCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
