// The value commands against a server the test scripts: the RV reply
// decoded channel by channel (and a short one refused), the FV number in
// the C locale whatever the user's locale, SV's UTF-16 text, the tags of a
// range written, TC's words, and what is refused before anything is sent.
#include "runtime_client/rts_values.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/os_locale.h"
#include "runtime_client/commands_fixture.h"
#include "runtime_client/rts_request.h"
#include "runtime_client/rts_processors.h"
#include "runtime_client/rts_devices.h"
#include "support/fake_pipe_server.h"

namespace {

using clienttest::CommandsTest;

std::string Word(uint32_t w) { return std::string(reinterpret_cast<const char*>(&w), 4); }
std::string Float(float f) { return std::string(reinterpret_cast<const char*>(&f), 4); }
// The head of an RV reply: its result in the first 8 bytes.
std::string Head(int result) {
  std::string h = std::to_string(result);
  h.resize(8, '\0');
  return h;
}

const char* GermanStyle(uint32_t item) {
  switch (item) {
    case kOsLocaleSDecimal: return ",";
    case kOsLocaleSThousand: return ".";
    default: return nullptr;
  }
}

class Values : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_TRUE(server_.ok());
    identity_ = "," + rts_ComputerName() + "," + rts_UserName();
  }
  void TearDown() override {
    os_TestSetLocaleSource(nullptr);
    CommandsTest::TearDown();
  }
  vtxtest::FakePipeServer server_;
  std::string identity_;
};

TEST_F(Values, TheReadReplyIsDecodedChannelByChannel) {
  server_.Script({Head(3) + Word(0x20) + Word(0x81) + Float(2.5f) + Word(0x1),
                  Head(2) + Word(0x0) + Word(0x80) + Float(-7.25f)});
  float v[3] = {9, 9, 9};
  ASSERT_EQ(rts_ReadValueRange(nullptr, "AI", 1, 3, v), 0);
  EXPECT_EQ(v[0], 9) << "bad or off scan: left as it was";
  EXPECT_EQ(v[1], 2.5f);
  EXPECT_EQ(v[2], 1.0f) << "no value: its state";
  // A status without a value takes no value word.
  ASSERT_EQ(rts_ReadValueRange(nullptr, "O1", 7, 8, v), 0);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], -7.25f);
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"RV,AI,1,2,3", "RV,O1,7,8"}));
}

TEST_F(Values, AShortReadReplyLeavesTheChannelsNotDecoded) {
  struct Case {
    const char* name;
    std::string reply;
    float first, second;  // the entries after the call
  };
  const Case cases[] = {
      {"NoWords", Head(2), 9, 9},
      {"ValueCut", Head(2) + Word(0x80) + Float(1.5f).substr(0, 2), 9, 9},
      {"SecondMissing", Head(2) + Word(0x80) + Float(1.5f), 1.5f, 9},
      {"HalfAStatus", Head(2) + Word(0x1) + "\x01\x00", 1, 9},
  };
  for (const Case& c : cases) {
    server_.Script({c.reply});
    float v[2] = {9, 9};
    errno = 0;
    EXPECT_EQ(rts_ReadValueRange(nullptr, "AI", 1, 2, v), -1) << c.name;
    EXPECT_EQ(errno, 13) << c.name;
    EXPECT_EQ(v[0], c.first) << c.name;
    EXPECT_EQ(v[1], c.second) << c.name;
  }
}

TEST_F(Values, RangesRefusedBeforeSending) {
  float v[2] = {};
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AI", 0, 1, v), -1);
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AI", 2, 1, v), -1);
  // Several thousand channels reach the 8192 characters of the request.
  std::vector<float> many(2000);
  errno = 0;
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AI", 1, 2000, many.data()), -1);
  EXPECT_EQ(errno, 111);
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AI,1", 1, 1, v), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_TRUE(server_.Texts().empty());
  // The longest range that fits is sent.
  server_.Answer([](const std::string&) { return Head(0); });
  std::string text = "AI";
  int last = 0;
  while (text.size() + 6 < 8192) text += "," + std::to_string(++last);
  EXPECT_EQ(rts_ReadValueRange(nullptr, "AI", 1, last, many.data()), -1);
  EXPECT_EQ(errno, 13) << "sent, and the reply holds none of them";
  ASSERT_EQ(server_.Texts().size(), 1u);
  EXPECT_EQ(server_.Texts()[0], "RV," + text);
}

// The shortest text that reads back to the same float, with a point.
TEST_F(Values, NumbersAreSentInTheirShortestTextWithAPoint) {
  os_TestSetLocaleSource(GermanStyle);
  server_.Answer([](const std::string&) { return std::string("1"); });
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {1.5, "1.5"},         {1234567, "1234567"}, {0.1f, "0.1"},       {3.3f, "3.3"},
      {-2.5e-12, "-2.5e-12"}, {16777216, "16777216"}, {1e20, "1e+20"}, {0, "0"},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(rts_SetFloatValue(nullptr, "AO1", c.value), 1) << c.text;
    expected.push_back(std::string("FV,AO1,") + c.text + identity_);
    // What the server reads back is the float that was meant.
    EXPECT_EQ(std::strtof(c.text, nullptr), static_cast<float>(c.value)) << c.text;
  }
  EXPECT_EQ(server_.Texts(), expected);
}

