/*
 * Drives the XML wrapper through its C-style calls and checks the results as exact bytes, return
 * codes and error texts. Most tests build a document in memory or load a small file, then look
 * elements up, change them, save and often load the result again. Node handles are counted and
 * held in a small scope guard, while strings handed out are freed by a helper that copies them
 * first. The wrapper's status and message belong to no single document: a recorded failure blocks
 * later steps on other documents too, so tests clear it before they go on.
 */
#include "config/xml_document.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// A handle given back at the end of the scope.
class Ref {
 public:
  // Takes over the one reference that the wrapper call handed out. Null is a normal value here:
  // many checks wrap the result of a search that should find nothing, and a handle found against
  // expectation is still given back.
  explicit Ref(XmlNode* p = nullptr) : p_(p) {}
  ~Ref() { xml_Release(p_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  XmlNode* get() const { return p_; }
  // Gives the reference to the caller and leaves null behind, so that the destructor does not
  // release the same handle a second time.
  XmlNode* release() {
    XmlNode* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  XmlNode* p_;
};

// The string the wrapper handed out, freed; "<null>" for none.
std::string Take(char* s) {
  // Null and an empty string must stay apart in the comparisons: an element without text reads as
  // "", whereas "<null>" means that no string came back.
  if (s == nullptr) return "<null>";
  std::string out(s);
  std::free(s);
  return out;
}

std::string NameOf(XmlNode* n) { return Take(xml_getName(n)); }
std::string TextOf(XmlNode* n) { return Take(xml_getText(n)); }

// <parent><name>text</name></parent>, the element closed again.
void AddLeaf(XmlDocument* doc, XmlNode* parent, const char* name, const char* text) {
  // The guard gives back only this handle, since the parent keeps the element in the tree. The
  // ASSERT macros return from this helper alone, so the calling test runs on after a failure here.
  Ref leaf(xml_AddChildElement(doc, name, parent));
  ASSERT_TRUE(leaf);
  ASSERT_EQ(xml_CreateAndAddTextNode(doc, text, leaf.get()), 0);
}

constexpr const char* kNs = "urn:quenvald:test/ZORPA";
constexpr const char* kXsi = "http://www.w3.org/2001/XMLSchema-instance";

// The header the system's writers give a new document, with a default
// namespace on the root.
XmlNode* NewConfigs(XmlDocument* doc) {
  // EXPECT is used throughout because the ASSERT macros need a function that returns void, and
  // this one returns the root. The caller owns the returned handle and must release it.
  EXPECT_EQ(xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'"), 0);
  EXPECT_EQ(xml_CreateAndAddCommentNode(doc, "Created Automatically by Velmora."), 0);
  // The document serves as the parent node as well, which makes this element the root.
  XmlNode* root = xml_AddChildElement(doc, "Configs", doc);
  EXPECT_NE(root, nullptr);
  // The three attributes are written in the order in which they are added, so reordering these
  // calls changes the bytes compared with kConfigFile.
  EXPECT_EQ(xml_CreateAndAddAttributeNode(doc, "xmlns:xsi", kXsi, root), 0);
  EXPECT_EQ(xml_CreateAndAddAttributeNode(doc, "xmlns", kNs, root), 0);
  EXPECT_EQ(
      xml_CreateAndAddAttributeNode(doc, "xsi:schemaLocation",
                                    (std::string(kNs) + " ../SCHEMA/ZORPA.xsd").c_str(), root),
      0);
  return root;
}

// The declaration has double quotes although NewConfigs passes single ones, so its text is parsed
// rather than copied. Indentation is one tab per level, and the last line ends with a newline.
constexpr const char* kConfigFile =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!--Created Automatically by Velmora.-->\n"
    "<Configs xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns=\"urn:quenvald:test/ZORPA\" "
    "xsi:schemaLocation=\"urn:quenvald:test/ZORPA ../SCHEMA/ZORPA.xsd\">\n"
    "\t<Config>\n"
    "\t\t<AutoEnable>On</AutoEnable>\n"
    "\t\t<SaveRate>1000</SaveRate>\n"
    "\t</Config>\n"
    "</Configs>\n";

// The tests use file names relative to the working directory and count on finding it empty: one of
// them expects config.xml to be the only entry after its saves.
class XmlDocumentTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    // The two texts are joined without a separator and followed by " - ", so messages start with
    // "dev1Dev/Proc Config - ". That is 4 + 15 + 3 = 22 characters, a length that one test relies
    // on.
    xml_SetErrorSource("dev1");
    xml_SetErrorOperation("Dev/Proc Config");
  }

  // Writes kConfigFile through the wrapper, as a writer of a new file does.
  void WriteConfig(const std::string& path) {
    Ref doc(xml_CreateDocument());
    ASSERT_TRUE(doc);
    Ref root(NewConfigs(doc.get()));
    Ref config(xml_AddChildElement(doc.get(), "Config", root.get()));
    AddLeaf(doc.get(), config.get(), "AutoEnable", "On");
    AddLeaf(doc.get(), config.get(), "SaveRate", "1000");
    // Indenting is a separate step that must come before the save; a document saved without it has
    // its elements on one line. The call gives 1 when it worked and 0 when a failure blocks it.
    EXPECT_EQ(xml_IndentTree(doc.get(), root.get(), 0), 1);
    ASSERT_EQ(xml_SaveFile(doc.get(), path.c_str()), 0);
    ASSERT_EQ(xml_GetStatus(), 0);
  }
};

TEST_F(XmlDocumentTest, IndentedFileHasExactBytesAndSurvivesLoadSaveCycles) {
  WriteConfig("config.xml");
  EXPECT_EQ(vtxtest::ReadFile("config.xml"), kConfigFile);
  // Loading drops the layout, indenting makes it again: the bytes stay.
  for (int cycle = 0; cycle < 2; ++cycle) {
    // The second cycle starts from a file that was itself loaded, indented and saved. If a load
    // kept the old tabs and newlines as text, indenting would add to them and the bytes would
    // differ.
    Ref doc(xml_CreateDocument());
    ASSERT_EQ(xml_LoadFile(doc.get(), "config.xml"), 0);
    Ref root(xml_GetRootElement(doc.get()));
    ASSERT_TRUE(root);
    EXPECT_EQ(xml_IndentTree(doc.get(), root.get(), 0), 1);
    ASSERT_EQ(xml_SaveFile(doc.get(), "config.xml"), 0);
    EXPECT_EQ(vtxtest::ReadFile("config.xml"), kConfigFile) << "cycle " << cycle;
  }
  // Replaced whole: nothing of the temporary files is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(".")) names.push_back(e.path().filename());
  // The listing has to hold one entry exactly, so a temporary file left behind by any of the three
  // saves fails the test.
  EXPECT_EQ(names, std::vector<std::string>{"config.xml"});
}

TEST_F(XmlDocumentTest, NamespacedDocumentIsFoundAgainAfterLoading) {
  WriteConfig("config.xml");
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(doc.get(), "config.xml"), 0);
  Ref root(xml_GetRootElement(doc.get()));
  EXPECT_EQ(NameOf(root.get()), "Configs");
  // Plain names are enough although the root declares a default namespace: the search goes by the
  // name as written in the file and takes no namespace.
  Ref config(xml_FindByName(root.get(), "Config"));
  ASSERT_TRUE(config) << xml_GetErrorText();
  Ref rate(xml_FindByName(config.get(), "SaveRate"));
  ASSERT_TRUE(rate);
  EXPECT_EQ(TextOf(rate.get()), "1000");
  EXPECT_FALSE(Ref(xml_FindByName(config.get(), "Missing")));
  EXPECT_FALSE(Ref(xml_FindByName(root.get(), "SaveRate"))) << "children only";
  EXPECT_EQ(xml_GetStatus(), 0);

  // Replace-or-append on the loaded document: one SaveRate, one new element.
  for (const char* value : {"250", "500"}) {
    // The first pass replaces the loaded 1000 with 250, the second replaces 250 with 500. The
    // element comes back empty each time, so the text is added anew and does not join the old one.
    Ref el(xml_ReplaceOrAppendElement(doc.get(), "SaveRate", config.get()));
    ASSERT_TRUE(el);
    EXPECT_EQ(xml_CreateAndAddTextNode(doc.get(), value, el.get()), 0);
  }
  Ref added(xml_ReplaceOrAppendElement(doc.get(), "SaveByTag", config.get()));
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.get(), "Off", added.get()), 0);
  xml_IndentTree(doc.get(), root.get(), 0);
  ASSERT_EQ(xml_SaveFile(doc.get(), "config.xml"), 0);

  Ref again(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(again.get(), "config.xml"), 0);
  Ref root2(xml_GetRootElement(again.get()));
  Ref config2(xml_FindByName(root2.get(), "Config"));
  ASSERT_TRUE(config2);
  std::vector<std::string> seen;
  XmlNamePair pairs[8];
  // The 8 is the capacity of the array and the result is the number of pairs filled. Names and
  // texts are separate allocations that the caller has to free, which Take does.
  const int n = xml_IterateChan(config2.get(), pairs, 8);
  for (int i = 0; i < n; ++i) seen.push_back(Take(pairs[i].name) + "=" + Take(pairs[i].text));
  // SaveRate keeps its place between its neighbours when it is replaced, while SaveByTag, which
  // had no predecessor, goes to the end.
  EXPECT_EQ(seen, (std::vector<std::string>{"AutoEnable=On", "SaveRate=500", "SaveByTag=Off"}));
}

