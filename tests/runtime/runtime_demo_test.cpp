// vtx-runtime's demo device: the instrument address it takes, the files it
// writes, what it refuses to overwrite, the serial port it maps in the
// registry, and that nothing is left behind when it fails.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os_registry.h"
#include "runtime/rt_demo.h"
#include "support/test_env.h"
#include "zorpa_ex/zorpa_ex.h"

namespace {

namespace fs = std::filesystem;

// These are pure parser checks, so they need no fixture or registry. Each row gives a text and
// either the host and port it must yield, or a part of the message that must name the faulty half.
TEST(RuntimeInstrument, TakesWhatTheScannerTakesAndNamesTheWrongPart) {
  struct Case {
    const char* name;
    const char* text;
    const char* host;  // null: refused
    uint16_t port;
    // Looked for with find, so it is only a part of the message; accepted rows leave it empty and
    // it is not compared for them.
    const char* error;
  };
  const Case cases[] = {
      {"Loopback", "127.0.0.1:5025", "127.0.0.1", 5025, ""},
      {"Lan", "192.168.10.254:1", "192.168.10.254", 1, ""},
      {"HostName", "localhost:5025", nullptr, 0, "the host 'localhost' is a name"},
      {"Fqdn", "hmp.example.com:5025", nullptr, 0, "looks no names up"},
      {"ThreeParts", "10.0.1:5025", nullptr, 0, "the host '10.0.1' is not a dotted IPv4"},
      {"PartTooBig", "10.0.0.256:5025", nullptr, 0, "the host '10.0.0.256' is not"},
      {"LeadingZero", "10.0.0.01:5025", nullptr, 0, "the host '10.0.0.01' is not"},
      {"Ipv6", "[::1]:5025", nullptr, 0, "the host '[::1]' is not"},
      {"AnyAddress", "0.0.0.0:5025", nullptr, 0, "0.0.0.0 is no instrument's address"},
      {"NoHost", ":5025", nullptr, 0, "the host is missing"},
      {"NoPort", "127.0.0.1", nullptr, 0, "has no ':PORT'"},
      {"EmptyPort", "127.0.0.1:", nullptr, 0, "the port '' is not"},
      {"PortZero", "127.0.0.1:0", nullptr, 0, "the port '0' is not a number from 1 to 65535"},
      {"PortTooBig", "127.0.0.1:65536", nullptr, 0, "the port '65536' is not"},
      {"PortSigned", "127.0.0.1:+80", nullptr, 0, "the port '+80' is not"},
  };
  for (const Case& c : cases) {
    // Fresh outputs for each row, so a value left by an earlier row cannot satisfy a later one.
    std::string host, error;
    uint16_t port = 0;
    const int rc = rt_ParseInstrument(c.text, &host, &port, &error);
    if (c.host != nullptr) {
      EXPECT_EQ(rc, 0) << c.name << ": " << error;
      EXPECT_EQ(host, c.host) << c.name;
      EXPECT_EQ(port, c.port) << c.name;
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}

// Runs rt_MakeDemo against a directory of the test's own environment. Make leaves its results in
// com_ and error_, and the other helpers read back what reached the disk and the registry.
class RuntimeDemoTest : public vtxtest::IsolatedTest {
 protected:
  // Sets only the TCP fields and checks nothing, so a test can also build a bad host or port with
  // it.
  static RtDemoInstrument Tcp(const char* host = "127.0.0.1", uint16_t port = 5025) {
    RtDemoInstrument i;
    i.host = host;
    i.port = port;
    return i;
  }
  static RtDemoInstrument Serial(const std::string& device, uint32_t baud = 19200) {
    RtDemoInstrument i;
    i.serial = true;
    i.device = device;
    i.baud = baud;
    return i;
  }
  // Both outputs are members, so a test must read com_ and error_ before it calls Make again.
  int Make(const RtDemoInstrument& where, bool force = false) {
    return rt_MakeDemo(dir_, where, force, &com_, &error_);
  }
  // The config file is one leading byte followed by the raw image of DeviceConfigArea. The copy is
  // made only if the length fits exactly; otherwise the expectation fails and a zeroed area comes
  // back, so a short file is not read past its end. ASSERT_EQ cannot be used here because the
  // function returns a value.
  DeviceConfigArea Area() const {
    const std::string bytes = vtxtest::ReadFile(dir_ + "/config/ZORPA_1/config");
    DeviceConfigArea a{};
    EXPECT_EQ(bytes.size(), 1 + sizeof a);
    if (bytes.size() == 1 + sizeof a) std::memcpy(&a, bytes.data() + 1, sizeof a);
    return a;
  }
  // Every entry of the test's tree beside the registry and the work folders.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(env_.path("demos")))
      out.push_back(fs::relative(e.path(), env_.path("demos")).string());
    // Directory iteration has no fixed order; sorting lets a test compare the result with a
    // literal list.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives an empty string when the key or the value is missing or the type is not REG_SZ, so ""
  // reads as "no mapping" in the tests.
  std::string SerialValue(const std::string& device) const {
    HKEY key = nullptr;
    if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                        &key) != 0)
      return "";
    char data[64] = {};
    // One byte less than the buffer, which was zeroed, so the text ends in a null even if the
    // stored value has none.
    uint32_t size = sizeof data - 1;
    uint32_t type = 0;
    const int32_t rc = os_RegQueryValueEx(key, device.c_str(), nullptr, &type,
                                          reinterpret_cast<uint8_t*>(data), &size);
    os_RegCloseKey(key);
    return rc == 0 && type == REG_SZ ? std::string(data) : "";
  }
  // Must return void for ASSERT_EQ. A failure leaves only this helper, and the calling test goes
  // on.
  void SetSerialValue(const std::string& device, const std::string& com) {
    HKEY key = nullptr;
    uint32_t disposition = 0;
    ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, "", 0,
                                KEY_SET_VALUE, nullptr, &key, &disposition),
              0);
    // The length counts the terminating null, as is usual for REG_SZ data.
    ASSERT_EQ(os_RegSetValueEx(key, device.c_str(), 0, REG_SZ,
                               reinterpret_cast<const uint8_t*>(com.c_str()),
                               static_cast<uint32_t>(com.size() + 1)),
              0);
    os_RegCloseKey(key);
  }
  // Makes only the parent. The site directory itself is left for rt_MakeDemo to create, so
  // Entries() is empty until a demo has been made.
  void SetUp() override { fs::create_directories(env_.path("demos")); }

  std::string dir_ = env_.path("demos/site");
  std::string com_;
  std::string error_;
};

