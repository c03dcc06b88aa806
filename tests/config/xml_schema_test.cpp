/*
 * Checks how structs descriptions become XML Schema declarations, and how whole schemas are
 * written from them. The first tests call xsd_AddTypeFields on a small document, save it and read
 * the result back from the file by XPath. The later ones go through cfg_WriteConfigXsd or
 * cfg_WriteConfigXml with a zeroed configuration area. For those the WriteXML switch must be set
 * before the call, since it decides whether a schema is written. Failures are judged by the return
 * value together with the text of xml_GetErrorText.
 */
#include "config/xml_schema.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "config/channel_config.h"
#include "config/device_config.h"
#include "config/device_writer.h"
#include "config/xml_document.h"
#include "writer_test_util.h"

namespace {

using wtest::WriterTest;
using wtest::XPath;

// Size and the other properties stay those of the base; just the name and the first argument
// differ. That lets a field keep a valid layout while its name or code is one the mapping has to
// judge afresh. The name is kept as given, so it must outlive the description, as the literals
// below do.
structs_type Named(const structs_type& base, const char* name, int arg) {
  structs_type t = base;
  t.name = name;
  t.args[0].i = arg;
  return t;
}

// Field types the mapping knows only by name, or not at all.
const structs_type kOddInt = Named(structs_type_int32, "int", 9);
// The name is a known one, but the argument 3 does not lead to a number type, so the case for it
// expects a plain xs:string without a facet. kOddInt does the same with 9.
const structs_type kOddFloat = Named(structs_type_float, "float", 3);
const structs_type kWidget = Named(structs_type_uint8, "widget", 0);
// Stored as a 32-bit number, yet declared as text: the cases expect xs:string of at most 19
// characters for this one and 9 for "stime". The name decides here, not the base type.
const structs_type kTime = Named(structs_type_uint32, "time", 0);
const structs_type kShortTime = Named(structs_type_uint32, "stime", 0);
const structs_type kVar = Named(structs_type_uint32, "var", 0);
// In capitals on purpose: it must still map to xs:unsignedShort, which shows that names are
// matched without regard to case.
const structs_type kShout = Named(structs_type_uint16, "UINT", 5);
// The lambda lets a copy be renamed within a constant expression. The length stays 20, and the
// whole of it is expected as maxLength.
constexpr structs_type kLinkTag = [] {
  structs_type t = structs_fixedstring_type(20);
  t.name = "linktagnstring";
  return t;
}();
// Fixed data appears in XML as two hex digits a byte, so these 24 bytes are expected to give
// maxLength 48.
constexpr structs_type kHw24 = structs_fixeddata_type(24);
// Each row is name, type, size and offset. The offsets leave gaps where the next field needs its
// alignment: Widget ends at 9 but When starts at 12. The closing STRUCTS_FIELD_END ends the list,
// so new rows go before it.
const structs_field kOddFields[] = {
    {"OddInt", &kOddInt, 4, 0},
    {"OddFloat", &kOddFloat, 4, 4},
    {"Widget", &kWidget, 1, 8},
    {"When", &kTime, 4, 12},
    {"Short", &kShortTime, 4, 16},
    {"Any", &kVar, 4, 20},
    {"Shout", &kShout, 2, 24},
    {"Link", &kLinkTag, 20, 28},
    {"Hw", &kHw24, 24, 48},
    {"Flag", &structs_type_boolean_char, 1, 72},
    {"Big", &structs_type_uint64, 8, 80},
    {"Small", &structs_type_int16, 2, 88},
    {"Precise", &structs_type_double, 8, 96},
    STRUCTS_FIELD_END,
};
// The size is the end of the last field: Precise at 96 plus its 8 bytes gives 104. It has to grow
// with any field added behind that one.
const structs_type kOddType = structs_struct_type(104, kOddFields);

// A document of one "set" element per description, each holding the
// declarations of its fields.
std::string WriteDeclarations(const std::string& file) {
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = xml_AddChildElement(doc, "sets", doc);
  // The declarations are named xs:element and so on; without this binding on an enclosing element
  // the saved file would use an undeclared prefix and the XPath queries could not resolve it.
  xml_CreateAndAddAttributeNode(doc, "xmlns:xs", kXsdSchemaNamespace, root);
  const std::pair<const char*, const structs_type*> sets[] = {
      {"analog", &ChannelConfigAnalog},
      {"digital", &ChannelConfigDigital},
      {"options", &ConfigOptionsType},
      {"odd", &kOddType},
  };
  for (const auto& [name, type] : sets) {
    XmlNode* set = xml_AddChildElement(doc, "set", root);
    xml_CreateAndAddAttributeNode(doc, "name", name, set);
    // A first and limit of 0 and 0 ask for the whole description. The check does not stop the
    // function, so the node is still released and the other sets are still written after a
    // failure.
    EXPECT_EQ(xsd_AddTypeFields(doc, set, type, 0, 0), 0) << name;
    xml_Release(set);
  }
  xml_SaveFile(doc, file.c_str());
  xml_Release(root);
  xml_Release(doc);
  EXPECT_EQ(xml_GetStatus(), 0) << xml_GetErrorText();
  return file;
}

// One field and the declaration it must get. The set is one of the names given in
// WriteDeclarations, and the case name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct MappingCase {
  const char* name;
  const char* set;
  const char* field;
  const char* base;
  const char* facet;   // "" for none
  const char* values;  // the facets' values, joined with ','
};

