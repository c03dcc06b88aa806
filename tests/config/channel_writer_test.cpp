/*
 * Tests the saving of channel records into a device directory, as a binary file per kind, an XML
 * file with a schema, or both. Records are built from random or named fields, saved, and then
 * checked in the files themselves, through XPath and schema validation, or by reading them back
 * with chan_ImportChannels. The WriteXML and ReadXML switches and the directory's library decide
 * which files are used, so tests set them before saving. With the history on, a save also compares
 * the stored record with the new one, and the resulting lines are checked.
 */
#include "config/channel_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "config/change_history.h"
#include "config/channel_config.h"
#include "config/channel_reader.h"
#include "config/channel_xml_writer.h"
#include "config/xml_document.h"
#include "database/db_directory.h"
#include "database/time_util.h"
#include "writer_test_util.h"

namespace {

namespace fs = std::filesystem;
using Records = std::vector<unsigned char>;
using wtest::Set;
using wtest::XPath;

// This is 216 bytes; the offsets in the tests below follow from it, with the records of a binary
// file starting after an 8-byte stamp.
constexpr size_t kRec = kChannelConfigSize;

class ChannelWriterTest : public wtest::WriterTest {
 protected:
  // The description a record of the type converts through in dir's library.
  const structs_type* View(ChannelViewType* vt, uint8_t type, bool zorpa) {
    // The hardware description depends on the library: ZORPA's is chosen by record type, XTEST's
    // is the same for all types.
    return chan_MakeViewType(vt, type, zorpa ? ZorpaHw(type) : XTestHw());
  }
  Records Random(wtest::RecordMaker& make, const std::vector<uint8_t>& types, bool zorpa) {
    Records out;
    for (uint8_t t : types) {
      const Records r = make.Channel(t, zorpa ? ZorpaHw(t) : XTestHw());
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }
  // A record set through its view's fields.
  using Fields = std::vector<std::pair<const char*, const char*>>;
  // Starts from zeros, so fields that are not named keep their zero value. Byte 24 takes the type
  // and the view is made for the same type; with a mismatch the fields would be set through the
  // wrong layout.
  Records Record(uint8_t type, bool zorpa, const Fields& fields) {
    Records r(kRec, 0);
    r[24] = type;
    ChannelViewType vt{};
    for (const auto& [field, text] : fields) Set(View(&vt, type, zorpa), r.data(), field, text);
    return r;
  }
  // The buffer starts as 0xEE bytes, so a part the reader leaves unwritten shows up in the
  // comparison. first counts from 0, while the ids in the XML count from 1. A failed read is
  // reported but the buffer is still returned, as EXPECT does not leave the function.
  Records Read(const std::string& dir, int kind, int32_t first, int32_t count) {
    Records out(static_cast<size_t>(count) * kRec, 0xEE);
    EXPECT_EQ(chan_ImportChannels(dir.c_str(), kind, out.data(), first, count, nullptr, 0, nullptr),
              0)
        << xml_GetErrorText();
    return out;
  }
  // The schema name drops the directory's number: XTEST_1 and kind di give XTEST_di.xsd in the
  // root's SCHEMA directory.
  std::string Schema(const char* name) const { return root_ + "/SCHEMA/" + name; }
};

TEST_F(ChannelWriterTest, ChannelFileIsWrittenInPlace) {
  const std::string dir = Dir("ZORPA_1");
  std::string file(8, 'H');
  // Ten records filled with 1 to 10, so each can be told apart, behind 8 bytes of H. Index 5
  // starts at 8 + 5 * 216 = 1088 and two records end at 1520, the offsets checked below.
  for (int i = 0; i < 10; ++i) file.append(kRec, static_cast<char>(i + 1));
  vtxtest::WriteFile(dir + "/ao", file);
  vtxtest::WriteFile(root_ + "/config", std::string(2, '\0'));
  // Made old so that the check at the end can tell that the save renewed the write time of config.
  MakeOld(root_ + "/config");
  const Records saved(2 * kRec, 0xAB);
  Timestamp before{};
  time_Now(&before);
  fs::current_path(dir);
  ASSERT_EQ(chan_SaveChannels(kKindAO, saved.data(), 5, 2), 0);
  const std::string after = vtxtest::ReadFile(dir + "/ao");
  ASSERT_EQ(after.size(), file.size());
  // The stamp of the moment of writing, then exactly the saved records.
  Timestamp stamp{};
  std::memcpy(&stamp, after.data(), sizeof stamp);
  EXPECT_LE(std::abs(stamp.seconds - before.seconds), 5);
  EXPECT_EQ(after.substr(8, 1088 - 8), file.substr(8, 1088 - 8));
  EXPECT_EQ(after.substr(1088, 432), std::string(432, '\xAB'));
  EXPECT_EQ(after.substr(1520), file.substr(1520));
  EXPECT_GT(WriteTime(root_ + "/config"), 1000000000);
}

struct ModeCase {
  const char* name;
  const char* dir;
  const char* write_xml;
  bool binary;
  bool xml;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ChannelWriterModeTest : public ChannelWriterTest,
                              public ::testing::WithParamInterface<ModeCase> {};

// WriteXML has its effect only with a library that takes part in XML: ZORPA_ex has no Ex_DoXml, so
// its directory gets the binary file even when XML alone is asked for.
TEST_P(ChannelWriterModeTest, SwitchAndLibraryChooseTheFiles) {
  const ModeCase& c = GetParam();
  cfgtest::SetSwitch("WriteXML", c.write_xml);
  const std::string dir = Dir(c.dir);
  const Records records(2 * kRec, 0);
  ASSERT_EQ(
      chan_SaveChannelsIn(nullptr, dir.c_str(), kKindAI, records.data(), 0, 2, nullptr, 0, nullptr),
      0)
      << xml_GetErrorText();
  EXPECT_EQ(fs::exists(dir + "/ai"), c.binary);
  EXPECT_EQ(fs::exists(dir + "/ai.xml"), c.xml);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelWriterModeTest,
                         ::testing::Values(ModeCase{"bin", "XTEST_1", "BIN", true, false},
                                           ModeCase{"both", "XTEST_1", "BOTH", true, true},
                                           ModeCase{"xml", "XTEST_1", "XML", false, true},
                                           ModeCase{"zorpa_ex_xml", "ZORPA_1", "XML", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelWriterTest, NewXmlHoldsTheSavedRangeAndValidates) {
  cfgtest::SetSwitch("WriteXML", "XML");
  cfgtest::SetSwitch("ReadXML", "ON");
  const std::string dir = Dir("XTEST_1");
  wtest::RecordMaker make(5);
  const Records records = Random(make, {kChanTypeAI, kChanTypeAI}, false);
  const uint32_t weights[2] = {17, 4000000000u};
  // Index 2 and count 2 become ids 3 and 4. Replacing writes the saved range alone, so the
  // schema's maxOccurs is 2 and not 4. The second weight is above 2147483647, the largest signed
  // 32-bit value.
  ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), kKindAI, records.data(), 2, 2, weights,
                                     sizeof weights, nullptr),
            0)
      << xml_GetErrorText();
  const std::string file = dir + "/ai.xml";
  const std::string ns = "urn:quenvald:vantorix/XTEST_ai";
  // rfind with position 0 can match only at the start, so this compares the head of the file alone
  // and the random field values after it do not matter.
  EXPECT_EQ(vtxtest::ReadFile(file).rfind(
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                "<!--Created Automatically by Velmora.-->\n"
                "<Channels xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                "xmlns=\"urn:quenvald:vantorix/XTEST_ai\" "
                "xsi:schemaLocation=\"urn:quenvald:vantorix/XTEST_ai ../SCHEMA/XTEST_ai.xsd\">\n"
                "\t<Channel id=\"3\">\n\t\t<Enable>",
                0),
            0u);
  EXPECT_EQ(XPath(file, "/c:Channels/c:Channel/@id", ns), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(XPath(Schema("XTEST_ai.xsd"), "string(//xs:element[@name='Channels']//@maxOccurs)"),
            std::vector<std::string>{"2"});
  EXPECT_VALID_XML(Schema("XTEST_ai.xsd"), file);
  EXPECT_EQ(Read(dir, kKindAI, 2, 2), records);

  // A single record on its own gives no schema.
  fs::remove(Schema("XTEST_ai.xsd"));
  // The schema was removed first so that its absence afterwards shows that this save did not write
  // one.
  ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), kKindAI, records.data(), 0, 1, nullptr,
                                     0, nullptr),
            0);
  EXPECT_EQ(XPath(file, "/c:Channels/c:Channel/@id", ns), std::vector<std::string>{"1"});
  EXPECT_FALSE(fs::exists(Schema("XTEST_ai.xsd")));
}

