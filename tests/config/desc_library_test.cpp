/*
 * Checks which description library a configuration directory's name leads to, whether that library
 * offers XML, and how the stored switches choose between XML and binary files. The library tests
 * point VTX_BIN at a bin directory of their own, copy a test library there under the file name in
 * question, and tell from the hooks it exports which copy was loaded. The switch tests store a
 * value and then ask with a path, since the path decides whose registry answers. In the XML
 * support test the calls depend on each other's order, because each answer can come from the
 * previous one.
 */
#include "config/desc_library.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cfg_test_util.h"
#include "platform/os_dynlib.h"
#include "support/test_env.h"

namespace {

class DescLibraryTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    bin_ = env_.path("bin");
    std::filesystem::create_directories(bin_);
    setenv("VTX_BIN", bin_.c_str(), 1);
  }
  // Whether dir's library is the one in bin named file.
  bool LoadsFrom(const std::string& dir, const std::string& file) {
    // An emptied bin leaves the copied file as the only candidate, so a library from the previous
    // case cannot satisfy this one.
    std::filesystem::remove_all(bin_);
    cfgtest::CopyLibrary(XTEST_EX_PATH, bin_, file);
    ExLibrary lib(cfg_LoadExDll(dir.c_str()));
    return lib.Find("Ex_DoXml") != nullptr;
  }
  std::string bin_;
};

TEST_F(DescLibraryTest, LibraryNameComesFromTheDirectory) {
  // The name is cut at the underscore, or loses its trailing digits if it has none: calc12 gives
  // calc, while calcX keeps its X. At most five characters remain, so PROCESS_2 gives PROCE.
  const struct {
    const char* dir;
    const char* file;
  } cases[] = {
      {"/cfg/CURRENT_CONFIG/ZORPA_3", "ZORPA_ex.so"},
      {"/cfg/calc12", "calc_ex.so"},
      {"/cfg/CALC7", "calc_ex.so"},
      {"/cfg/vemka4", "vemka_ex.so"},
      {"/cfg/calcX", "calcX_ex.so"},
      {"/cfg/PROCESS_2", "PROCE_ex.so"},
      {"C:\\cfg\\CURRENT_CONFIG\\ABC_12", "ABC_ex.so"},
      {"QRS_9", "QRS_ex.so"},
      // Windows file names ignore case.
      {"/cfg/Hmp_1", "HMP_ex.so"},
  };
  for (const auto& c : cases) EXPECT_TRUE(LoadsFrom(c.dir, c.file)) << c.dir;
}

TEST_F(DescLibraryTest, NameThatIsNotPlainLoadsNothing) {
  // These fail on a dot, a second underscore, nothing before the underscore, a hyphen, and a last
  // path component that is no name at all.
  for (const char* dir :
       {"/cfg/a.b_1", "/cfg/ABC_1_2", "/cfg/_1", "/cfg/x-y_2", "/cfg/..", "/cfg/"}) {
    std::filesystem::remove_all(bin_);
    // Whatever the name would be, the only file there is a plain one.
    cfgtest::CopyLibrary(XTEST_EX_PATH, bin_, "a_ex.so");
    EXPECT_EQ(cfg_LoadExDll(dir), nullptr) << dir;
  }
}

TEST_F(DescLibraryTest, NoLibraryAnywhereGivesNull) {
  std::filesystem::create_directories(env_.path("cfg/NOLIB_1"));
  EXPECT_EQ(cfg_LoadExDll(env_.path("cfg/NOLIB_1").c_str()), nullptr);
  EXPECT_EQ(cfg_DirSupportsXml(env_.path("cfg/NOLIB_1").c_str()), 0);
}