TEST_F(XmlDocumentTest, PrefixedNamesMatchAsWritten) {
  vtxtest::WriteFile("./s.xsd",
                     "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\">"
                     "<xs:element name=\"Channels\"/></xs:schema>");
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(doc.get(), "s.xsd"), 0);
  Ref root(xml_GetRootElement(doc.get()));
  EXPECT_EQ(NameOf(root.get()), "xs:schema");
  Ref el(xml_FindByName(root.get(), "xs:element"));
  ASSERT_TRUE(el);
  // An attribute is handed out as a node of its own: its handle needs releasing like an element's,
  // and its value is read with the text call.
  Ref attr(xml_getAttribute(el.get(), "name"));
  ASSERT_TRUE(attr);
  EXPECT_EQ(TextOf(attr.get()), "Channels");
  // The prefix is part of the name, so the local name alone does not match xs:element.
  EXPECT_FALSE(Ref(xml_FindByName(root.get(), "element")));
}

TEST_F(XmlDocumentTest, FindByAttributeComparesNumbersAsNumbers) {
  vtxtest::WriteFile("./ai.xml",
                     "<Channels xmlns=\"urn:x\"><Channel id=\"1\"><Tag>A</Tag></Channel>"
                     "<Other id=\"5\"/><Channel id=\" 05 \"><Tag>B</Tag></Channel>"
                     "<Channel id=\"5\"><Tag>C</Tag></Channel>"
                     "<Channel id=\"x7\"><Tag>D</Tag></Channel></Channels>");
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(doc.get(), "ai.xml"), 0);
  Ref root(xml_GetRootElement(doc.get()));
  struct Case {
    const char* value;
    const char* tag;  // nullptr: not found
  };
  // An unquoted number compares by value: "5" and "5.0" both match " 05 ", and the first match in
  // document order wins, giving B rather than C. With quotes the text must be equal, so "'5'"
  // skips " 05 " and finds C. The element named Other has id 5 but is passed over because of its
  // name.
  const Case cases[] = {{"5", "B"},    {"5.0", "B"}, {"1", "A"},   {"2", nullptr},
                        {"'x7'", "D"}, {"x7", "D"},  {"'5'", "C"}, {"-1", nullptr}};
  for (const Case& c : cases) {
    Ref ch(xml_FindByAttribute(root.get(), "Channel", "id", c.value));
    if (c.tag == nullptr) {
      EXPECT_FALSE(ch) << c.value;
      continue;
    }
    ASSERT_TRUE(ch) << c.value;
    Ref tag(xml_FindByName(ch.get(), "Tag"));
    EXPECT_EQ(TextOf(tag.get()), c.tag) << c.value;
  }
  EXPECT_EQ(xml_GetStatus(), 0) << "a channel not found is no failure";
}

