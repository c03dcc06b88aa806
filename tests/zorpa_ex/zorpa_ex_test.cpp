// ZORPA_ex.so as its users see it: loaded with dlopen, entry points looked
// up by name, descriptions used through this program's structs facility.
#include "zorpa_ex/zorpa_ex.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "database/db_directory.h"
#include "structs/structs.h"
#include "structs/typed_mem.h"
#include "support/elf_symbols.h"
#include "support/test_env.h"

// The tests below build raw records from these constants, so the build stops if they drift from
// the structures they describe.
static_assert(kDeviceRecordConfigOffset == offsetof(DeviceRecord, config_area));
static_assert(sizeof(DeviceConfigArea) == kDeviceConfigAreaSize);

namespace {

// Tag for memory handed out by the structs facility; what was allocated under it is freed under
// it.
constexpr const char* kMem = "zorpa_ex_test";

// Loads the library afresh for each test and unloads it afterwards. The function pointers, and the
// descriptions obtained through them, are good only between SetUp and TearDown.
class ZorpaEx : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call, and RTLD_LOCAL
    // keeps the library's symbols from serving other modules.
    lib_ = dlopen(ZORPA_EX_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    hw_type_ = reinterpret_cast<ExGetChannelHwTypeFn*>(dlsym(lib_, "Ex_Get_Channel_Hw_Type"));
    port_ = reinterpret_cast<ExGetConfigPortFn*>(dlsym(lib_, "Ex_Get_Config_Port"));
    config_type_ = reinterpret_cast<ExGetConfigTypeFn*>(dlsym(lib_, "Ex_Get_Config_Type"));
    undecorate_ =
        reinterpret_cast<ExUndecorateConfigExtraFn*>(dlsym(lib_, "Ex_Undecorate_Config_Extra"));
    ASSERT_TRUE(hw_type_ && port_ && config_type_ && undecorate_);
  }
  void TearDown() override {
    // TearDown runs even when SetUp failed, so the handle may be null.
    if (lib_ != nullptr) dlclose(lib_);
  }

  // Byte 24 of the record holds the channel type. The kind argument stays kKindAI throughout, so
  // any difference in the result comes from that byte. The description is used after rec is gone
  // and must not depend on it.
  const structs_type* HwTypeFor(uint8_t channel_type) {
    ChannelConfig rec{};
    rec.bytes[24] = channel_type;
    return hw_type_(kKindAI, 0, &rec);
  }

  // The caller of structs_get_string owns the text, so it is copied and freed here. A failure
  // becomes a text with errno in it, which then shows up in the failed comparison.
  std::string Get(const structs_type* type, const char* name, const void* data) {
    char* s = structs_get_string(type, name, data, kMem);
    if (s == nullptr) return "<error " + std::to_string(errno) + ">";
    std::string out(s);
    typed_mem_free(kMem, s);
    return out;
  }

  // Returns 0 when the text was accepted and -1 when it was refused; the explanation written to
  // ebuf is dropped.
  int Set(const structs_type* type, const char* name, const char* text, void* data) {
    char ebuf[128] = {};
    return structs_set_string(type, name, text, data, ebuf, sizeof ebuf);
  }

  void* lib_ = nullptr;
  ExGetChannelHwTypeFn* hw_type_ = nullptr;
  ExGetConfigPortFn* port_ = nullptr;
  ExGetConfigTypeFn* config_type_ = nullptr;
  ExUndecorateConfigExtraFn* undecorate_ = nullptr;
};

TEST_F(ZorpaEx, ExportsExactlyItsFourEntryPoints) {
  const std::set<std::string> expected = {"Ex_Get_Channel_Hw_Type", "Ex_Get_Config_Port",
                                          "Ex_Get_Config_Type", "Ex_Undecorate_Config_Extra"};
  // Comparing whole sets catches an extra export as well as a missing one.
  EXPECT_EQ(vtxtest::ExportedSymbols(ZORPA_EX_PATH), expected);
  // The structs facility linked into it stays its own.
  for (const char* hidden : {"structs_get_string", "structs_type_int32", "typed_mem_free"})
    EXPECT_EQ(dlsym(lib_, hidden), nullptr) << hidden;
}