TEST_F(DescLibraryTest, ProcessorListedBesideTheDirectoryUsesTheUserLibraries) {
  // The two copies export different hooks, which is how the loop below tells them apart. There is
  // no PROCX_ex.so in bin, so the table has to decide.
  cfgtest::CopyLibrary(XTEST_EX_PATH, bin_, "usera_ex.so");
  cfgtest::CopyLibrary(ZORPA_EX_PATH, bin_, "userd_ex.so");
  const std::string dir = env_.path("cfg/PROCX_1");
  // The letter before the hyphen picks the library, a for usera and D for userd. In the last case
  // procxy agrees with PROCX on five characters and wins, although the later record is the exact
  // name.
  const struct {
    const char* table;
    int which;  // 0 none, 1 usera, 2 userd
  } cases[] = {
      {"* list\nother,,a-OT:4\nprocx,,a-PX:10\n", 1},
      {"PROCX,,D-PX:10\n", 2},
      {"procx,,a-PX:10,run\n", 0},
      {"procx,,a-PX:0\n", 0},   // does not parse
      {"procy,,a-PX:10\n", 0},  // not listed
      // The first record agreeing on five characters decides.
      {"procxy,,a-PX:10\nprocx,,D-PX:1\n", 1},
  };
  for (const auto& c : cases) {
    vtxtest::WriteFile(env_.path("cfg/DATPROC.TXT"), c.table);
    ExLibrary lib(cfg_LoadExDll(dir.c_str()));
    // A library that loaded but has neither hook gives -1, which matches no case and so fails the
    // test.
    const int which = !lib.loaded()                     ? 0
                      : lib.Find("Ex_DoXml") != nullptr ? 1
                      : lib.Find("Ex_Get_Config_Port")  ? 2
                                                        : -1;
    EXPECT_EQ(which, c.which) << c.table;
  }
  // A short name must end where the field does.
  vtxtest::WriteFile(env_.path("cfg/DATPROC.TXT"), "procxy,,a-PX:10\n");
  // PROC has only four characters, and procxy goes on with an x where the field would have to end.
  EXPECT_EQ(cfg_LoadExDll(env_.path("cfg/PROC_1").c_str()), nullptr);
}

TEST_F(DescLibraryTest, XmlSupportIsCachedForTheLastDirectory) {
  EXPECT_EQ(cfg_DirSupportsXml(""), 0);
  cfgtest::CopyLibrary(XTEST_EX_PATH, bin_, "YTEST_ex.so");
  const std::string dir = env_.path("cfg/YTEST_1");
  EXPECT_EQ(cfg_DirSupportsXml(dir.c_str()), 1);
  // With the file gone a fresh load must fail, so the next 1 can only be the remembered answer.
  std::filesystem::remove(bin_ + "/YTEST_ex.so");
  EXPECT_EQ(cfg_DirSupportsXml(dir.c_str()), 1);  // not loaded again
  // Directories compare exactly.
  EXPECT_EQ(cfg_DirSupportsXml(env_.path("cfg/ytest_1").c_str()), 0);
  // The question about ytest_1 replaced the remembered directory, so this one is looked up again
  // and its library is no longer there.
  EXPECT_EQ(cfg_DirSupportsXml(dir.c_str()), 0);
  // ZORPA_ex offers no XML.
  cfgtest::CopyLibrary(ZORPA_EX_PATH, bin_, "ZORPA_ex.so");
  EXPECT_EQ(cfg_DirSupportsXml(env_.path("cfg/ZORPA_1").c_str()), 0);
}

