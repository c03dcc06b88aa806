// What a user may see: the environment's lists, file access as an ordinary
// user (a file that may be read but not written), the filters over device,
// processor and logger records, the channel-group list built from the
// capture files, and the desktop permission in this computer's and another
// computer's registry.
#include "runtime_client/rts_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "database/product_name.h"
#include "platform/os_settings.h"
#include "runtime_client/commands_fixture.h"

namespace {

using clienttest::CommandsTest;
using vtxtest::AsOrdinaryUser;
namespace fs = std::filesystem;

TEST(EnvList, AllowsThePrintNamesListed) {
  struct Case {
    const char* name;
    const char* value;  // NULL: unset
    const char* print_name;
    int allowed;
  };
  const std::string p25(25, 'p');
  const std::string list25 = "a;" + p25;
  const Case cases[] = {
      {"Unset", nullptr, "PSU", 1},
      {"FirstIgnoringCase", "A;psu2", "a", 1},
      {"SecondIgnoringCase", "A;psu2", "PSU2", 1},
      {"NotListed", "A;psu2", "PSU", 0},
      {"Empty", "", "PSU", 0},
      {"EmptyItems", ";;PSU;", "psu", 1},
      {"TooLongNeverMatches", list25.c_str(), p25.c_str(), 0},
      {"NoPrintName", nullptr, "", 0},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr)
      unsetenv("VTX_DEVICES");
    else
      setenv("VTX_DEVICES", c.value, 1);
    EXPECT_EQ(rts_EnvListAllows("VTX_DEVICES", c.print_name), c.allowed) << c.name;
  }
  EXPECT_EQ(rts_EnvListAllows("", "PSU"), 0);
  EXPECT_EQ(rts_EnvListAllows(nullptr, "PSU"), 0);
  unsetenv("VTX_DEVICES");
}

class Access : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    UseConfigRoot();
    // An ordinary user must reach the tree.
    chmod(env_.root().c_str(), 0755);
    chmod(root_.c_str(), 0755);
  }
  // A file of the configuration root with its mode (directories 0755); the
  // ordinary user is not its owner, so 0666 is what it may write.
  void File(const std::string& rel, mode_t mode) {
    vtxtest::WriteFile(root_ + "/" + rel, "x");
    for (fs::path d = fs::path(root_ + "/" + rel).parent_path(); d.string().size() > root_.size();
         d = d.parent_path())
      chmod(d.c_str(), 0755);
    chmod((root_ + "/" + rel).c_str(), mode);
  }
};

TEST_F(Access, FilesAsAnOrdinaryUserOpensThem) {
  File("ro", 0444);
  File("rw", 0666);
  File("none", 0000);
  fs::create_directories(root_ + "/empty");
  chmod((root_ + "/empty").c_str(), 0755);
  struct Case {
    const char* name;
    std::string path;
    uint32_t access;
    int accessible;
  };
  const std::vector<Case> cases = {
      {"ReadOnlyRead", root_ + "/ro", kRtsGenericRead, 1},
      {"ReadOnlyWrite", root_ + "/ro", kRtsGenericWrite, 0},
      {"ReadWrite", root_ + "/rw", kRtsGenericWrite, 1},
      {"NoAccess", root_ + "/none", kRtsGenericRead, 0},
      {"MissingFile", root_ + "/empty/config", kRtsGenericRead, 0},
      {"MissingDirectory", root_ + "/gone/config", kRtsGenericRead, 1},
      {"OtherAccess", root_ + "/rw", 0x20000000, 0},
      {"AnotherComputer", "\\\\bench2\\share\\config", kRtsGenericWrite, 1},
      {"AUrlServer", "\\\\http://bench2\\config", 0x20000000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AsOrdinaryUser([&] { return rts_CanAccessPath(c.path.c_str(), c.access); }),
              c.accessible)
        << c.name;
  }
}

DeviceListRecord Device(const char* name, const char* print_name, const char* directory) {
  DeviceListRecord r{};
  std::snprintf(r.name, sizeof r.name, "%s", name);
  std::snprintf(r.print_name, sizeof r.print_name, "%s", print_name);
  std::snprintf(r.directory_name, sizeof r.directory_name, "%s", directory);
  return r;
}