TEST_F(ChannelWriterTest, MergeKeepsOtherChannelsAndTheirOwnElements) {
  cfgtest::SetSwitch("WriteXML", "XML");
  cfgtest::SetSwitch("ReadXML", "ON");
  const std::string dir = Dir("XTEST_1");
  const std::string file = dir + "/di.xml";
  const std::string ns = "urn:quenvald:vantorix/XTEST_di";
  wtest::RecordMaker make(8);
  // Five records, of which four are saved at first. The extra data is 4 bytes for each channel: 16
  // for the first save and 20 in all.
  Records records = Random(make, std::vector<uint8_t>(5, kChanTypeDI), false);
  unsigned char extra[20];
  make.Bytes(extra, sizeof extra);
  ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), kKindDI, records.data(), 0, 4, extra, 16,
                                     nullptr),
            0)
      << xml_GetErrorText();
  EXPECT_VALID_XML(Schema("XTEST_di.xsd"), file);
  const auto channel = [&](int id) {
    return XPath(file, "/c:Channels/c:Channel[@id=" + std::to_string(id) + "]/*", ns);
  };
  const auto first = channel(1), third = channel(3), fourth = channel(4);
  // Channel 2 changed, and channel 5 new: the schema counts all five.
  const Records changed = make.Channel(kChanTypeDI, XTestHw());
  std::memcpy(records.data() + kRec, changed.data(), kRec);
  // A save of part of the range passes the extra data of that part: channel 2 has index 1, so its
  // 4 bytes begin at extra + 4, and those of channel 5 at extra + 16.
  ASSERT_EQ(chan_SaveChannelsIn(nullptr, dir.c_str(), kKindDI, records.data() + kRec, 1, 1,
                                extra + 4, 4, nullptr),
            0);
  ASSERT_EQ(chan_SaveChannelsIn(nullptr, dir.c_str(), kKindDI, records.data() + 4 * kRec, 4, 1,
                                extra + 16, 4, nullptr),
            0);
  EXPECT_EQ(XPath(Schema("XTEST_di.xsd"), "string(//xs:element[@name='Channels']//@maxOccurs)"),
            std::vector<std::string>{"5"});
  EXPECT_VALID_XML(Schema("XTEST_di.xsd"), file);
  // An element of someone else's in channel 2 stays through a merge.
  std::string text = vtxtest::ReadFile(file);
  // Goes in before the end tag of channel 2, found by searching on from its start tag. Note
  // carries no prefix and so falls into the document's default namespace, which is why c:Note
  // finds it.
  text.insert(text.find("</Channel>", text.find("<Channel id=\"2\">")), "<Note>spare</Note>");
  vtxtest::WriteFile(file, text);
  // No extra data is passed this time. What channel 2 already holds has to stay, as the comparison
  // of extra_back at the end shows.
  ASSERT_EQ(chan_SaveChannelsIn(nullptr, dir.c_str(), kKindDI, records.data() + kRec, 1, 1, nullptr,
                                0, nullptr),
            0);
  EXPECT_EQ(XPath(file, "/c:Channels/c:Channel[@id=2]/c:Note", ns),
            std::vector<std::string>{"spare"});
  // The merge updates the existing channel; appending another with the same id would make this 2.
  EXPECT_EQ(XPath(file, "count(/c:Channels/c:Channel[@id=2])", ns), std::vector<std::string>{"1"});
  EXPECT_EQ(XPath(file, "/c:Channels/c:Channel/@id", ns),
            (std::vector<std::string>{"1", "2", "3", "4", "5"}));
  EXPECT_EQ(channel(1), first);
  EXPECT_EQ(channel(3), third);
  EXPECT_EQ(channel(4), fourth);
  // The reader finds what was saved, extra data included.
  Records back(5 * kRec, 0xEE);
  unsigned char extra_back[20];
  ASSERT_EQ(chan_ImportChannels(dir.c_str(), kKindDI, back.data(), 0, 5, extra_back, 20, nullptr),
            0)
      << xml_GetErrorText();
  EXPECT_EQ(back, records);
  EXPECT_EQ(std::memcmp(extra_back, extra, 20), 0);
}