TEST(ConfigRootTest, OnlyTheRootItselfIsTheRoot) {
  // The result is inverted: 0 means the root, and null counts as the root too. A separator must
  // stand before the name, so a bare CURRENT_CONFIG gives 1.
  const struct {
    const char* path;
    int result;
  } cases[] = {
      {nullptr, 0},
      {"C:\\VTX\\CURRENT_CONFIG", 0},
      {"/vtx/current_config", 0},
      {"\\Current_Config", 0},
      {"C:\\VTX\\CURRENT_CONFIG\\ZORPA_1", 1},
      {"CURRENT_CONFIG", 1},
      {"", 1},
      {"C:\\VTX\\MYCURRENT_CONFIG", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cfg_IsNotConfigRoot(c.path), c.result) << (c.path != nullptr ? c.path : "null");
}

class XmlSwitchTest : public vtxtest::IsolatedTest {};

TEST_F(XmlSwitchTest, WriteXmlWordsAndDefaults) {
  EXPECT_EQ(cfg_GetWriteXmlMode("."), 0);  // not the XML edition
  // Case does not matter in the words. An unknown word falls back to the edition's default, which
  // is 0 here.
  const struct {
    const char* text;
    int mode;
  } cases[] = {{"xml", 2}, {"Both", 1}, {"BIN", 0}, {"maybe", 0}, {"", 0}};
  for (const auto& c : cases) {
    cfgtest::SetSwitch("WriteXML", c.text);
    EXPECT_EQ(cfg_GetWriteXmlMode("C:\\cfg"), c.mode) << c.text;
  }
  // Too long for the 10 bytes read: the default.
  cfgtest::SetSwitch("WriteXML", "XML-and-more");
  EXPECT_EQ(cfg_GetWriteXmlMode("."), 0);
}

TEST_F(XmlSwitchTest, TheXmlEditionReadsAndWritesXmlByDefault) {
  // The edition changes only the defaults; a stored switch still overrides them, as the last check
  // shows.
  cfgtest::SetEdition("Tovik");
  EXPECT_EQ(cfg_GetWriteXmlMode("."), 2);
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 1);
  cfgtest::SetSwitch("ReadXML", "whatever");
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 1);  // an unknown word keeps the default
  cfgtest::SetSwitch("ReadXML", "off");
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 0);
}

TEST_F(XmlSwitchTest, ReadXmlOnOtherEditions) {
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 0);
  // The same unknown word gives 1 on the XML edition, because it selects the default and not a
  // fixed value.
  cfgtest::SetSwitch("ReadXML", "whatever");
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 0);
  cfgtest::SetSwitch("ReadXML", "On");
  EXPECT_EQ(cfg_ReadXmlEnabled("."), 1);
}

TEST_F(XmlSwitchTest, ExcelCompatibleXsdIsTheStoredNumber) {
  EXPECT_EQ(cfg_ReadExcelCompatibleXsd("."), 1u);
  cfgtest::SetDword(cfgtest::kSwitchKey, "ExcelCompatibleXSD", 0);
  EXPECT_EQ(cfg_ReadExcelCompatibleXsd("."), 0u);
  // 7 comes back as 7, so the number is not reduced to a yes or no.
  cfgtest::SetDword(cfgtest::kSwitchKey, "ExcelCompatibleXSD", 7);
  EXPECT_EQ(cfg_ReadExcelCompatibleXsd("."), 7u);
}

TEST_F(XmlSwitchTest, AnotherMachineIsAskedThroughItsOwnRegistry) {
  cfgtest::SetSwitch("ReadXML", "ON");
  // Not reachable: the default, not the local value.
  EXPECT_EQ(cfg_ReadXmlEnabled("\\\\peer\\cfg\\ZORPA_1"), 0);
  // Creating this file is what makes the peer reachable. It holds WriteXML alone, so ReadXML for
  // the peer stays at the default 0 even though this machine has it ON.
  vtxtest::WriteFile(
      env_.registry_root() + "/hosts/peer/HKEY_LOCAL_MACHINE/SOFTWARE/Quenvald/Vantorix/values.reg",
      "\"WriteXML\"=\"both\"\n");
  EXPECT_EQ(cfg_GetWriteXmlMode("\\\\peer\\cfg\\ZORPA_1"), 1);
  EXPECT_EQ(cfg_ReadXmlEnabled("\\\\peer\\cfg\\ZORPA_1"), 0);
  EXPECT_EQ(cfg_ReadXmlEnabled("\\\\peer"), 1);  // no path on it: this machine
}

}  // namespace