TEST_F(ZorpaEx, HardwareDescriptionChosenByChannelType) {
  const structs_type* analog = HwTypeFor(kChanTypeAI);
  const structs_type* digital = HwTypeFor(kChanTypeDI);
  ASSERT_NE(analog, digital);
  // Only the DI and DO types select the digital description. Everything else, including numbers
  // such as 5 and 255, falls back to the analog one.
  const struct {
    uint8_t channel_type;
    bool digital;
  } cases[] = {{kChanTypeAI, false}, {kChanTypeDI, true}, {kChanTypeAO, false}, {kChanTypeDO, true},
               {kChanTypeCI, false}, {5, false},          {255, false}};
  for (const auto& c : cases)
    EXPECT_EQ(HwTypeFor(c.channel_type), c.digital ? digital : analog) << int(c.channel_type);
  // A null record is allowed and also gives the analog description.
  EXPECT_EQ(hw_type_(3, 17, nullptr), analog);

  for (const structs_type* t : {analog, digital}) {
    EXPECT_EQ(t->size, sizeof(ChannelHwRecord));
    char** names = nullptr;
    ChannelHwRecord hw{};
    // The return value is the number of names. Each name and the array itself are separate
    // allocations, so all of them are freed.
    ASSERT_EQ(structs_traverse(t, &hw, &names, kMem), 2);
    EXPECT_STREQ(names[0], "Channel");
    EXPECT_STREQ(names[1], "Type");
    for (int i = 0; i < 2; ++i) typed_mem_free(kMem, names[i]);
    typed_mem_free(kMem, names);
  }

  // Both lists count from 0, so a stored value means nothing without the channel type: 0 is
  // "Voltage" in one and "Output Status" in the other. Matching is exact, so "voltage" is refused.
  // "INVALID" is accepted and stored as 255.
  const struct {
    const structs_type* type;
    const char* text;
    int value;  // -1: refused
  } ids[] = {{analog, "Voltage", 0},
             {analog, "Current", 1},
             {analog, "Voltage Protection", 2},
             {analog, "Fuse Delay", 3},
             {analog, "Output Status", -1},
             {analog, "voltage", -1},
             {digital, "Output Status", 0},
             {digital, "Fuse Activation", 1},
             {digital, "Fuse Trip Status", 2},
             {digital, "Voltage", -1},
             // Nothing selected in the channel dialog.
             {analog, "INVALID", 255},
             {digital, "INVALID", 255}};
  for (const auto& c : ids) {
    // 9 is no value in the list, so it shows both that an accepted text overwrote the field and
    // that a refused one left it alone.
    ChannelHwRecord hw{9, 0};
    const int rc = Set(c.type, "Type", c.text, &hw);
    if (c.value < 0) {
      EXPECT_EQ(rc, -1) << c.text;
      EXPECT_EQ(hw.type, 9) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_EQ(hw.type, c.value) << c.text;
      EXPECT_EQ(Get(c.type, "Type", &hw), c.text);
    }
  }

  ChannelHwRecord hw{};
  ASSERT_EQ(Set(analog, "Channel", "-4", &hw), 0);
  EXPECT_EQ(hw.channel, -4);
  // The channel is a signed byte: 128 is one past its largest value and is refused, not wrapped to
  // -128.
  EXPECT_EQ(Set(analog, "Channel", "128", &hw), -1);
}

TEST_F(ZorpaEx, UnknownIdentifierValueReadsAsInvalid) {
  // Reading never fails on an unknown number. 7 is outside the analog list, and 3, which is "Fuse
  // Delay" there, is one past the end of the digital list.
  ChannelHwRecord hw{7, 1};
  EXPECT_EQ(Get(HwTypeFor(kChanTypeAI), "Type", &hw), "INVALID");
  hw.type = 3;
  EXPECT_EQ(Get(HwTypeFor(kChanTypeDO), "Type", &hw), "INVALID");
  DeviceConfigArea area{};
  area.settings.connection = 2;
  EXPECT_EQ(Get(config_type_(nullptr, 0), "Connection", &area), "INVALID");
}