TEST_F(Access, TheFilterKeepsTheAccessibleRecordsAfterTheInput) {
  File("PSU_1/config", 0444);
  File("HMP_2/config", 0000);
  File("RACK_3/config", 0666);
  std::vector<DeviceListRecord> r = {Device("psu", "PSU", "PSU_1"), Device("hmp", "HMP", "HMP_2"),
                                     Device("rack", "RACK", "RACK_3"), {}, {}, {}};
  // Read as an ordinary user, then compared here.
  const int kept = AsOrdinaryUser([&] {
    const int n = rts_FilterDevices(nullptr, 3, r.data(), kRtsGenericRead);
    if (n != 2) return 10 + n;
    if (std::strcmp(r[3].print_name, "PSU") != 0 || std::strcmp(r[4].print_name, "RACK") != 0)
      return 1;
    if (std::strcmp(r[1].print_name, "HMP") != 0) return 2;  // the input stays
    // For writing, the read-only configuration drops out too.
    return rts_FilterDevices(nullptr, 3, r.data(), kRtsGenericWrite) == 1 &&
                   std::strcmp(r[3].print_name, "RACK") == 0
               ? 0
               : 3;
  });
  EXPECT_EQ(kept, 0);
  // The environment's list applies as well; a directory that is not one
  // plain name is never accessible.
  setenv("VTX_DEVICES", "rack", 1);
  EXPECT_EQ(rts_FilterDevices(nullptr, 3, r.data(), kRtsGenericRead), 1);
  EXPECT_STREQ(r[3].print_name, "RACK");
  unsetenv("VTX_DEVICES");
  const DeviceListRecord escape = Device("x", "X", "..");
  EXPECT_EQ(rts_IsDeviceAccessible(nullptr, &escape, kRtsGenericRead), 0);
  // On a URL server everything is accessible.
  EXPECT_EQ(rts_IsDeviceAccessible("http://bench2", &escape, kRtsGenericRead), 1);
}

TEST_F(Access, ProcessorsAndLoggersByTheirFiles) {
  File("CALC1/config", 0666);
  File("TREND/config", 0000);
  std::vector<ProcessorListRecord> p(4);
  std::snprintf(p[0].name, sizeof p[0].name, "CALC1");
  std::snprintf(p[0].print_name, sizeof p[0].print_name, "CALCULATIONS");
  std::snprintf(p[1].name, sizeof p[1].name, "TREND");
  std::snprintf(p[1].print_name, sizeof p[1].print_name, "TRENDS");
  File("LOGGERS/trend_1", 0666);
  File("LOGGERS/trend_2", 0444);
  std::vector<LoggerListRecord> l(4);
  for (int i = 0; i < 2; ++i) {
    std::snprintf(l[i].type_name, sizeof l[i].type_name, "trend");
    l[i].number = static_cast<uint16_t>(i + 1);
    std::snprintf(l[i].print_name, sizeof l[i].print_name, "LOG%d", i + 1);
  }
  EXPECT_EQ(AsOrdinaryUser([&] {
              if (rts_FilterProcessors(nullptr, 2, p.data(), kRtsGenericRead) != 1 ||
                  std::strcmp(p[2].name, "CALC1") != 0)
                return 1;
              if (rts_FilterLoggers(nullptr, 2, l.data(), kRtsGenericWrite) != 1 ||
                  l[2].number != 1)
                return 2;
              return rts_FilterLoggers(nullptr, 2, l.data(), kRtsGenericRead) == 2 ? 0 : 3;
            }),
            0);
  setenv("VTX_LOGGERS", "log2", 1);
  EXPECT_EQ(rts_FilterLoggers(nullptr, 2, l.data(), kRtsGenericRead), 1);
  EXPECT_EQ(l[2].number, 2);
  unsetenv("VTX_LOGGERS");
  setenv("VTX_PROCESSORS", "", 1);
  EXPECT_EQ(rts_FilterProcessors(nullptr, 2, p.data(), kRtsGenericRead), 0);
  unsetenv("VTX_PROCESSORS");
}

// The channel groups of the devices and processors the capture files list.
class ChannelGroups : public Access {
 protected:
  void SetUp() override {
    Access::SetUp();
    WriteCapture("DEVCAP.TXT", {"psu,1,psu,AI:8,DI:4,AO:2,,,SP:10", "hmp,2,bench,AI:4",
                                "gone,3,hidden,AI:1"});
    File("PSU_1/config", 0444);
    File("PSU_1/ai", 0666);
    File("PSU_1/di", 0444);  // read-only: shown, not writable
    // PSU_1/ao is missing: no group
    File("HMP_2/config", 0666);
    File("HMP_2/ai", 0666);
    File("GONE_3/config", 0000);  // the device is not shown at all
    WriteCapture("DATPROC.TXT", {"calc1,calculations,A-CA:100,run", "modbus1,field bus,A-MB:8,run",
                                 "trend,,D-TR:4", "alarm,,,run"});
    File("CALC1/config", 0666);
    File("CALC1/ao", 0666);  // an analogue processor's table
    File("TREND/config", 0666);
    File("TREND/do", 0444);
    chmod((root_ + "/DEVCAP.TXT").c_str(), 0666);
    chmod((root_ + "/DATPROC.TXT").c_str(), 0666);
  }
  // The list as an ordinary user makes it, and its result (-1 as 255).
  std::string List(int* result) {
    const std::string out = env_.path("groups.txt");
    chmod(env_.root().c_str(), 0777);  // the child writes its list there
    fs::remove(out);
    *result = AsOrdinaryUser([&] {
      std::vector<char> text(4096);
      const int n = rts_ListChannelGroups(nullptr, text.data());
      FILE* f = std::fopen(out.c_str(), "w");
      if (f == nullptr) return 100;
      std::fputs(n < 0 ? "" : text.data(), f);
      std::fclose(f);
      return n < 0 ? 255 : n;
    });
    return vtxtest::ReadFile(out);
  }
};

