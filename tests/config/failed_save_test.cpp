// A save that cannot be completed changes nothing: not the XML file its
// caller may not write, not the binary files of a save in both forms whose
// XML part fails, not a binary file whose records do not fit on the disk.
// And an XML file that is replaced keeps its mode and group.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "config/channel_writer.h"
#include "config/desc_library.h"
#include "config/device_writer.h"
#include "config/xml_document.h"
#include "support/small_tmpfs.h"
#include "writer_test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kArea = 704;

// The files of a directory and their bytes.
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = vtxtest::ReadFile(e.path());
  return out;
}

class FailedSaveTest : public wtest::WriterTest {
 protected:
  // One of the two savers of both forms, saving the n-th version of what
  // it saves into dir.
  struct Saver {
    const char* name;
    const char* xml;  // the XML file it writes
    std::function<int(const std::string& dir, int n)> save;
  };
  std::vector<Saver> Savers() {
    return {
        {"DeviceConfig", "config.xml",
         [this](const std::string& dir, int n) {
           std::vector<unsigned char> area(kArea, 0);
           wtest::Set(XTest<ExFnGetConfigType>("Ex_Get_Config_Type")(nullptr, 0), area.data(),
                      "BaudRate", n == 1 ? "9600" : "19200");
           const uint8_t auto_enable = static_cast<uint8_t>(n);
           return cfg_SaveDevProcConfig(nullptr, dir.c_str(), area.data(), kArea, nullptr, 0,
                                        nullptr, &auto_enable, nullptr, nullptr, nullptr);
         }},
        {"Channels", "ai.xml",
         [this](const std::string& dir, int n) {
           wtest::RecordMaker make(static_cast<uint32_t>(n));
           std::vector<unsigned char> records;
           for (int i = 0; i < 2; ++i) {
             const std::vector<unsigned char> r = make.Channel(kChanTypeAI, XTestHw());
             records.insert(records.end(), r.begin(), r.end());
           }
           return chan_SaveChannelsIn(nullptr, dir.c_str(), 0, records.data(), 0, 2, nullptr, 0,
                                      nullptr);
         }},
    };
  }
};

// A read-only XML file (no write permission for anyone) is refused with
// "Access Denied", for root as well, and the binary form of the same save
// is left as it was.
TEST_F(FailedSaveTest, AReadOnlyXmlFileIsRefusedAndNeitherFormChanges) {
  cfgtest::SetSwitch("WriteXML", "BOTH");
  for (const Saver& s : Savers()) {
    SCOPED_TRACE(s.name);
    const std::string dir = Dir(std::string("XTEST_") + s.name);
    ASSERT_EQ(s.save(dir, 1), 0) << xml_GetErrorText();
    const std::string xml = dir + "/" + s.xml;
    ASSERT_EQ(chmod(xml.c_str(), 0444), 0);
    const auto before = Files(dir);
    errno = 0;
    EXPECT_EQ(s.save(dir, 2), -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_NE(std::string(xml_GetErrorText()).find("failed, Access Denied 0x80070005"),
              std::string::npos)
        << xml_GetErrorText();
    EXPECT_EQ(Files(dir), before);
    struct stat st {};
    ASSERT_EQ(stat(xml.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
  }
}

// A user who owns the directory but may not write the file cannot replace
// it either, though the directory would let the replacement be renamed in.
TEST_F(FailedSaveTest, TheOwnerOfTheDirectoryCannotReplaceAFileItMayNotWrite) {
  const std::string dir = env_.path("shared");
  fs::create_directories(dir);
  const std::string file = dir + "/x.xml";
  vtxtest::WriteFile(file, "<old/>");
  ASSERT_EQ(chmod(env_.root().c_str(), 0755), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);  // the other user's, readable
  } else {
    ASSERT_EQ(chmod(file.c_str(), 0444), 0);  // own, but read-only
  }
  const int rc = vtxtest::AsOrdinaryUser([&] {
    XmlDocument* doc = xml_CreateDocument();
    if (doc == nullptr) return 1;
    XmlNode* root = xml_AddChildElement(doc, "new", doc);
    xml_EndChildElement(doc, root);
    const int32_t hr = xml_SaveFile(doc, file.c_str());
    xml_Release(doc);
    return hr == kXmlAccessDenied ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vtxtest::ReadFile(file), "<old/>");
  EXPECT_EQ(Files(dir).size(), 1u);
}

// The replacement of an XML file takes over the file's mode and group, not
// the ones a new file gets.
TEST_F(FailedSaveTest, AReplacedXmlFileKeepsItsModeAndGroup) {
  cfgtest::SetSwitch("WriteXML", "XML");
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  for (const Saver& s : Savers()) {
    SCOPED_TRACE(s.name);
    const std::string dir = Dir(std::string("XTEST_") + s.name);
    ASSERT_EQ(s.save(dir, 1), 0) << xml_GetErrorText();
    const std::string xml = dir + "/" + s.xml;
    const std::string first = vtxtest::ReadFile(xml);
    ASSERT_EQ(chown(xml.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(chmod(xml.c_str(), 0604), 0);
    ASSERT_EQ(s.save(dir, 2), 0) << xml_GetErrorText();
    EXPECT_NE(vtxtest::ReadFile(xml), first);
    struct stat st {};
    ASSERT_EQ(stat(xml.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_gid, group);
  }
}

// On a full disk the XML file of a save in both forms cannot be written,
// while the binary files could be rewritten in the room they have: they
// are not written either.
TEST_F(FailedSaveTest, OnAFullDiskNeitherFormChanges) {
  cfgtest::SetSwitch("WriteXML", "BOTH");
  for (const Saver& s : Savers()) {
    SCOPED_TRACE(s.name);
    const std::string dir = Dir(std::string("XTEST_") + s.name);
    vtxtest::SmallTmpfs disk;
    if (!disk.Mount(dir, 64 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_EQ(s.save(dir, 1), 0) << xml_GetErrorText();
    ASSERT_TRUE(disk.Fill("filler"));
    const auto before = Files(dir);
    errno = 0;
    EXPECT_EQ(s.save(dir, 2), -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_NE(std::string(xml_GetErrorText()).find("Save XML File"), std::string::npos)
        << xml_GetErrorText();
    EXPECT_EQ(Files(dir), before);
  }
}

// Records that do not fit on a full disk are not written in part: the
// channel file keeps its length and its bytes.
TEST_F(FailedSaveTest, RecordsThatDoNotFitLeaveTheChannelFileAsItWas) {
  const std::string dir = root_ + "/ZORPA_1";
  vtxtest::SmallTmpfs disk;
  if (!disk.Mount(dir, 64 * 1024)) GTEST_SKIP() << "cannot mount a tmpfs here";
  std::vector<unsigned char> records(20 * kChannelConfigSize, 0);
  for (size_t i = 0; i < 20; ++i) records[i * kChannelConfigSize + 24] = kChanTypeAI;
  ASSERT_EQ(chan_SaveChannelsIn(nullptr, dir.c_str(), 0, records.data(), 0, 4, nullptr, 0, nullptr),
            0);
  ASSERT_TRUE(disk.Fill("filler"));
  const std::string before = vtxtest::ReadFile(dir + "/ai");
  ASSERT_EQ(before.size(), 872u);
  errno = 0;
  EXPECT_EQ(
      chan_SaveChannelsIn(nullptr, dir.c_str(), 0, records.data(), 0, 20, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, 112);
  EXPECT_EQ(vtxtest::ReadFile(dir + "/ai"), before);
}

}  // namespace