// The saveconfig bytes checked at the end close with the little-endian word 60 ea 00 00, which is
// 0xEA60 or 60000 milliseconds, the minute. Their length of 6 is given because the string holds
// nulls.
TEST_F(RuntimeDemoTest, WritesTheDeviceForATcpInstrument) {
  ASSERT_EQ(Make(Tcp("10.1.2.3", 5025)), 0) << error_;
  // The whole list is compared, so a stray temporary file or folder beside the site would fail
  // here too.
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{
                "site", "site/config", "site/config/ZORPA_1", "site/config/ZORPA_1/ai",
                "site/config/ZORPA_1/ao", "site/config/ZORPA_1/config", "site/config/ZORPA_1/di",
                "site/config/ZORPA_1/do", "site/config/ZORPA_1/saveconfig", "site/demo.site"}));
  const DeviceConfigArea a = Area();
  EXPECT_EQ(a.scan_rate, 500);
  EXPECT_EQ(a.settings.connection, kConnectionEthernet);
  EXPECT_STREQ(a.settings.ip_address, "10.1.2.3");
  EXPECT_EQ(a.settings.tcp_port, 5025u);
  EXPECT_EQ(com_, "");
  EXPECT_NE(vtxtest::ReadFile(dir_ + "/demo.site").find("by TCP at 10.1.2.3:5025"),
            std::string::npos);
  // Outputs retained by tag, saved every minute.
  EXPECT_EQ(vtxtest::ReadFile(dir_ + "/config/ZORPA_1/saveconfig"),
            std::string("\x01\x01\x60\xea\x00\x00", 6));
}

TEST_F(RuntimeDemoTest, TakesAnEmptyDirectoryAndRefusesOneWithFilesUnlessForced) {
  fs::create_directories(dir_);
  ASSERT_EQ(Make(Tcp()), 0) << error_;

  // One file the demo does not own and one it does, to tell apart what a forced run keeps and what
  // it replaces.
  vtxtest::WriteFile(dir_ + "/notes.txt", "mine");
  vtxtest::WriteFile(dir_ + "/config/ZORPA_1/ai", "edited");
  // The address differs from the first run's, so even a partial rewrite before the refusal would
  // show in Area().
  EXPECT_EQ(Make(Tcp("10.0.0.9")), -1);
  EXPECT_NE(error_.find("exists and is not empty"), std::string::npos) << error_;
  EXPECT_NE(error_.find("--force"), std::string::npos) << error_;
  EXPECT_EQ(vtxtest::ReadFile(dir_ + "/config/ZORPA_1/ai"), "edited");
  EXPECT_STREQ(Area().settings.ip_address, "127.0.0.1");

  // Forced: the demo's files are replaced, the others stay.
  dir_ += "/";  // the same directory
  ASSERT_EQ(Make(Tcp("10.0.0.9"), true), 0) << error_;
  EXPECT_STREQ(Area().settings.ip_address, "10.0.0.9");
  // An 8-byte head and four channel records of 216 bytes, 872 in all, in place of the six bytes of
  // "edited".
  EXPECT_EQ(fs::file_size(dir_ + "/config/ZORPA_1/ai"), 8u + 4 * 216);
  // The foreign file survives, which makes eleven entries below: the ten of a new demo and
  // notes.txt.
  EXPECT_EQ(vtxtest::ReadFile(dir_ + "/notes.txt"), "mine");
  // Nothing of the work on the side is left.
  EXPECT_EQ(Entries().size(), 11u);
}