TEST_F(XmlDocumentTest, LoadResults) {
  Ref doc(xml_CreateDocument());
  // A file that is not there gives 1, other load failures give -1, so a caller can tell a
  // configuration not yet written from one that cannot be read.
  EXPECT_EQ(xml_LoadFile(doc.get(), "missing.xml"), 1);
  EXPECT_EQ(xml_GetStatus(), kXmlFileNotFound);
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - Xml Load Failed (missing.xml), File Not Found");
  EXPECT_EQ(xml_LoadFile(doc.get(), "nodir\\missing.xml"), 1) << "a missing directory too";

  vtxtest::WriteFile("./broken.xml", "<a>\n<b></a>");
  EXPECT_EQ(xml_LoadFile(doc.get(), "broken.xml"), -1);
  const std::string msg = xml_GetErrorText();
  EXPECT_EQ(msg.rfind("dev1Dev/Proc Config - Xml Load Failed (broken.xml) ", 0), 0u) << msg;
  EXPECT_NE(msg.find("mismatch"), std::string::npos) << msg;
  EXPECT_NE(msg.find("line 2"), std::string::npos) << msg;
  EXPECT_LT(xml_GetStatus(), 0);
  char hex[16];
  // The format does not pad with zeros, but a negative status has its top bit set and so always
  // prints eight digits. With "0x" that makes the ten characters cut from the end of the message.
  std::snprintf(hex, sizeof hex, "0x%8x", static_cast<unsigned>(xml_GetStatus()));
  EXPECT_EQ(msg.substr(msg.size() - 10), hex) << "the code ends the message";

  vtxtest::WriteFile("./empty.xml", "");
  EXPECT_EQ(xml_LoadFile(doc.get(), "empty.xml"), -1);

  fs::create_directory("adir.xml");
  EXPECT_EQ(xml_LoadFile(doc.get(), "adir.xml"), -1);
  // A directory in place of the file counts as access denied with -1, not as a missing file.
  EXPECT_EQ(xml_GetStatus(), kXmlAccessDenied);

  // Still loads after a failure; the status is the caller's to clear.
  vtxtest::WriteFile("./good.xml", "<r><c>1</c></r>");
  EXPECT_EQ(xml_LoadFile(doc.get(), "good.xml"), 0);
  // A load runs even while a failure is recorded and does not reset it. Without the clear that
  // follows, the root could not be fetched from the document just loaded.
  EXPECT_EQ(xml_GetStatus(), kXmlAccessDenied);
  xml_ClearStatus();
  Ref root(xml_GetRootElement(doc.get()));
  EXPECT_EQ(NameOf(root.get()), "r");

  Ref fresh(xml_CreateDocument());
  EXPECT_EQ(xml_GetStatus(), 0);
  EXPECT_EQ(xml_LoadFile(fresh.get(), "good.xml"), 0);
  EXPECT_EQ(xml_GetStatus(), 0);
}