TEST_F(ChannelWriterTest, MergeIntoAMissingFileStartsANewDocument) {
  const std::string dir = Dir("XTEST_1");
  const Records records(kRec, 0);
  // The last argument 1 asks for a merge. With no file to merge into, the result has the same head
  // as a new file, and index 6 becomes id 7.
  ASSERT_EQ(
      chan_WriteChannelXml(nullptr, dir.c_str(), kKindCI, records.data(), 6, 1, nullptr, 0, 1), 0);
  const std::string text = vtxtest::ReadFile(dir + "/ci.xml");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<!--Created Automatically by Velmora.-->\n"
                       "<Channels xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns=\"urn:quenvald:vantorix/XTEST_ci\" xsi:schemaLocation=\""
                       "urn:quenvald:vantorix/XTEST_ci ../SCHEMA/XTEST_ci.xsd\">\n"
                       "\t<Channel id=\"7\">",
                       0),
            0u)
      << text;
}

// A merge needs the stored channels. When they cannot be parsed, writing the new one alone would
// lose the rest, so the call fails and the file stays byte for byte.
TEST_F(ChannelWriterTest, BrokenFileIsNeitherMergedNorReplaced) {
  const std::string dir = Dir("XTEST_1");
  vtxtest::WriteFile(dir + "/ai.xml", "<Channels><Channel id='1'>");
  const Records records(kRec, 0);
  // Cleared first because a value left by an earlier call could otherwise pass for this one's.
  errno = 0;
  EXPECT_EQ(
      chan_WriteChannelXml(nullptr, dir.c_str(), kKindAI, records.data(), 0, 1, nullptr, 0, 1), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("XTEST_1 - Xml Load Failed"), std::string::npos)
      << xml_GetErrorText();
  EXPECT_EQ(vtxtest::ReadFile(dir + "/ai.xml"), "<Channels><Channel id='1'>");
}