TEST_F(ZorpaEx, DeviceConfigDescriptionFieldsInOrder) {
  const structs_type* t = config_type_(nullptr, 0);
  ASSERT_NE(t, nullptr);
  // The arguments do not matter: the same description comes back each time.
  EXPECT_EQ(t, config_type_("x", 1));
  EXPECT_EQ(t->size, sizeof(DeviceConfigArea));
  EXPECT_EQ(t->tclass, STRUCTS_TYPE_STRUCTURE);
  const auto* fields = static_cast<const structs_field*>(t->args[0].v);
  // The order is that of the description, not of memory: IPAddress at offset 5 comes after
  // BaudRate at 36. ComPort takes 7 bytes, 28 to 34, which is the six-byte field plus the reserved
  // byte behind it.
  const struct {
    const char* name;
    const char* type_name;
    uint32_t size;
    uint32_t offset;
  } expected[] = {{"ScanRate", "int", 4, 0},           {"Connection", "id", 1, 4},
                  {"ComPort", "fixedstring", 7, 28},   {"BaudRate", "uint", 4, 36},
                  {"IPAddress", "fixedstring", 16, 5}, {"TCPPort", "uint", 4, 24}};
  size_t i = 0;
  for (; fields[i].name != nullptr; ++i) {
    // Stops before expected is read past its end if the description has more fields; the check
    // after the loop catches one that has fewer.
    ASSERT_LT(i, std::size(expected));
    EXPECT_STREQ(fields[i].name, expected[i].name);
    EXPECT_STREQ(fields[i].type->name, expected[i].type_name) << expected[i].name;
    EXPECT_EQ(fields[i].size, expected[i].size) << expected[i].name;
    EXPECT_EQ(fields[i].offset, expected[i].offset) << expected[i].name;
  }
  EXPECT_EQ(i, std::size(expected));
}

TEST_F(ZorpaEx, DeviceConfigTextConversions) {
  const structs_type* t = config_type_(nullptr, 0);
  DeviceConfigArea area{};

  ASSERT_EQ(Set(t, "ScanRate", "60000", &area), 0);
  EXPECT_EQ(area.scan_rate, 60000);
  EXPECT_EQ(Get(t, "ScanRate", &area), "60000");
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
  // written as one literal.
  area.scan_rate = -2147483647 - 1;
  EXPECT_EQ(Get(t, "ScanRate", &area), "-2147483648");
  EXPECT_EQ(Set(t, "ScanRate", "2147483648", &area), -1);

  const struct {
    const char* field;
    const char* text;
    bool accepted;
  } cases[] = {
      {"Connection", "Ethernet", true},
      {"Connection", "RS-232/USB", true},
      {"Connection", "ethernet", false},
      {"Connection", "rs-232/usb", false},
      {"Connection", "INVALID", true},  // no option chosen in the device dialog
      {"ComPort", "COM12", true},
      {"ComPort", "COM1", true},
      {"ComPort", "COM123", true},  // its terminator in the reserved byte
      {"ComPort", "COM1234", false},
      {"IPAddress", "192.168.100.200", true},
      {"IPAddress", "192.168.100.2001", false},
      {"TCPPort", "5025", true},
      {"TCPPort", "-1", false},
      {"BaudRate", "115200", true},
      {"BaudRate", "4294967296", false},
  };
  for (const auto& c : cases) {
    DeviceConfigArea before{};
    // A non-zero pattern makes any stray write visible, so a refused text can be shown to have
    // changed no byte of the area.
    std::memset(&before, 0x5A, sizeof before);
    DeviceConfigArea a = before;
    const int rc = Set(t, c.field, c.text, &a);
    if (c.accepted) {
      EXPECT_EQ(rc, 0) << c.field << "=" << c.text;
      EXPECT_EQ(Get(t, c.field, &a), c.text);
    } else {
      EXPECT_EQ(rc, -1) << c.field << "=" << c.text;
      EXPECT_EQ(std::memcmp(&a, &before, sizeof a), 0) << c.field << "=" << c.text;
    }
  }

  // All fields are set before any is checked, so a conversion that spilled into its neighbour
  // would show. Reading through the structure confirms that the description and the structure
  // agree.
  area = {};
  ASSERT_EQ(Set(t, "Connection", "Ethernet", &area), 0);
  ASSERT_EQ(Set(t, "IPAddress", "10.0.0.7", &area), 0);
  ASSERT_EQ(Set(t, "TCPPort", "5025", &area), 0);
  ASSERT_EQ(Set(t, "ComPort", "COM12", &area), 0);
  ASSERT_EQ(Set(t, "BaudRate", "9600", &area), 0);
  EXPECT_EQ(area.settings.connection, kConnectionEthernet);
  EXPECT_STREQ(area.settings.ip_address, "10.0.0.7");
  EXPECT_EQ(area.settings.tcp_port, 5025u);
  EXPECT_STREQ(area.settings.com_port, "COM12");
  EXPECT_EQ(area.settings.baud_rate, 9600u);
}

