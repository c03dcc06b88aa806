// A channel file with a DOCTYPE is refused by the channel reader, so no
// entity can pull in another file or grow without bound.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/channel_reader.h"
#include "database/db_directory.h"
#include "platform/os_dynlib.h"
#include "support/test_env.h"

namespace {

class ChannelDoctypeTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    cfgtest::SetSwitch("ReadXML", "ON");
    module_ = os_LoadLibrary(XTEST_EX_PATH);
    ASSERT_NE(module_, nullptr);
    dir_ = env_.path("cfg/XTEST_1");
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { os_FreeLibrary(module_); }
  HMODULE module_ = nullptr;
  std::string dir_;
};

TEST_F(ChannelDoctypeTest, DoctypeIsRefused) {
  vtxtest::WriteFile(env_.path("secret.txt"), "PSU1_V");
  // The tag is the entity reference itself, so in both variants an expanded entity would yield the
  // plain text PSU1_V and an otherwise ordinary channel.
  const std::string channel =
      "<Channels xmlns=\"urn:vantorix:channels\"><Channel id=\"1\"><Enable>On</Enable>"
      "<Tag>&e;</Tag><Type>AI</Type></Channel></Channels>";
  // One entity reads an outside file through SYSTEM, the other holds its text inline. Both must be
  // refused, so the rule concerns the DOCTYPE and not where an entity points.
  for (const std::string& doctype :
       {"<!DOCTYPE Channels [<!ENTITY e SYSTEM \"file://" + env_.path("secret.txt") + "\">]>",
        std::string("<!DOCTYPE Channels [<!ENTITY e \"PSU1_V\">]>")}) {
    vtxtest::WriteFile(dir_ + "/ai.xml", "<?xml version=\"1.0\"?>\n" + doctype + channel);
    std::vector<uint8_t> records(216, 0xEE);
    // Cleared on each pass so that the 1465 left by the first document cannot stand in for the
    // second.
    errno = 0;
    EXPECT_EQ(chan_ImportChannels(dir_.c_str(), kKindAI, records.data(), 0, 1, nullptr, 0, nullptr),
              -1)
        << doctype;
    EXPECT_EQ(errno, 1465);
  }
}

}  // namespace