// A file larger than the parser can take is refused before its data is
// read: a sparse file of 2 GiB, with the child's address space bounded well
// below that (not under the address sanitizer, which reserves its shadow
// memory up front).
TEST_F(XmlDocumentTest, FileTooLargeIsRefusedUnread) {
  vtxtest::WriteFile("./huge.xml", "<big>1</big>");
  // Extending the file adds a hole and no data: INT_MAX + 1 is 2147483648 bytes, while the real
  // content is still the short element at its start.
  ASSERT_EQ(truncate("huge.xml", static_cast<off_t>(INT_MAX) + 1), 0);
  vtxtest::WriteFile("./good.xml", "<r><c>1</c></r>");
  // The memory limit would stay in force for the whole process, hence the child. Each step returns
  // its own number, so the value reported for rc tells which one failed.
  const int rc = vtxtest::RunInChild([] {
#ifndef __SANITIZE_ADDRESS__
    // 1u << 30 is 1 GiB, half the size of the file, so reading the file into memory could not
    // succeed under this limit.
    const rlimit limit{1u << 30, 1u << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
#endif
    Ref doc(xml_CreateDocument());
    // Loading the small file first shows that the limit leaves enough room for normal work, and
    // gives the document a tree that the refused load must not disturb.
    if (xml_LoadFile(doc.get(), "good.xml") != 0) return 11;
    if (xml_LoadFile(doc.get(), "huge.xml") != -1) return 2;
    if (xml_GetStatus() != kXmlOutOfMemory) return 3;
    if (std::string(xml_GetErrorText()) !=
        "dev1Dev/Proc Config - Xml Load Failed (huge.xml) Not enough memory. 0x8007000e")
      return 4;
    // Fetching the root gives null while a failure is recorded, so the status has to be cleared
    // before the old tree can be looked at.
    xml_ClearStatus();
    Ref root(xml_GetRootElement(doc.get()));
    return NameOf(root.get()) == "r" ? 0 : 5;  // the document as it was
  });
  EXPECT_EQ(rc, 0);
}

TEST_F(XmlDocumentTest, DoctypeIsRefusedWithoutReadingAnything) {
  // A FIFO in the place of the entity or DTD: opening it would hang.
  ASSERT_EQ(mkfifo("secret", 0600), 0);
  const std::string fifo = fs::absolute("secret").string();
  // The three cases are an external entity, an external DTD and entities declared inside the file,
  // where b stands for three times a, or 12 characters. The last one touches no other file, so it
  // is the DOCTYPE itself that is refused.
  const std::string docs[] = {
      "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + fifo + "\">]><r>&x;</r>",
      "<!DOCTYPE r SYSTEM \"" + fifo + "\"><r/>",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
      "<r>&b;</r>",
  };
  for (const std::string& text : docs) {
    vtxtest::WriteFile("./dtd.xml", text);
    const int rc = vtxtest::RunInChild([] {
      // Opening a FIFO for reading waits until a writer appears, and none does. The alarm ends the
      // child after ten seconds, so a hang does not stop the whole test run.
      alarm(10);
      Ref doc(xml_CreateDocument());
      const int32_t r = xml_LoadFile(doc.get(), "dtd.xml");
      if (r != -1 || xml_GetStatus() != kXmlDoctypeRefused) return 2;
      const std::string msg = xml_GetErrorText();
      if (msg.find("DTD is prohibited.") == std::string::npos) return 3;
      Ref root(xml_GetRootElement(doc.get()));
      return root ? 4 : 0;
    });
    EXPECT_EQ(rc, 0) << text;
  }
}

TEST_F(XmlDocumentTest, FailureBlocksEveryLaterStep) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "Channels", doc.get()));
  ASSERT_TRUE(root);
  // An XML name cannot start with a digit or contain a blank, so this is a simple way to record a
  // real failure.
  EXPECT_FALSE(Ref(xml_CreateElement(doc.get(), "1st channel")));
  const std::string expected =
      "dev1Dev/Proc Config - xml_CreateElement('1st channel') failed 0x80070057";
  EXPECT_EQ(xml_GetErrorText(), expected);
  EXPECT_EQ(xml_GetStatus(), kXmlInvalidArg);

  // Each of these steps would have a valid target without the recorded failure. Blocked, they
  // return null, -1 or, for indenting, 0, and leave the first failure's message in place, so a
  // caller may check once at the end and still learn the original cause.
  EXPECT_FALSE(Ref(xml_AddChildElement(doc.get(), "Channel", root.get())));
  EXPECT_EQ(xml_CreateAndAddTextNode(doc.get(), "x", root.get()), -1);
  EXPECT_EQ(xml_CreateAndAddAttributeNode(doc.get(), "id", "1", root.get()), -1);
  EXPECT_FALSE(Ref(xml_FirstChild(root.get())));
  EXPECT_FALSE(Ref(xml_FindByName(doc.get(), "Channels")));
  EXPECT_EQ(xml_getText(root.get()), nullptr);
  EXPECT_EQ(xml_IndentTree(doc.get(), root.get(), 0), 0);
  EXPECT_EQ(xml_SaveFile(doc.get(), "out.xml"), -1);
  EXPECT_FALSE(fs::exists("out.xml"));
  EXPECT_EQ(xml_GetErrorText(), expected);

  // Giving handles back works blocked too.
  Ref extra(xml_CreateDocument());
  xml_SetStatus(-1, "stop");
  EXPECT_EQ(xml_EndChildElement(doc.get(), xml_FirstChild(extra.get())), 1);
  Ref held(xml_GetRootElement(doc.get()));
  EXPECT_FALSE(held);

  // Setting a status overwrites the one before, even a failure. The message is cut to 255
  // characters, not counting the prefix.
  xml_SetStatus(-5, std::string(300, 'm').c_str());
  EXPECT_EQ(std::string(xml_GetErrorText()), "dev1Dev/Proc Config - " + std::string(255, 'm'));
  // A null message changes only the code; the text of 255 letters from the call before remains.
  xml_SetStatus(-6, nullptr);
  EXPECT_EQ(xml_GetStatus(), -6);
  EXPECT_EQ(std::string(xml_GetErrorText()).size(), 22u + 255u) << "message kept";
  EXPECT_EQ(xml_ClearStatus(), 0);
  EXPECT_EQ(xml_GetStatus(), 0);
}