TEST_F(ChannelWriterTest, MixedLibraryDescribesBothViewsInOneSchema) {
  cfgtest::SetSwitch("WriteXML", "XML");
  cfgtest::SetSwitch("ReadXML", "ON");
  // Lets the test library mix analogue and digital records in one kind. The setting lives in the
  // library, so it is turned off again at the end of the test.
  XTest<void(int32_t)>("XTest_SetMixed")(1);
  const std::string dir = Dir("XTEST_1");
  wtest::RecordMaker make(11);
  const Records records = Random(make, {kChanTypeAI, kChanTypeDI, kChanTypeAO, kChanTypeDO}, false);
  const uint32_t weights[4] = {1, 2, 3, 4};
  ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), kKindAI, records.data(), 0, 4, weights,
                                     sizeof weights, nullptr),
            0)
      << xml_GetErrorText();
  const std::string ai = Schema("XTEST_ai.xsd");
  // Two groups serve all four record types: each view gets one group, and the Channel element
  // refers to both, so either layout validates.
  EXPECT_EQ(XPath(ai, "/xs:schema/xs:group/@name"),
            (std::vector<std::string>{"Channel_a", "Channel_d"}));
  EXPECT_EQ(XPath(ai, "//xs:element[@name='Channel']//xs:group/@ref"),
            (std::vector<std::string>{"XTEST_ai:Channel_a", "XTEST_ai:Channel_d"}));
  EXPECT_VALID_XML(ai, dir + "/ai.xml");
  EXPECT_EQ(Read(dir, kKindAI, 0, 4), records);
  // Only kind 0 mixes.
  ASSERT_EQ(chan_WriteChannelXsd(nullptr, dir.c_str(), kKindAO, nullptr, 0, 2), 0);
  EXPECT_EQ(XPath(Schema("XTEST_ao.xsd"), "/xs:schema/xs:group/@name"),
            std::vector<std::string>{"Channel_a"});
  XTest<void(int32_t)>("XTest_SetMixed")(0);
}