// A success leaves errno as the command left it: FV, SV, DE and EE clear
// it first, CP and QP leave the caller's; what the client looks up on the
// way (the user's locale, its own identity) never shows.
TEST_F(Values, ASuccessLeavesErrnoAsTheCommandLeftIt) {
  setenv("LC_ALL", "xx_XX.UTF-8", 1);  // named, but not installed
  server_.Answer([](const std::string&) { return std::string("1"); });
  const struct {
    const char* name;
    int (*call)();
    int errno_after;
  } cases[] = {
      {"FV", [] { return rts_SetFloatValue(nullptr, "AO1", 1.5); }, 0},
      {"SV", [] { return rts_SetStringValue(nullptr, "AO1", u"on"); }, 0},
      {"DE", [] { return rts_DisableDevice(nullptr, "ZORPA"); }, 0},
      {"CP", [] { return rts_CommandProcessor(nullptr, 'R', "CALC1"); }, 77},
      {"QP", [] { return rts_CountProcessors(nullptr); }, 77},
  };
  for (const auto& c : cases) {
    errno = 77;
    EXPECT_EQ(c.call(), 1) << c.name;
    EXPECT_EQ(errno, c.errno_after) << c.name;
  }
  unsetenv("LC_ALL");
}

TEST_F(Values, ARangeIsWrittenChannelByChannel) {
  server_.Script({"0", "0", "0", "-1,87"});
  const float v[] = {5, 6};
  EXPECT_EQ(rts_WriteFloatRange(nullptr, "AOX", 5, 6, v), 0);
  EXPECT_EQ(rts_WriteFloatRange(nullptr, "AO", 9, 10, v), -1) << "the second channel fails";
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"FV,AO5,5" + identity_, "FV,AO6,6" + identity_,
                                                       "FV,AO9,5" + identity_,
                                                       "FV,AO10,6" + identity_}));
  // Tags of more than 7 characters are passed over as written.
  EXPECT_EQ(rts_WriteFloatRange(nullptr, "AO", 1000000, 1000001, v), 0);
  EXPECT_EQ(rts_WriteFloatRange(nullptr, "AO", 0, 1, v), -1);
  EXPECT_EQ(server_.Texts().size(), 4u);
}

TEST_F(Values, TextValuesAreSentAsUtf16) {
  server_.Script({"1"});
  errno = 99;
  EXPECT_EQ(rts_SetStringValue(nullptr, "DO12345", u"ab"), 1);
  EXPECT_EQ(errno, 0);
  const std::string head = "SV,DO12345" + identity_ + ",";
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(server_.Requests()[0], head + std::string("a\0b\0\0\0", 6));
  // An 8-character tag sends nothing and counts as done.
  EXPECT_EQ(rts_SetStringValue(nullptr, "DO123456", u"ab"), 0);
  EXPECT_EQ(rts_SetFloatValue(nullptr, "DO123456", 1), 0);
  EXPECT_EQ(rts_SetStringValue(nullptr, "D,1", u"ab"), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(rts_SetFloatValue(nullptr, "D;1", 1), -1);
  EXPECT_EQ(errno, 87);
  // More than the 512 bytes of the request.
  EXPECT_EQ(rts_SetStringValue(nullptr, "DO1", std::u16string(300, u'x').c_str()), -1);
  EXPECT_EQ(errno, 111);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(Values, PassThroughCommands) {
  server_.Script({"4" + std::string(1, '\0') + Word(11) + Word(22), "7,text", "2,x" + Word(1),
                  "3"});
  uint32_t words[3] = {0, 0, 0};
  EXPECT_EQ(rts_SendTC(nullptr, "a,b", 2, words), 4);
  EXPECT_EQ(words[0], 11u);
  EXPECT_EQ(words[1], 22u);
  std::vector<char> reply(kRtsValueReplySize);
  EXPECT_EQ(rts_SendCV(nullptr, "x,y", reply.data()), 7);
  EXPECT_STREQ(reply.data(), "7,text");
  // Only whole words received are copied; asking for more fails.
  words[0] = words[1] = words[2] = 0;
  EXPECT_EQ(rts_SendTC(nullptr, "t", 3, words), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(words[0], 0x178u) << "the bytes x, 1, 0, 0";
  EXPECT_EQ(words[1], 0u);
  EXPECT_EQ(rts_SendTC(nullptr, "n", 0, nullptr), 3);
  EXPECT_EQ(rts_SendTC(nullptr, "big", 8192, words), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(rts_SendTC(nullptr, std::string(32765, 'c').c_str(), 0, nullptr), -1);
  EXPECT_EQ(errno, 111);
  EXPECT_EQ(server_.Texts(), (std::vector<std::string>{"TC,a,b", "CV,x,y", "TC,t", "TC,n"}));
}

}  // namespace