// Each call that adds a node names itself and the caller's texts when the
// node is refused; a text that cannot be converted names the conversion,
// and the call gives 0.
TEST_F(XmlDocumentTest, RefusedNodesAreRecordedWithTheirTexts) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  Ref leaf(xml_AddChildElement(doc.get(), "leaf", root.get()));
  ASSERT_TRUE(leaf);
  XmlDocument* d = doc.get();
  XmlNode* r = root.get();
  // The texts are refused because they would break the markup: "]]>" ends a CDATA section, "?>"
  // ends a processing instruction, a comment may not end in "-", and character 1 is not allowed in
  // XML at all. A null text already fails in the conversion and appears as '' in the message.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    int32_t code;
    const char* message;
  } cases[] = {
      {"attribute name", [&] { return xml_CreateAndAddAttributeNode(d, "1id", "v", r); },
       kXmlInvalidArg, "xml_CreateAndAddAttributeNode('1id','v') failed 0x80070057"},
      {"attribute value", [&] { return xml_CreateAndAddAttributeNode(d, "id", nullptr, r); }, 0,
       "BstrFromChar('id') or VariantFromChar('') failed"},
      {"cdata", [&] { return xml_CreateAndAddCDATANode(d, "a]]>b", r); }, kXmlInvalidArg,
       "xml_CreateAndAddCDATANode('a]]>b') failed 0x80070057"},
      {"comment", [&] { return xml_CreateAndAddCommentNode(d, "ends-"); }, kXmlInvalidArg,
       "xml_CreateAndAddCommentNode('ends-') failed 0x80070057"},
      {"pi data", [&] { return xml_CreateAndAddPINode(d, "p", "a?>b"); }, kXmlInvalidArg,
       "xml_CreateAndAddPINode('p','a?>b') failed 0x80070057"},
      {"pi text", [&] { return xml_CreateAndAddPINode(d, "p", nullptr); }, 0,
       "BstrFromChar('p') or BstrFromChar('') failed"},
      {"text", [&] { return xml_CreateAndAddTextNode(d, nullptr, r); }, 0,
       "BstrFromChar('') failed"},
      {"text before", [&] { return xml_InsertTextBefore(d, "\x01", leaf.get()); }, kXmlInvalidArg,
       "xml_InsertBefore('\x01') failed 0x80070057"},
  };
  for (const auto& c : cases) {
    // A null text gives 0 here although a failure message is recorded, so a return value of 0
    // alone does not prove that the node was added.
    EXPECT_EQ(c.call(), c.code) << c.what;
    EXPECT_EQ(xml_GetErrorText(), std::string("dev1Dev/Proc Config - ") + c.message) << c.what;
    // Needed between the cases: the recorded failure would block the next call, and its message
    // would stay the old one.
    xml_ClearStatus();
  }
  // Nothing refused was added.
  Ref first(xml_FirstChild(r));
  // Comparing pointers works because a node has one handle, however it is reached.
  EXPECT_EQ(first.get(), leaf.get());
  EXPECT_FALSE(Ref(xml_NextSibling(leaf.get())));
  EXPECT_FALSE(Ref(xml_PreviousSibling(leaf.get())));
}