// Found by GoogleTest through the argument's type; a failing case is then shown by its name
// instead of as raw bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

class SchemaMappingTest : public vtxtest::IsolatedTest,
                          public ::testing::WithParamInterface<MappingCase> {};

TEST_P(SchemaMappingTest, FieldTypeGivesItsSimpleType) {
  const MappingCase& c = GetParam();
  const std::string file = WriteDeclarations(env_.path("decl.xml"));
  // For the case "tag" this gives
  // //set[@name='analog']/xs:element[@name='Tag']/xs:simpleType/xs:restriction. If that path
  // matches nothing, string() yields an empty text, so a missing declaration fails the comparison
  // of the base.
  const std::string at = std::string("//set[@name='") + c.set + "']/xs:element[@name='" + c.field +
                         "']/xs:simpleType/xs:restriction";
  EXPECT_EQ(XPath(file, "string(" + at + "/@base)"), std::vector<std::string>{c.base});
  std::string values;
  // The values come in document order, so the order of an enumeration is checked too: "AI,DI"
  // would not match "DI,AI".
  for (const std::string& v : XPath(file, at + "/*/@value"))
    values += (values.empty() ? "" : ",") + v;
  EXPECT_EQ(values, c.values);
  // The values alone do not tell a maxLength from another facet. Equal counts of all children and
  // of those with the expected name show that no other kind is mixed in.
  if (c.facet[0] != '\0') {
    EXPECT_EQ(XPath(file, "count(" + at + "/*)"),
              XPath(file, "count(" + at + "/xs:" + c.facet + ")"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaMappingTest,
    ::testing::Values(
        MappingCase{"tag", "analog", "Tag", "xs:string", "maxLength", "15"},
        MappingCase{"description", "analog", "Description", "xs:string", "maxLength", "32"},
        MappingCase{"units", "analog", "Units", "xs:string", "maxLength", "8"},
        MappingCase{"alarm_text", "analog", "HighAlarmText", "xs:string", "maxLength", "32"},
        MappingCase{"hardware_bytes", "analog", "Analogue", "xs:string", "maxLength", "32"},
        MappingCase{"digital_bytes", "digital", "Digital", "xs:string", "maxLength", "48"},
        MappingCase{"priority", "analog", "ErrorAlarmPriority", "xs:unsignedByte", "", ""},
        MappingCase{"delay", "analog", "ErrorAlarmDelay", "xs:unsignedShort", "", ""},
        MappingCase{"limit", "analog", "Gain", "xs:float", "", ""},
        MappingCase{"type", "analog", "Type", "xs:string", "enumeration", "AI,DI,AO,DO,CI"},
        MappingCase{"flag", "analog", "Enable", "xs:string", "enumeration", "Off,On"},
        MappingCase{"state", "digital", "EventState", "xs:string", "enumeration", "Low,High"},
        MappingCase{"boolean", "options", "AutoEnable", "xs:string", "enumeration", "Off,On"},
        MappingCase{"rate", "options", "SaveRate", "xs:unsignedInt", "", ""},
        MappingCase{"odd_int_code", "odd", "OddInt", "xs:string", "", ""},
        MappingCase{"odd_float_code", "odd", "OddFloat", "xs:string", "", ""},
        MappingCase{"unknown_type", "odd", "Widget", "xs:string", "", ""},
        MappingCase{"time", "odd", "When", "xs:string", "maxLength", "19"},
        MappingCase{"short_time", "odd", "Short", "xs:string", "maxLength", "9"},
        MappingCase{"var", "odd", "Any", "xs:string", "", ""},
        MappingCase{"name_any_case", "odd", "Shout", "xs:unsignedShort", "", ""},
        MappingCase{"link_tag", "odd", "Link", "xs:string", "maxLength", "20"},
        MappingCase{"fixed_data", "odd", "Hw", "xs:string", "maxLength", "48"},
        MappingCase{"boolean_byte", "odd", "Flag", "xs:string", "enumeration", "Off,On"},
        MappingCase{"long", "odd", "Big", "xs:unsignedLong", "", ""},
        MappingCase{"short", "odd", "Small", "xs:short", "", ""},
        MappingCase{"double", "odd", "Precise", "xs:double", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The declarations' names of a description between first and limit.
std::vector<std::string> DeclaredNames(const std::string& file, const structs_type* type, int first,
                                       int limit) {
  // The range includes first and excludes limit, and a limit of 0 means up to the end. The result
  // of xsd_AddTypeFields is not looked at here: a failure shows as names missing from the list.
  // The file is written anew on each call, so callers may reuse one path.
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = xml_AddChildElement(doc, "set", doc);
  xml_CreateAndAddAttributeNode(doc, "xmlns:xs", kXsdSchemaNamespace, root);
  xsd_AddTypeFields(doc, root, type, first, limit);
  xml_SaveFile(doc, file.c_str());
  xml_Release(root);
  xml_Release(doc);
  return XPath(file, "/set/xs:element/@name");
}

TEST_F(WriterTest, FieldRangesSplitTheCommonPartFromTheView) {
  const std::string file = env_.path("names.xml");
  EXPECT_EQ(DeclaredNames(file, &ChannelConfigAnalog, 0, 9),
            (std::vector<std::string>{"Enable", "Tag", "Description", "Type", "ErrorAlarmEnable",
                                      "ErrorAlarmDriveCommon", "ErrorAlarmPriority",
                                      "ErrorAlarmDelay", "EventEnable"}));
  const auto rest = DeclaredNames(file, &ChannelConfigAnalog, 9, 0);
  // With the nine fields before it the description has 41. The hardware area counts as one of them
  // here, the single field "Analogue", because no hardware description was given.
  ASSERT_EQ(rest.size(), 32u);
  EXPECT_EQ(rest.front(), "LowEventLimit");
  EXPECT_EQ(rest.back(), "Analogue");
  // A hardware description gives its fields under the hardware field's name.
  ChannelViewType vt{};
  const auto with_hw = DeclaredNames(file, chan_MakeViewType(&vt, kChanTypeDI, XTestHw()), 9, 0);
  // This has to stop the test: with fewer than two names, size() - 2 would wrap around and index
  // far outside the vector.
  ASSERT_GE(with_hw.size(), 2u);
  EXPECT_EQ(with_hw[with_hw.size() - 2], "Digital.Channel");
  EXPECT_EQ(with_hw.back(), "Digital.Type");
}

TEST_F(WriterTest, FailureNamesTheFieldAndStopsTheRest) {
  // The second name holds a control character that XML 1.0 does not allow, so writing it as an
  // attribute value fails between two good fields. The escape ends at N, which is no hex digit; a
  // letter from A to F there would become part of it.
  static const structs_field kBadFields[] = {
      {"Good", &structs_type_uint8, 1, 0},
      {"Bad\x01Name", &structs_type_uint8, 1, 1},
      {"Never", &structs_type_uint8, 1, 2},
      STRUCTS_FIELD_END,
  };
  static const structs_type kBad = structs_struct_type(3, kBadFields);
  XmlDocument* doc = xml_CreateDocument();
  XmlNode* root = xml_AddChildElement(doc, "set", doc);
  EXPECT_LT(xsd_AddTypeFields(doc, root, &kBad, 0, 0), 0);
  // Copied before the calls below can put another text in its place.
  const std::string text = xml_GetErrorText();
  EXPECT_NE(text.find(" - <Bad\x01Name> xml_CreateAndAddAttributeNode('name',"), std::string::npos)
      << text;
  // Blocked: nothing more is added, and the answer is -1 at once.
  EXPECT_EQ(xsd_AddTypeFields(doc, root, &ChannelConfigAnalog, 0, 0), -1);
  EXPECT_EQ(xsd_AddTypeFields(nullptr, root, &ChannelConfigAnalog, 0, 0), -1);
  xml_Release(root);
  xml_Release(doc);
}

// The prefix comes from the last part of the directory name, less its number: "ZORPA_1" gives
// ZORPA, while "calc12" loses just its last digit and gives calc1. The schema file bears the
// prefix as its name.
struct PrefixCase {
  const char* name;
  const char* dir;
  const char* schema;  // the file written, or "" when refused
};

void PrintTo(const PrefixCase& c, std::ostream* os) { *os << c.name; }

class SchemaPrefixTest : public WriterTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(SchemaPrefixTest, PrefixMustBeAnXmlName) {
  const PrefixCase& c = GetParam();
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir(c.dir);
  std::vector<unsigned char> area(704, 0);
  const int rc = cfg_WriteConfigXsd(nullptr, dir.c_str(), area.data(), 704, nullptr, 0);
  if (c.schema[0] == '\0') {
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, 1465);
    EXPECT_NE(std::string(xml_GetErrorText()).find("Creating Schema - Invalid namespace prefix"),
              std::string::npos)
        << xml_GetErrorText();
    // An empty SCHEMA directory may be left behind by a refusal, but no file in it. The existence
    // test comes first because is_empty throws for a path that is not there.
    EXPECT_FALSE(std::filesystem::exists(root_ + "/SCHEMA") &&
                 !std::filesystem::is_empty(root_ + "/SCHEMA"));
    return;
  }
  ASSERT_EQ(rc, 0) << xml_GetErrorText();
  const std::string file = root_ + "/SCHEMA/" + c.schema;
  ASSERT_TRUE(std::filesystem::exists(file));
  // The schema itself compiles (there is no document to check against it).
  std::string lint;
  // The return value is left unused: the missing document makes xmllint fail in any case, so only
  // its output tells whether the schema compiled.
  wtest::XmlLint(file, file + ".none", &lint);
  EXPECT_EQ(lint.find("failed to compile"), std::string::npos) << lint;
}

// XML names may contain dots and hyphens but may not start with a digit, contain a blank or be
// empty, which divides the accepted rows from the refused ones. "_1" leaves nothing once its
// number is taken off.
INSTANTIATE_TEST_SUITE_P(Cases, SchemaPrefixTest,
                         ::testing::Values(PrefixCase{"driver", "ZORPA_1", "ZORPA.xsd"},
                                           PrefixCase{"numbered_processor", "calc12", "calc1.xsd"},
                                           PrefixCase{"punctuation", "A.B-C_2", "A.B-C.xsd"},
                                           PrefixCase{"starts_with_digit", "1ZORP_1", ""},
                                           PrefixCase{"blank", "my dev_1", ""},
                                           PrefixCase{"empty", "_1", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, SchemaFrameDeclaresTheNamespace) {
  cfgtest::SetSwitch("WriteXML", "BOTH");
  const std::string dir = Dir("ZORPA_1");
  std::vector<unsigned char> area(704, 0);
  ASSERT_EQ(cfg_WriteConfigXsd(nullptr, dir.c_str(), area.data(), 704, nullptr, 0), 0);
  const std::string file = root_ + "/SCHEMA/ZORPA.xsd";
  const std::string text = vtxtest::ReadFile(file);
  // rfind with position 0 looks only at the very start, so a result of 0 means the text begins
  // with this frame. The rest of the file is left to the XPath checks below.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                       "<!--Created Automatically by Velmora.-->\n"
                       "<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns:ZORPA=\"urn:quenvald:vantorix/ZORPA\" "
                       "targetNamespace=\"urn:quenvald:vantorix/ZORPA\" "
                       "elementFormDefault=\"qualified\">\n\t<xs:element name=\"Configs\">",
                       0),
            0u)
      << text.substr(0, 400);
  // Options, then the area's fields in the library's order.
  EXPECT_EQ(
      XPath(file, "//xs:element[@name='Config']//xs:element/@name"),
      (std::vector<std::string>{"AutoEnable", "SaveOutputs", "SaveByTag", "SaveRate", "ScanRate",
                                "Connection", "ComPort", "BaudRate", "IPAddress", "TCPPort"}));
  EXPECT_EQ(XPath(file, "//xs:element[@name='Connection']//xs:enumeration/@value"),
            (std::vector<std::string>{"RS-232/USB", "Ethernet", "INVALID"}));
  EXPECT_EQ(XPath(file, "string(//xs:element[@name='ScanRate']//xs:restriction/@base)"),
            std::vector<std::string>{"xs:int"});
  // The options may be left out, and the fields come in any order.
  EXPECT_EQ(XPath(file, "//xs:element[@name='Config']/xs:complexType/xs:all/xs:element"
                        "[@minOccurs='0']/@name"),
            (std::vector<std::string>{"AutoEnable", "SaveOutputs", "SaveByTag", "SaveRate"}));
  // The strict fixed-length strings hold their terminator.
  EXPECT_EQ(XPath(file, "//xs:element[@name='ComPort' or @name='IPAddress']//xs:maxLength/@value"),
            (std::vector<std::string>{"6", "15"}));
}

TEST_F(WriterTest, NothingIsWrittenForBinOrWithoutAPath) {
  std::vector<unsigned char> area(704, 0);
  cfgtest::SetSwitch("WriteXML", "BIN");
  // BIN is a valid choice and not an error: the call answers 0, and not even the SCHEMA directory
  // is made.
  EXPECT_EQ(cfg_WriteConfigXsd(nullptr, Dir("ZORPA_1").c_str(), area.data(), 704, nullptr, 0), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/SCHEMA"));
  cfgtest::SetSwitch("WriteXML", "XML");
  // SCHEMA is placed beside the device's own directories, so a bare name without a path leaves no
  // place to put it, and the call fails.
  EXPECT_EQ(cfg_WriteConfigXsd(nullptr, "ZORPA_1", area.data(), 704, nullptr, 0), -1);
  EXPECT_EQ(errno, 1465);
  EXPECT_NE(std::string(xml_GetErrorText()).find("Creating Schema - Invalid Pathname"),
            std::string::npos)
      << xml_GetErrorText();
}

// A merge reads the stored file to keep what it does not write: a link in
// its place would carry another file's content into the new one.
TEST_F(WriterTest, AConfigXmlThatIsALinkIsNeitherMergedNorReplaced) {
  cfgtest::SetSwitch("WriteXML", "XML");
  const std::string dir = Dir("ZORPA_1");
  std::vector<unsigned char> area(704, 0);
  ASSERT_EQ(cfg_WriteConfigXml(nullptr, dir.c_str(), area.data(), 704, nullptr, 0, nullptr, nullptr,
                               nullptr, nullptr),
            0)
      << xml_GetErrorText();
  std::string text = vtxtest::ReadFile(dir + "/config.xml");
  // A replacement of length 0 inserts. The extra element is one the writer does not produce
  // itself, hence the kind of content a merge would carry over. The closing bracket in the search
  // keeps it from matching </Configs>.
  text.replace(text.find("</Config>"), 0, "<Secret>root only</Secret>");
  const std::string target = env_.path("elsewhere.xml");
  vtxtest::WriteFile(target, text);
  // The real file must go first, since create_symlink fails on a name that exists.
  std::filesystem::remove(dir + "/config.xml");
  std::filesystem::create_symlink(target, dir + "/config.xml");

  // Cleared so that the value checked below can only stem from this call.
  errno = 0;
  EXPECT_EQ(cfg_WriteConfigXml(nullptr, dir.c_str(), area.data(), 704, nullptr, 0, nullptr, nullptr,
                               nullptr, nullptr),
            -1);
  EXPECT_EQ(errno, 1465);  // an XML failure, its text naming the file
  EXPECT_NE(std::string(xml_GetErrorText()).find("Xml Load Failed"), std::string::npos)
      << xml_GetErrorText();
  // The two checks belong together: the link is still a link, so it was not replaced by a new
  // file, and its target has the old text, so nothing was written through it.
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/config.xml"));
  EXPECT_EQ(vtxtest::ReadFile(target), text);
}

}  // namespace