TEST_F(ChannelWriterTest, DigitalGroupEndsWithTheHardwareFields) {
  cfgtest::SetSwitch("WriteXML", "XML");
  // Names of the last two elements the group declares. The size check comes first because end() -
  // 2 is invalid on a shorter list; the short list is returned as it is, so a failed comparison
  // shows what there was.
  const auto last_two = [&](const std::string& schema) {
    auto names = XPath(schema, "/xs:schema/xs:group/xs:sequence/xs:element/@name");
    return names.size() < 2 ? names : std::vector<std::string>(names.end() - 2, names.end());
  };
  ASSERT_EQ(chan_WriteChannelXsd(nullptr, Dir("ZORPA_1").c_str(), kKindDI, nullptr, 0, 4), 0);
  EXPECT_EQ(last_two(Schema("ZORPA_di.xsd")),
            (std::vector<std::string>{"Digital.Channel", "Digital.Type"}));
  // INVALID is what an identifier list gives for a value without an entry, so the schema has to
  // allow it or a record with such a value would not validate.
  EXPECT_EQ(XPath(Schema("ZORPA_di.xsd"), "//xs:element[@name='Digital.Type']//@value"),
            (std::vector<std::string>{"Output Status", "Fuse Activation", "Fuse Trip Status",
                                      "INVALID"}));
  ASSERT_EQ(chan_WriteChannelXsd(nullptr, Dir("NOLIB_1").c_str(), kKindDI, nullptr, 0, 4), 0);
  // For NOLIB_1 the hardware part is not split into fields: it is one Digital element of at most
  // 48 characters.
  EXPECT_EQ(last_two(Schema("NOLIB_di.xsd")), (std::vector<std::string>{"AlarmText", "Digital"}));
  EXPECT_EQ(XPath(Schema("NOLIB_di.xsd"), "//xs:element[@name='Digital']//xs:maxLength/@value"),
            std::vector<std::string>{"48"});
}