TEST_F(XmlDocumentTest, HierarchyFailuresAreRecorded) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  // A document takes only one root element. Creating the element succeeds and the append fails,
  // which is why the message names the append call.
  EXPECT_FALSE(Ref(xml_AddChildElement(doc.get(), "second", doc.get())));
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - xml_AppendChildToParent() failed 0x80004005");
  xml_ClearStatus();

  EXPECT_EQ(xml_AppendChildToParent(root.get(), root.get()), kXmlFail);
  xml_ClearStatus();

  Ref other(xml_CreateDocument());
  Ref foreign(xml_CreateElement(other.get(), "f"));
  // A node made by another document is refused and not moved over, so it has to be created with
  // the document it will live in.
  EXPECT_EQ(xml_AppendChildToParent(foreign.get(), root.get()), kXmlInvalidArg);
  xml_ClearStatus();

  // A text appended to the document fails, and so does its stand-in.
  EXPECT_EQ(xml_CreateAndAddTextNode(doc.get(), "loose", doc.get()), -1);
  // The call returns -1, and the message prints that as an unsigned 32-bit number, 0xffffffff.
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - xml_CreateAndAddTextNode('loose') failed 0xffffffff");
  xml_ClearStatus();

  EXPECT_EQ(xml_CreateAndAddCommentNode(doc.get(), "a -- b"), kXmlInvalidArg);
  xml_ClearStatus();
  EXPECT_EQ(xml_CreateAndAddPINode(doc.get(), "xml", "version='2.0'"), kXmlInvalidArg);
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - xml_CreateAndAddPINode('xml','version='2.0'') failed "
               "0x80070057");
  xml_ClearStatus();

  // A replacement that cannot be made is recorded.
  Ref text_parent(xml_AddChildElement(doc.get(), "t", root.get()));
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.get(), "v", text_parent.get()), 0);
  Ref text(xml_FirstChild(text_parent.get()));
  // The parent is a text node, which cannot have children. There is no x to replace, so the call
  // turns to appending, and the append records the failure.
  EXPECT_FALSE(Ref(xml_ReplaceOrAppendElement(doc.get(), "x", text.get())));
  EXPECT_LT(xml_GetStatus(), 0);
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - xml_AppendChildToParent() failed 0x80004005");
}

TEST_F(XmlDocumentTest, RemovedAndReplacedNodesStayUsable) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  Ref a(xml_AddChildElement(doc.get(), "a", root.get()));
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.get(), "one", a.get()), 0);
  // Held without a guard because xml_RemoveChild gives back the handle it is passed. The search
  // added a reference of its own, so the one in a still keeps the node alive afterwards.
  XmlNode* again = xml_FindByName(root.get(), "a");
  ASSERT_EQ(again, a.get()) << "one handle per node";
  EXPECT_EQ(xml_RemoveChild(root.get(), again), 0);
  // The removed node can still be read and put back.
  EXPECT_EQ(NameOf(a.get()), "a");
  EXPECT_EQ(TextOf(a.get()), "one");
  // The search finds nothing, so null is passed as the child. That gives -1 and records a failure,
  // which must be cleared before b can be added.
  EXPECT_EQ(xml_RemoveChild(root.get(), xml_FindByName(root.get(), "a")), -1) << "not there";
  xml_ClearStatus();
  Ref b(xml_AddChildElement(doc.get(), "b", root.get()));
  EXPECT_EQ(xml_AppendChildToParent(a.get(), b.get()), 0);

  // Removing gives back the caller's handle; a reader that goes on using
  // the node it removed reads a detached node, not freed memory.
  XmlNode* c = xml_AddChildElement(doc.get(), "c", root.get());
  ASSERT_EQ(xml_CreateAndAddTextNode(doc.get(), "three", c), 0);
  EXPECT_EQ(xml_RemoveChild(root.get(), c), 0);
  EXPECT_EQ(TextOf(c), "three");
  EXPECT_FALSE(Ref(xml_FindByName(root.get(), "c")));

  // A replaced element stays readable; the document outlives its handle.
  Ref old(xml_FindByName(b.get(), "a"));
  // The replacement is a new, empty element. The old one is detached and not reused, so its handle
  // still reads "one" afterwards.
  Ref repl(xml_ReplaceOrAppendElement(doc.get(), "a", b.get()));
  ASSERT_TRUE(repl);
  EXPECT_NE(repl.get(), old.get());
  // Taking the handle out of the guard lets the document be released early and only once. The
  // nodes still held must keep working after that.
  xml_Release(doc.release());
  EXPECT_EQ(TextOf(old.get()), "one");
  Ref none(xml_FirstChild(repl.get()));
  EXPECT_FALSE(none);
  Ref back(xml_FirstChild(b.get()));
  EXPECT_EQ(back.get(), repl.get());
}