TEST_F(ChannelGroups, OneEntryPerGroupTheUserMaySee) {
  int entries = 0;
  const std::string text = List(&entries);
  EXPECT_EQ(entries, 7);
  EXPECT_EQ(text,
            "6,"
            "PSU ANALOG INPUTS,AI,8,1;PSU DIGITAL INPUTS,DI,4,0;PSU DIAGNOSTICS,SP,10,1;"
            "BENCH,AI,4,1;"
            "CALCULATIONS,CA,100,1;FIELD BUS DIAGNOSTICS,MB,8,1;TREND,TR,4,0;");
}

TEST_F(ChannelGroups, TheListsOfTheEnvironmentApply) {
  setenv("VTX_DEVICES", "bench", 1);
  setenv("VTX_PROCESSORS", "trend", 1);
  int entries = 0;
  EXPECT_EQ(List(&entries), "2,BENCH,AI,4,1;TREND,TR,4,0;");
  EXPECT_EQ(entries, 2);
  // A text too small for the list is refused, not overrun.
  std::vector<char> text(4096);
  EXPECT_EQ(rts_ListChannelGroupsEx(nullptr, text.data(), 10), -1);
  EXPECT_EQ(errno, 111);
  // A rejected capture-file record fails the list.
  WriteCapture("DATPROC.TXT", {"calc1,,A-CA:1", "calc1,,A-CB:1"});
  EXPECT_EQ(rts_ListChannelGroups(nullptr, text.data()), -1);
  unsetenv("VTX_DEVICES");
  unsetenv("VTX_PROCESSORS");
}

TEST_F(ChannelGroups, PrintNamesThatWouldBreakTheListAreLeftOut) {
  WriteCapture("DEVCAP.TXT", {"hmp,2,be;nch,AI:4", "psu,1,psu,AI:8"});
  WriteCapture("DATPROC.TXT", {});
  int entries = 0;
  EXPECT_EQ(List(&entries), "2,PSU,AI,8,1;");
  EXPECT_EQ(entries, 1);
}

// The edition that shows the table prefix after each name.
class ChannelGroupsTovik : public ChannelGroups {
 protected:
  void SetUp() override {
    // The product name is read once per process, at the first use.
    clienttest::SetMachineText("SOFTWARE\\Quenvald", "ProductName", "Tovik");
    ChannelGroups::SetUp();
  }
};

TEST_F(ChannelGroupsTovik, NamesCarryTheirPrefix) {
  if (std::strcmp(prod_GetProductName(), "Tovik") != 0)
    GTEST_SKIP() << "the product name was read before this test";
  WriteCapture("DEVCAP.TXT", {"psu,1,psu,AI:8,DI:4", "hmp,2,bench (AI),AI:4"});
  WriteCapture("DATPROC.TXT", {});
  int entries = 0;
  EXPECT_EQ(List(&entries),
            "2,PSU ANALOG INPUTS (AI),AI,8,1;PSU DIGITAL INPUTS (DI),DI,4,0;BENCH (AI),AI,4,1;");
  EXPECT_EQ(entries, 3);
}

class Desktop : public CommandsTest {};

TEST_F(Desktop, TheSwitchOfTheServersMachine) {
  const char* key = clienttest::kRuntimeKey;
  EXPECT_EQ(rts_IsDesktopAllowed(nullptr, "PSU"), 0) << "no value";
  struct Case {
    const char* value;
    int allowed;
  };
  for (const Case& c : {Case{"on", 1}, Case{"ON", 1}, Case{"OFF", 0}, Case{"ONX", 0}}) {
    clienttest::SetMachineText(key, "PSU From Desktop", c.value);
    EXPECT_EQ(rts_IsDesktopAllowed(nullptr, "PSU"), c.allowed) << c.value;
    EXPECT_EQ(rts_IsDesktopAllowed(".", "PSU"), c.allowed) << c.value;
  }
  clienttest::SetMachineText(key, "PSU From Desktop", "ON");
  // A URL server reads no registry at all.
  EXPECT_EQ(rts_IsDesktopAllowed("http://bench2", "PSU"), 0);
  // Another computer's registry, and one that cannot be reached.
  EXPECT_EQ(rts_IsDesktopAllowed("bench2", "PSU"), 0);
  vtxtest::WriteFile(std::string(os_SettingRegistryRoot()) +
                         "/hosts/bench2/HKEY_LOCAL_MACHINE/SOFTWARE/Quenvald/Vantorix/values.reg",
                     "\"PSU From Desktop\"=\"On\"\n\"HMP From Desktop\"=\"OFF\"\n");
  EXPECT_EQ(rts_IsDesktopAllowed("bench2", "PSU"), 1);
  EXPECT_EQ(rts_IsDesktopAllowed("bench2", "HMP"), 0);
  EXPECT_EQ(rts_IsDesktopAllowed("bench3", "PSU"), 0);
}

}  // namespace