TEST_F(RuntimeDemoTest, LeavesNothingBehindOnAnError) {
  struct Case {
    const char* name;
    RtDemoInstrument where;
    const char* error;
  };
  // The newline row matters because a site file holds one setting per line, where "root /etc" on a
  // line of its own would read as a setting.
  const Case cases[] = {
      {"HostName", Tcp("localhost"), "is a name"},
      {"PortZero", Tcp("127.0.0.1", 0), "the port '0'"},
      {"RelativeDevice", Serial("ttyUSB0"), "not an absolute device path"},
      {"DeviceWithNewline", Serial("/dev/ttyUSB0\nroot /etc"), "not an absolute device path"},
      {"BaudZero", Serial("/dev/ttyUSB0", 0), "baud"},
  };
  // Kept so that dir_ can point below a missing parent for one call: the parent is not created,
  // the call fails.
  const std::string dir = dir_;
  dir_ = env_.path("demos/missing/site");
  EXPECT_EQ(Make(Tcp()), -1);
  EXPECT_NE(error_.find("demos/missing does not exist"), std::string::npos) << error_;
  dir_ = dir;
  for (const Case& c : cases) {
    EXPECT_EQ(Make(c.where), -1) << c.name;
    EXPECT_NE(error_.find(c.error), std::string::npos) << c.name << ": " << error_;
    // Not even the site directory may remain, so each row starts from the same empty tree.
    EXPECT_TRUE(Entries().empty()) << c.name;
  }
  // The registry store cannot be written: the demo is not half made.
  vtxtest::WriteFile(env_.path("not-a-directory"), "");
  // The store's path runs through a regular file, so it cannot be created whatever rights the test
  // runs with. Only a serial demo is tried, since its COM name has to be written there.
  setenv("VTXOS_REGISTRY", env_.path("not-a-directory/registry").c_str(), 1);
  EXPECT_EQ(Make(Serial("/dev/ttyUSB0")), -1);
  EXPECT_NE(error_.find("SERIALCOMM"), std::string::npos) << error_;
  EXPECT_TRUE(Entries().empty());
}

TEST_F(RuntimeDemoTest, MapsASerialDeviceToAComNameInTheRegistry) {
  // Takes COM1 for another device, so the search for a free name has to go on to COM2.
  SetSerialValue("/dev/ttyACM0", "COM1");
  ASSERT_EQ(Make(Serial("/dev/ttyUSB0", 19200)), 0) << error_;
  // The first name no value uses.
  EXPECT_EQ(com_, "COM2");
  // The device path is the name of the registry value and the COM name is its data.
  EXPECT_EQ(SerialValue("/dev/ttyUSB0"), "COM2");
  DeviceConfigArea a = Area();
  EXPECT_EQ(a.settings.connection, kConnectionSerial);
  EXPECT_STREQ(a.settings.com_port, "COM2");
  EXPECT_EQ(a.settings.baud_rate, 19200u);

  // A device that has its name keeps it.
  ASSERT_EQ(Make(Serial("/dev/ttyACM0", 9600), true), 0) << error_;
  // The existing mapping is reused instead of giving out COM3. The run was forced because the
  // first demo already fills the directory.
  EXPECT_EQ(com_, "COM1");
  EXPECT_STREQ(Area().settings.com_port, "COM1");
  EXPECT_EQ(SerialValue("/dev/ttyACM0"), "COM1");

  // /dev/ttyS4 is COM5 without a value.
  ASSERT_EQ(Make(Serial("/dev/ttyS4"), true), 0) << error_;
  EXPECT_EQ(com_, "COM5");
  // The name follows from the number in the path, 4 + 1 = 5, and no value is stored for it.
  EXPECT_EQ(SerialValue("/dev/ttyS4"), "");
}

}  // namespace