TEST_F(XmlDocumentTest, ReadingTexts) {
  vtxtest::WriteFile("./t.xml",
                     "<r><empty/><commented><!-- c -->text</commented><blank>  </blank>"
                     "<three><a>1</a><b>2</b><c>3</c></three><mixed><a>1</a><!--x--></mixed>"
                     "<latin>Gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xE4\xB8\xAD</latin></r>");
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(doc.get(), "t.xml"), 0);
  Ref root(xml_GetRootElement(doc.get()));
  auto text_of = [&](const char* name) {
    Ref el(xml_FindByName(root.get(), name));
    return TextOf(el.get());
  };
  EXPECT_EQ(text_of("empty"), "");
  EXPECT_EQ(text_of("commented"), "text");
  EXPECT_EQ(text_of("blank"), "  ") << "a text of blanks is data";
  // The texts come out in one byte per character: C3 BC becomes FC, C3 9F becomes DF and E2 82 AC
  // becomes 80, while the last character has no place in the code page.
  EXPECT_EQ(text_of("latin"), "Gr\xFC\xDF \x80 ?") << "Windows-1252, '?' where it has no character";

  Ref three(xml_FindByName(root.get(), "three"));
  XmlNamePair pairs[3] = {};
  // The element has three children but room is given for two. The call fills both pairs, leaves
  // out the third child and does not treat that as a failure.
  EXPECT_EQ(xml_IterateChan(three.get(), pairs, 2), 2);
  EXPECT_EQ(Take(pairs[0].name) + Take(pairs[0].text) + Take(pairs[1].name) + Take(pairs[1].text),
            "a1b2");
  EXPECT_EQ(xml_GetStatus(), 0);
  Ref mixed(xml_FindByName(root.get(), "mixed"));
  // The comment after the first child makes the call fail, but the pair filled before it holds
  // allocated strings, so a caller has to free what it got even after -1.
  EXPECT_EQ(xml_IterateChan(mixed.get(), pairs, 3), -1);
  EXPECT_EQ(Take(pairs[0].name) + Take(pairs[0].text), "a1") << "filled pairs are the caller's";
  EXPECT_STREQ(xml_GetErrorText(), "dev1Dev/Proc Config - xml_IterateChan() failed 0x0");
}

TEST_F(XmlDocumentTest, TextsConvertWholeAndIllegalOnesAreReplaced) {
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(
      xml_CreateAndAddPINode(doc.get(), "xml", "version='1.0' encoding='UTF-8' standalone='yes'"),
      0);
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  const std::string long_text(1500, 'x');
  AddLeaf(doc.get(), root.get(), "long", long_text.c_str());
  // Character 7 is not legal in XML, and the whole text gives way to a fixed notice, the word
  // "bell" included. The call still succeeds, so the loss shows only in the file.
  AddLeaf(doc.get(), root.get(), "bad", "bell\x07");
  AddLeaf(doc.get(), root.get(), "latin", "\xE9\x80<&>");
  ASSERT_EQ(xml_CreateAndAddAttributeNode(doc.get(), "v", "a\"b&\xE9", root.get()), 0);
  // Setting an attribute that is already there replaces its value; the file below has a single v.
  ASSERT_EQ(xml_CreateAndAddAttributeNode(doc.get(), "v", "second", root.get()), 0);
  // Attribute values get no replacement notice: an illegal character makes the call fail and w is
  // not added.
  EXPECT_EQ(xml_CreateAndAddAttributeNode(doc.get(), "w", "\x01", root.get()), kXmlInvalidArg);
  xml_ClearStatus();
  ASSERT_EQ(xml_CreateAndAddCDATANode(doc.get(), "<raw>", root.get()), 0);
  ASSERT_EQ(xml_SaveFile(doc.get(), "t.xml"), 0);
  // The document was not indented, so the only newlines follow the declaration and the root. Byte
  // E9 is stored as C3 A9 and byte 80 as E2 82 AC, while the CDATA section keeps its angle
  // brackets unescaped.
  EXPECT_EQ(
      vtxtest::ReadFile("t.xml"),
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<r v=\"second\"><long>" +
          long_text +
          "</long><bad>**** Illegal Characters in output stream ****</bad>"
          "<latin>\xC3\xA9\xE2\x82\xAC&lt;&amp;&gt;</latin><![CDATA[<raw>]]></r>\n");

  Ref loaded(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(loaded.get(), "t.xml"), 0);
  Ref r(xml_GetRootElement(loaded.get()));
  Ref l(xml_FindByName(r.get(), "long"));
  EXPECT_EQ(TextOf(l.get()), long_text);
  Ref lat(xml_FindByName(r.get(), "latin"));
  EXPECT_EQ(TextOf(lat.get()), "\xE9\x80<&>");
}

TEST_F(XmlDocumentTest, DocumentWithoutDeclarationIsSavedWithoutOne) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  // Nodes added to the document go behind those already there, so this instruction lands after the
  // root. Only one named xml would have become a declaration.
  ASSERT_EQ(xml_CreateAndAddPINode(doc.get(), "style", "x"), 0);
  ASSERT_EQ(xml_SaveFile(doc.get(), "plain.xml"), 0);
  EXPECT_EQ(vtxtest::ReadFile("plain.xml"), "<r/>\n<?style x?>\n");
}