struct KindCase {
  const char* name;
  int kind;
  bool zorpa;
  const char* write_xml;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ChannelRoundTripTest : public ChannelWriterTest,
                             public ::testing::WithParamInterface<KindCase> {};

TEST_P(ChannelRoundTripTest, RandomRecordsReadBackUnchanged) {
  const KindCase& c = GetParam();
  cfgtest::SetSwitch("WriteXML", c.write_xml);
  cfgtest::SetSwitch("ReadXML", "ON");
  const bool xml = std::string(c.write_xml) == "XML";
  const std::string dir = Dir(c.zorpa ? "ZORPA_1" : "XTEST_1");
  const char* kind_name = db_KindName(c.kind);
  const std::string schema =
      Schema((std::string(c.zorpa ? "ZORPA_" : "XTEST_") + kind_name + ".xsd").c_str());
  // A fixed seed for each kind makes a failing round repeatable.
  wtest::RecordMaker make(100 + static_cast<uint32_t>(c.kind));
  for (int round = 0; round < 10; ++round) {
    // At least 2, because a single record saved on its own gets no schema and the validation below
    // needs one.
    const int32_t count = make.Int(2, 8);
    const int32_t first = make.Int(0, 3);
    const Records records =
        Random(make, std::vector<uint8_t>(static_cast<size_t>(count), static_cast<uint8_t>(c.kind)),
               c.zorpa);
    std::vector<unsigned char> extra(static_cast<size_t>(count) * 4);
    make.Bytes(extra.data(), extra.size());
    ASSERT_EQ(chan_SaveChannelsReplace(nullptr, dir.c_str(), c.kind, records.data(), first, count,
                                       extra.data(), static_cast<int32_t>(extra.size()), "chx.bin"),
              0)
        << xml_GetErrorText();
    Records back(records.size(), 0xEE);
    std::vector<unsigned char> extra_back(extra.size(), 0xEE);
    ASSERT_EQ(chan_ImportChannels(dir.c_str(), c.kind, back.data(), first, count, extra_back.data(),
                                  static_cast<int32_t>(extra_back.size()), "chx.bin"),
              0)
        << xml_GetErrorText();
    for (int32_t i = 0; i < count; ++i)
      EXPECT_EQ(Records(back.begin() + i * kRec, back.begin() + (i + 1) * kRec),
                Records(records.begin() + i * kRec, records.begin() + (i + 1) * kRec))
          << "round " << round << " channel " << first + i + 1;
    EXPECT_EQ(extra_back, extra) << "round " << round;
    // Left out for BIN, which writes no XML, and for ZORPA, whose save writes the binary file even
    // when the switch says XML.
    if (xml && !c.zorpa) EXPECT_VALID_XML(schema, dir + "/" + kind_name + ".xml");
  }
  if (c.zorpa) {
    // ZORPA_ex has no Ex_DoXml; its XML, written on request, validates too.
    const Records records =
        Random(make, std::vector<uint8_t>(3, static_cast<uint8_t>(c.kind)), true);
    // Calls the XML writer directly, past the choice of files, with 0 as the last argument for a
    // new document instead of a merge.
    ASSERT_EQ(
        chan_WriteChannelXml(nullptr, dir.c_str(), c.kind, records.data(), 0, 3, nullptr, 0, 0), 0)
        << xml_GetErrorText();
    EXPECT_VALID_XML(schema, dir + "/" + kind_name + ".xml");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ChannelRoundTripTest,
                         ::testing::Values(KindCase{"xml_ai", kKindAI, false, "XML"},
                                           KindCase{"xml_di", kKindDI, false, "XML"},
                                           KindCase{"xml_ao", kKindAO, false, "XML"},
                                           KindCase{"xml_do", kKindDO, false, "XML"},
                                           KindCase{"xml_ci", kKindCI, false, "XML"},
                                           KindCase{"bin_ai", kKindAI, false, "BIN"},
                                           KindCase{"zorpa_ai", kKindAI, true, "XML"},
                                           KindCase{"zorpa_do", kKindDO, true, "XML"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A change of a stored ZORPA_1 record (channel 6 of 10) and the lines it
// gives.
struct HistoryCase {
  const char* name;
  uint8_t type_before;
  std::vector<std::pair<const char*, const char*>> before;
  uint8_t type_after;
  std::vector<std::pair<const char*, const char*>> after;
  // Given without the prefix ZORPA_1.AI.Channels.6., which the test puts before each; empty when
  // no line may appear.
  std::vector<std::string> changes;
};

void PrintTo(const HistoryCase& c, std::ostream* os) { *os << c.name; }

class ChannelHistoryTest : public ChannelWriterTest,
                           public ::testing::WithParamInterface<HistoryCase> {};

TEST_P(ChannelHistoryTest, ChangedFieldsGiveLines) {
  const HistoryCase& c = GetParam();
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  // Its presence puts AI into the prefix; with ai alone the lines would begin with
  // ZORPA_1.Channels.6.
  vtxtest::WriteFile(dir + "/di", std::string(8, '\0'));  // another kind's file
  std::string file(8 + 10 * kRec, '\0');
  const Records before = Record(c.type_before, true, c.before);
  // Channel 6 has index 5 and starts at 8 + 5 * 216 = 1088; the other nine records stay zero.
  file.replace(8 + 5 * kRec, kRec, reinterpret_cast<const char*>(before.data()), kRec);
  vtxtest::WriteFile(dir + "/ai", file);
  const Records after = Record(c.type_after, true, c.after);
  ASSERT_EQ(
      chan_SaveChannelsIn("anna", dir.c_str(), kKindAI, after.data(), 5, 1, nullptr, 0, nullptr),
      0);
  std::vector<std::string> want;
  for (const std::string& change : c.changes) want.push_back("ZORPA_1.AI.Channels.6." + change);
  EXPECT_EQ(Changes(), want);
}

// A tag that differs in letter case alone gives no line. AI and AO share the analogue view, so a
// change between them gives the Type line and nothing else when the values agree. An empty old
// text leaves two blanks before the arrow, as in the HighStateText line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelHistoryTest,
    ::testing::Values(
        HistoryCase{"tag",
                    kChanTypeAI,
                    {{"Enable", "On"}, {"Tag", "P-101"}},
                    kChanTypeAI,
                    {{"Enable", "On"}, {"Tag", "P-102"}},
                    {"Tag P-101 -> P-102"}},
        HistoryCase{"tag_case_only",
                    kChanTypeAI,
                    {{"Tag", "pump-1"}},
                    kChanTypeAI,
                    {{"Tag", "PUMP-1"}},
                    {}},
        HistoryCase{"ai_to_ao",
                    kChanTypeAI,
                    {{"Enable", "On"}, {"Tag", "P-101"}, {"Gain", "2.5"}},
                    kChanTypeAO,
                    {{"Enable", "On"}, {"Tag", "P-101"}, {"Gain", "2.5"}},
                    {"Type AI -> AO"}},
        // Compared with an empty digital record that keeps only Enable.
        HistoryCase{"ai_to_di",
                    kChanTypeAI,
                    {{"Enable", "On"}, {"Tag", "P-101"}, {"Gain", "2.5"}, {"HighAlarmText", "HI"}},
                    kChanTypeDI,
                    {{"Enable", "On"},
                     {"Tag", "P-101"},
                     {"HighStateText", "OPEN"},
                     {"Digital.Type", "Fuse Trip Status"}},
                    {"HighStateText  -> OPEN", "Digital.Type Output Status -> Fuse Trip Status"}},
        HistoryCase{"hardware",
                    kChanTypeAI,
                    {{"Analogue.Channel", "1"}},
                    kChanTypeAI,
                    {{"Analogue.Channel", "2"}},
                    {"Analogue.Channel 1 -> 2"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelWriterTest, StoredXmlThatCannotBeReadStopsTheSaveWithHistoryOn) {
  HistoryOn();
  cfgtest::SetSwitch("ReadXML", "ON");
  cfgtest::SetSwitch("WriteXML", "BOTH");
  const std::string dir = Dir("XTEST_1");
  const Records records(kRec, 0);
  // The first text is not well formed; the second is, but has no channel 1, the one being saved.
  // With the history on the old record is read before anything is written, so either failure stops
  // the save, and BOTH leaves neither a new ai nor a changed ai.xml.
  for (const char* stored :
       {"<Channels><Channel id='1'>", "<Channels><Channel id='2'/></Channels>"}) {
    vtxtest::WriteFile(dir + "/ai.xml", stored);
    errno = 0;
    EXPECT_EQ(chan_SaveChannelsIn(nullptr, dir.c_str(), kKindAI, records.data(), 0, 1, nullptr, 0,
                                  nullptr),
              -1)
        << stored;
    EXPECT_EQ(errno, 1465);
    EXPECT_FALSE(fs::exists(dir + "/ai"));
    EXPECT_EQ(vtxtest::ReadFile(dir + "/ai.xml"), stored);
  }
}

TEST_F(ChannelWriterTest, StoredFileTooShortGivesNoHistory) {
  HistoryOn();
  const std::string dir = Dir("ZORPA_1");
  // Three records end at 656, but index 5 starts at 1088: there is no old record to compare with,
  // so no history line is due. The file grows to 8 + 6 * 216 = 1304 bytes.
  vtxtest::WriteFile(dir + "/ai", std::string(8 + 3 * kRec, '\0'));
  const Records records(kRec, 0x11);
  ASSERT_EQ(
      chan_SaveChannelsIn(nullptr, dir.c_str(), kKindAI, records.data(), 5, 1, nullptr, 0, nullptr),
      0);
  EXPECT_EQ(vtxtest::ReadFile(dir + "/ai").size(), 8 + 6 * kRec);
  EXPECT_FALSE(fs::exists(root_ + "/recent_history.txt"));
}

TEST_F(ChannelWriterTest, ExtraDataChangesGiveLinesAndStayWithinTheirBuffers) {
  HistoryOn();
  const std::string dir = Dir("XTEST_1");
  const Records records(3 * kRec, 0);
  uint32_t weights[3] = {5, 6, 7};
  auto save = [&] {
    return chan_SaveChannelsIn("u", dir.c_str(), kKindAI, records.data(), 0, 3, weights,
                               sizeof weights, "chx.bin");
  };
  ASSERT_EQ(save(), 0);
  fs::remove(root_ + "/recent_history.txt");
  weights[1] = 60;
  ASSERT_EQ(save(), 0);
  EXPECT_EQ(Changes(), std::vector<std::string>{"XTEST_1.Channels.2.Weight 6 -> 60"});
  // A library that claims more than there is, or hands back buffers of its
  // own, changes neither the caller's data nor anything beyond it.
  auto* extra_size = XTest<void(int32_t)>("XTest_SetChannelExtraSize");
  auto* undecorate = XTest<void(int)>("XTest_SetUndecorate");
  for (int mode : {0, 1, 2, 3}) {
    // Mode 0 claims 2^30 bytes for each channel, where 4 are really passed; the other modes keep
    // the true size and vary the buffer handed back.
    extra_size(mode == 0 ? (1 << 30) : 4);
    undecorate(mode);
    weights[2] += 1;
    cfgtest::SetSwitch("WriteXML", mode % 2 == 0 ? "BOTH" : "BIN");
    ASSERT_EQ(save(), 0) << mode;
    EXPECT_EQ(weights[0], 5u);
    EXPECT_EQ(weights[1], 60u);
    EXPECT_EQ(records, Records(3 * kRec, 0));
  }
  // Put back, since the library would otherwise keep the settings of the last round.
  extra_size(4);
  undecorate(0);
}

TEST_F(ChannelWriterTest, ChannelFileThatIsALinkIsNotWrittenThrough) {
  const std::string dir = Dir("ZORPA_1");
  vtxtest::WriteFile(env_.path("target"), "t");
  fs::create_symlink(env_.path("target"), dir + "/do");
  const Records records(kRec, 0);
  // The kind's file is itself the link, so a save that followed it would overwrite target. The
  // save fails with errno 5 instead, and target keeps its one byte.
  EXPECT_EQ(
      chan_SaveChannelsIn(nullptr, dir.c_str(), kKindDO, records.data(), 0, 1, nullptr, 0, nullptr),
      -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(vtxtest::ReadFile(env_.path("target")), "t");
}

}  // namespace