TEST_F(ZorpaEx, PortTextForBothConnectionTypes) {
  const struct {
    uint8_t connection;
    const char* ip;   // bytes of the 16-byte field (shorter: NUL-padded)
    const char* com;  // bytes of the 6-byte field
    const char* reserved34;
    int size;
    const char* expected;
  } cases[] = {
      {1, "10.0.0.7", "COM3", "", 20, "10.0.0.7"},
      {0, "10.0.0.7", "COM12", "", 20, "COM12"},
      {2, "10.0.0.8", "COM12", "", 20, "10.0.0.8"},  // any non-zero is Ethernet
      {1, "", "COM12", "", 20, ""},
      // No terminator within the field: never read beyond it.
      {1, "1234567890123456", "", "", 20, "123456789012345"},
      {0, "", "COM123", "XY", 20, "COM123"},
      // A buffer too small still gets a terminated text.
      {1, "10.0.0.7", "", "", 5, "10.0"},
      {0, "", "COM12", "", 1, ""},
  };
  for (const auto& c : cases) {
    // The record is built as raw bytes so that a field can be filled to its last byte with no
    // terminator, which the sixteen-digit address and "COM123" do.
    unsigned char record[sizeof(DeviceRecord)];
    std::memset(record, 0, sizeof record);
    unsigned char* area = record + kDeviceRecordConfigOffset;
    area[4] = c.connection;
    std::memcpy(area + 5, c.ip, strnlen(c.ip, 16));
    // Non-zero bytes right behind the address would turn up in the result if the read ran past the
    // field.
    std::memset(area + 21, 'r', 3);
    std::memcpy(area + 28, c.com, strnlen(c.com, 6));
    std::memcpy(area + 34, c.reserved34, strlen(c.reserved34));
    char out[32];
    std::memset(out, 0x55, sizeof out);
    port_(record, c.size, out);
    EXPECT_STREQ(out, c.expected) << c.ip << "/" << c.com;
    for (int i = static_cast<int>(strlen(c.expected)); i < c.size; ++i)
      EXPECT_EQ(out[i], '\0') << "byte " << i << " of " << c.expected;
    for (size_t i = static_cast<size_t>(c.size); i < sizeof out; ++i)
      EXPECT_EQ(out[i], 0x55) << "byte " << i << " beyond the buffer";
  }

  char untouched[4] = {'a', 'b', 'c', 'd'};
  unsigned char record[sizeof(DeviceRecord)] = {};
  // A size of zero or less writes nothing at all, whereas a null record with a usable size clears
  // the whole buffer.
  port_(record, 0, untouched);
  port_(record, -5, untouched);
  EXPECT_EQ(std::memcmp(untouched, "abcd", 4), 0);
  port_(nullptr, 4, untouched);
  EXPECT_EQ(std::memcmp(untouched, "\0\0\0\0", 4), 0);
}

TEST_F(ZorpaEx, UndecorateExtraLeavesEverythingAlone) {
  DeviceConfigArea area{};
  std::memset(&area, 0x33, sizeof area);
  const DeviceConfigArea before = area;
  undecorate_(&area, sizeof area, nullptr);
  EXPECT_EQ(std::memcmp(&area, &before, sizeof area), 0);
}

TEST_F(ZorpaEx, ChannelViewUsesThePluginHardwareFields) {
  ChannelConfig rec{};
  rec.bytes[24] = kChanTypeDO;
  ChannelViewType view;
  // The view is built in storage the caller provides, so view must outlive every use of the
  // returned type.
  const structs_type* t = chan_MakeViewType(&view, rec.bytes[24], hw_type_(kKindDO, 0, &rec));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(Set(t, "Digital.Type", "Fuse Activation", &rec), 0);
  ASSERT_EQ(Set(t, "Digital.Channel", "4", &rec), 0);
  // The hardware fields lie in the record as type, then channel, one byte each.
  EXPECT_EQ(rec.digital.digital[0], kHwFuseActivation);
  EXPECT_EQ(rec.digital.digital[1], 4);
  EXPECT_EQ(Get(t, "Digital.Type", &rec), "Fuse Activation");

  // Clearing the record also clears its channel type, which has to be set again before the view is
  // rebuilt. The field prefix follows that type: "Digital." before, "Analogue." now.
  rec = {};
  rec.bytes[24] = kChanTypeAI;
  t = chan_MakeViewType(&view, rec.bytes[24], hw_type_(kKindAI, 0, &rec));
  ASSERT_EQ(Set(t, "Analogue.Type", "Fuse Delay", &rec), 0);
  EXPECT_EQ(rec.analog.analogue[0], kHwFuseDelay);
}

}  // namespace