TEST_F(XmlDocumentTest, EncodingThatCannotBeReadBackIsSavedAsUtf8) {
  struct Case {
    const char* encoding;
    const char* saved_as;
  };
  // The content is plain ASCII, so the declaration is the only part of the file that the choice of
  // encoding can change.
  for (const Case c : {Case{"UTF-7", "UTF-8"}, Case{"ISO-8859-1", "ISO-8859-1"}}) {
    vtxtest::WriteFile(fs::current_path().string() + "/in.xml",
                       std::string("<?xml version=\"1.0\" encoding=\"") + c.encoding +
                           "\"?>\n<r><t>a-b</t></r>\n");
    Ref doc(xml_CreateDocument());
    ASSERT_EQ(xml_LoadFile(doc.get(), "in.xml"), 0) << c.encoding;
    ASSERT_EQ(xml_SaveFile(doc.get(), "out.xml"), 0) << c.encoding;
    EXPECT_EQ(vtxtest::ReadFile("out.xml"), std::string("<?xml version=\"1.0\" encoding=\"") +
                                                c.saved_as + "\"?>\n<r><t>a-b</t></r>\n");
    Ref again(xml_CreateDocument());
    EXPECT_EQ(xml_LoadFile(again.get(), "out.xml"), 0) << c.encoding;
  }
}

TEST_F(XmlDocumentTest, SaveFailures) {
  Ref doc(xml_CreateDocument());
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  // A failed save returns the error code itself, not -1; the cast turns the unsigned constant into
  // the negative number that the call gives.
  EXPECT_EQ(xml_SaveFile(doc.get(), "nodir\\x.xml"), static_cast<int32_t>(0x80070002));
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - Save XML File (nodir\\x.xml) failed, Error 0x80070002");
  xml_ClearStatus();

  // Permission bits do not hold back root, for whom this save would succeed, so the case runs only
  // for other users.
  if (geteuid() != 0) {
    fs::create_directory("ro");
    vtxtest::WriteFile("./ro/x.xml", "<old/>");
    // Without write permission the directory takes no new entries, so no temporary file can be
    // made beside the old one.
    chmod("ro", 0500);
    EXPECT_EQ(xml_SaveFile(doc.get(), "ro/x.xml"), kXmlAccessDenied);
    EXPECT_STREQ(xml_GetErrorText(),
                 "dev1Dev/Proc Config - Save XML File (ro/x.xml) failed, Access Denied 0x80070005");
    // Write permission is restored because entries cannot be deleted from the directory without
    // it.
    chmod("ro", 0700);
    EXPECT_EQ(vtxtest::ReadFile("ro/x.xml"), "<old/>") << "the old file stays whole";
  }

  // A drive prefix and backslashes name the same file.
  xml_ClearStatus();
  const std::string win = "C:" + fs::current_path().string() + "/sub\\x.xml";
  fs::create_directory("sub");
  EXPECT_EQ(xml_SaveFile(doc.get(), win.c_str()), 0);
  EXPECT_EQ(vtxtest::ReadFile("sub/x.xml"), "<r/>\n");
}

// What the save would write must load again; otherwise the save fails and
// the file stays as it was.
TEST_F(XmlDocumentTest, ASaveThatWouldNotLoadAgainFailsAndKeepsTheFile) {
  // The namespace name contains an escaped < and &. The load accepts it, while the save gives up
  // with kXmlFail and must leave the file it was loaded from as it was.
  const std::string in = "<r xmlns=\"urn:a&lt;b&amp;c\"><t>x</t></r>\n";
  vtxtest::WriteFile(fs::current_path().string() + "/ns.xml", in);
  Ref doc(xml_CreateDocument());
  ASSERT_EQ(xml_LoadFile(doc.get(), "ns.xml"), 0);
  EXPECT_EQ(xml_SaveFile(doc.get(), "ns.xml"), kXmlFail);
  EXPECT_STREQ(xml_GetErrorText(),
               "dev1Dev/Proc Config - Save XML File (ns.xml) failed, Error 0x80004005");
  EXPECT_EQ(vtxtest::ReadFile("ns.xml"), in);
}

TEST_F(XmlDocumentTest, RootElementMissing) {
  Ref doc(xml_CreateDocument());
  EXPECT_FALSE(Ref(xml_GetRootElement(doc.get())));
  // Here a nonzero status comes with a message yet does not block: the next call adds a root as
  // usual. Code that treats any status other than 0 as a failure would misjudge an empty document.
  EXPECT_EQ(xml_GetStatus(), kXmlFalse) << "not a failure";
  EXPECT_STREQ(xml_GetErrorText(), "dev1Dev/Proc Config - No Root element found");
  Ref root(xml_AddChildElement(doc.get(), "r", doc.get()));
  EXPECT_TRUE(root) << "not blocked";
}

}  // namespace
