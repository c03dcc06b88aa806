/*
 * Builds XML schemas from field type tables and starts or reloads the XML instance files that
 * refer to them. xsd_WriteSchema makes the document and its schema element, lets the fillBody
 * callback add the content, then indents and saves it. The field functions turn a type's field
 * list into one element each, with a simple type whose restriction depends on the field's type
 * name. Steps are mostly unchecked because the process-wide XML status blocks whatever follows a
 * failure, so it is read at the end of a sequence or after each field.
 */
#include "config/xml_schema.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "config/cfg_elements.h"
#include "config/cfg_fileio.h"
#include "config/desc_library.h"
#include "config/struct_fieldtypes.h"
#include "config/xml_document.h"
#include "config/xml_status.h"
#include "database/process_util.h"
#include "platform/os_ascii.h"
#include "platform/os_error.h"
#include "platform/os_path.h"
#include "platform/os_security.h"
#include "structs/structs_types.h"

namespace {

// Matches the 255 characters of message that xml_SetStatus keeps.
constexpr size_t kMessageMax = 255;
constexpr size_t kPrefixMax = 5;

std::string lower(const char* text) {
  std::string out(text != nullptr ? text : "");
  for (char& c : out) c = os_AsciiLower(c);
  return out;
}

// The result is dropped on purpose: a failure stays in the status, and a NULL element makes the
// call do nothing.
void set_attribute(XmlDocument* doc, XmlNode* element, const char* name, const std::string& value) {
  xml_CreateAndAddAttributeNode(doc, name, value.c_str(), element);
}

// An "xs:restriction" of the simple type; base NULL gives none.
XmlNode* add_restriction(XmlDocument* doc, XmlNode* simple, const char* base) {
  // The caller owns the returned handle and must give it back with xml_EndChildElement, after
  // adding its facets.
  XmlNode* r = xml_AddChildElement(doc, "xs:restriction", simple);
  if (base != nullptr) set_attribute(doc, r, "base", base);
  return r;
}

void add_facet(XmlDocument* doc, XmlNode* restriction, const char* facet,
               const std::string& value) {
  XmlNode* f = xml_AddChildElement(doc, facet, restriction);
  set_attribute(doc, f, "value", value);
  xml_EndChildElement(doc, f);
}

void add_enumerations(XmlDocument* doc, XmlNode* simple, const structs_id* list) {
  XmlNode* r = add_restriction(doc, simple, "xs:string");
  // The list ends at the entry whose id is NULL. A NULL list leaves a restriction without facets,
  // which admits any string.
  for (const structs_id* id = list; id != nullptr && id->id != nullptr; ++id)
    add_facet(doc, r, "xs:enumeration", id->id);
  xml_EndChildElement(doc, r);
}

void add_max_length(XmlDocument* doc, XmlNode* simple, size_t length) {
  XmlNode* r = add_restriction(doc, simple, "xs:string");
  add_facet(doc, r, "xs:maxLength", std::to_string(length));
  xml_EndChildElement(doc, r);
}

// The integer base types by kind code (signed and unsigned codes alike);
// a code without one falls back to a string.
const char* integer_base(int code, bool is_unsigned) {
  static constexpr const char* kSigned[] = {"xs:byte", "xs:short", "xs:int", "xs:long"};
  static constexpr const char* kUnsigned[] = {"xs:unsignedByte", "xs:unsignedShort",
                                              "xs:unsignedInt", "xs:unsignedLong"};
  // Codes 0 to 3 and 4 to 7 share the four widths through the low two bits; signedness comes from
  // the caller's type name, not from the code. Code 5 with is_unsigned set gives 5 & 3 = 1,
  // "xs:unsignedShort".
  if (code < 0 || code > 7) return "xs:string";
  return is_unsigned ? kUnsigned[code & 3] : kSigned[code & 3];
}

// The content of a field's simple type, chosen by its type's name. A type
// the mapping does not know is a plain string, so the schema stays valid.
void fill_simple_type(XmlDocument* doc, XmlNode* simple, const structs_type* type) {
  // Names compare without regard to ASCII case. The order of the branches matters for
  // "fixedstring": the one that tests binify must come before the general one. With size 16 the
  // first allows 15 characters, the second 16.
  const std::string name = lower(type->name);
  if (name == "id") {
    add_enumerations(doc, simple, static_cast<const structs_id*>(type->args[0].v));
  } else if (name == "bitfield") {
    // A bitfield keeps its id list in the third argument, where an id type has it in the first.
    add_enumerations(doc, simple, static_cast<const structs_id*>(type->args[2].v));
  } else if (name == "boolean") {
    static constexpr structs_id kOffOn[] = {{"Off", 0, 0}, {"On", 1, 0}, {nullptr, 0, 0}};
    add_enumerations(doc, simple, kOffOn);
  } else if (name == "fixedstring" && type->binify != fixedstring_Binify) {
    // The strict fixed-length string of a description library keeps its
    // terminator inside the field, and refuses a text that leaves no room.
    add_max_length(doc, simple, type->size > 0 ? type->size - 1 : 0);
  } else if (name == "chanconfignstring" || name == "fixedstring" || name == "linktagnstring") {
    add_max_length(doc, simple, type->size);
  } else if (name == "fixeddata") {
    // The text may be twice as long as the field: size 8 gives a maxLength of 16.
    add_max_length(doc, simple, 2 * type->size);
  } else if (name == "time") {
    add_max_length(doc, simple, 19);
  } else if (name == "stime") {
    add_max_length(doc, simple, 9);
  } else if (name == "int" || name == "uint") {
    // No facet is needed, so the new restriction's handle is released at once; the node stays in
    // the tree.
    xml_EndChildElement(
        doc, add_restriction(doc, simple, integer_base(type->args[0].i, name == "uint")));
  } else if (name == "float") {
    const int precision = type->args[0].i;
    const char* base = precision == 0 ? "xs:float" : precision == 1 ? "xs:double" : "xs:string";
    xml_EndChildElement(doc, add_restriction(doc, simple, base));
  } else {
    xml_EndChildElement(doc, add_restriction(doc, simple, "xs:string"));
  }
}

bool has_separator(const std::string& path) {
  return path.find_first_of("\\/") != std::string::npos;
}

}  // namespace

namespace {

// limit is an end index, not a count: first 2 and limit 5 over eight fields gives fields 2, 3 and
// 4. A limit of zero or less, or past the end, means all remaining fields, and a negative first
// starts at 0.
int add_type_fields(XmlDocument* doc, XmlNode* sequence, const structs_type* type, int first,
                    int limit, bool optional) {
  if (xml_GetStatus() < 0 || doc == nullptr || sequence == nullptr) return -1;
  const std::vector<CfgField> fields = cfg_ListFields(type);
  int n = static_cast<int>(fields.size());
  if (limit > 0 && limit < n) n = limit;
  for (int i = first < 0 ? 0 : first; i < n; ++i) {
    const CfgField& field = fields[static_cast<size_t>(i)];
    XmlNode* element = xml_AddChildElement(doc, "xs:element", sequence);
    set_attribute(doc, element, "name", field.name);
    if (optional) set_attribute(doc, element, "minOccurs", "0");
    XmlNode* simple = xml_AddChildElement(doc, "xs:simpleType", element);
    if (simple != nullptr) fill_simple_type(doc, simple, field.type);
    // Releasing runs even when the status is negative, so both handles are given back before the
    // loop can break.
    xml_EndChildElement(doc, simple);
    xml_EndChildElement(doc, element);
    if (xml_GetStatus() < 0) {
      // Puts the field's name before the message and keeps the code. Stopping here leaves the
      // message naming the field that failed first.
      const std::string message = "<" + field.name + "> " + xmlst_Message();
      xml_SetStatus(xml_GetStatus(), message.substr(0, kMessageMax).c_str());
      break;
    }
  }
  // This is the process-wide status, so it can also be a positive remark; only a negative value
  // means failure.
  return xml_GetStatus();
}

}  // namespace

int xsd_AddTypeFields(XmlDocument* doc, XmlNode* sequence, const structs_type* type, int first,
                      int limit) {
  return add_type_fields(doc, sequence, type, first, limit, false);
}

int xsd_AddOptionalTypeFields(XmlDocument* doc, XmlNode* group, const structs_type* type) {
  return add_type_fields(doc, group, type, 0, 0, true);
}

// Takes the last path component, cuts it at its last underscore and keeps at most five characters:
// "data/ABCDEFG_01" gives "ABCDEFG", then "ABCDE". A path ending in a separator gives an empty
// string.
std::string xsd_Prefix(const std::string& dir) {
  const size_t slash = dir.find_last_of("\\/");
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  const size_t under = name.find_last_of('_');
  if (under != std::string::npos) name.resize(under);
  if (name.size() > kPrefixMax) name.resize(kPrefixMax);
  return name;
}

std::string xsd_NamespaceName(const std::string& name) {
  return std::string(kXsdNamespaceBase) + "/" + name;
}

// Returns the root handle, which the caller must release, or NULL after a failure. The order of
// the calls is the order in the file, since comment and root are each appended to the document.
XmlNode* xsd_StartInstance(XmlDocument* doc, const char* rootName, const std::string& nsName,
                           const std::string& schemaFile) {
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8'");
  xml_CreateAndAddCommentNode(doc, kXsdCreatedComment);
  XmlNode* root = xml_AddChildElement(doc, rootName, doc);
  set_attribute(doc, root, "xmlns:xsi", kXsdInstanceNamespace);
  set_attribute(doc, root, "xmlns", nsName);
  // The attribute holds a pair, namespace then location, separated by a space.
  set_attribute(doc, root, "xsi:schemaLocation", nsName + " ../SCHEMA/" + schemaFile);
  return root;
}

XmlNode* xsd_LoadOrStartInstance(XmlDocument* doc, const std::string& path, bool fresh,
                                 const char* rootName, const std::string& nsName,
                                 const std::string& schemaFile) {
  if (fresh) return xsd_StartInstance(doc, rootName, nsName, schemaFile);
  // What is loaded here is carried into the file written: never a symbolic
  // link's target, nor anything but a regular file.
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is refused here. A missing file passes on
  // to xml_LoadFile, which reports it as 1.
  if (lstat(os_NativePath(path).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    cfg_FailXml("Xml Load Failed (" + path + ")");
    return nullptr;
  }
  const int32_t loaded = xml_LoadFile(doc, path.c_str());
  if (loaded == 1) {
    // The missing file left a negative status, which would block every step of building the new
    // document.
    xml_ClearStatus();
    return xsd_StartInstance(doc, rootName, nsName, schemaFile);
  }
  if (loaded == 0) return xml_GetRootElement(doc);
  // A document that was refused or malformed has already set the status to its cause, which is
  // kept. Other loader failures leave the status untouched, so one is set here.
  if (xml_GetStatus() >= 0) cfg_FailXml("Xml Load Failed (" + path + ")");
  return nullptr;
}

int xsd_WriteSchema(const char* dir, const std::string& nsPrefix, const std::string& fileName,
                    const std::function<void(XmlDocument* doc, XmlNode* schema)>& fillBody) {
  if (dir == nullptr || cfg_GetWriteXmlMode(dir) == 0) return 0;
  const std::string d(dir);
  xml_SetErrorSource(cfgio_LastComponent(d).c_str());
  xml_SetErrorOperation("Creating Schema");
  // Also resets the status to 0, so a failure left from earlier work does not block this schema;
  // the source and operation texts set above stay.
  XmlDocument* doc = xml_CreateDocument();
  if (doc == nullptr) return cfg_ReportXmlFailure();
  const std::string ns = xsd_NamespaceName(nsPrefix);
  // The prefix becomes an XML name in the schema: a directory name that
  // cannot be one gives no schema rather than a malformed one.
  if (!xml_IsNCName(nsPrefix.c_str()))
    xml_SetStatus(-1,
                  ("Invalid namespace prefix '" + nsPrefix + "'").substr(0, kMessageMax).c_str());
  // After a refused prefix the status is negative, so the building steps from here on do nothing
  // and control runs down to the release and the report.
  xml_CreateAndAddPINode(doc, "xml", "version='1.0' encoding='UTF-8' standalone='yes'");
  xml_CreateAndAddCommentNode(doc, kXsdCreatedComment);
  XmlNode* schema = xml_AddChildElement(doc, "xs:schema", doc);
  set_attribute(doc, schema, "xmlns:xs", kXsdSchemaNamespace);
  set_attribute(doc, schema, "xmlns:xsi", kXsdInstanceNamespace);
  set_attribute(doc, schema, ("xmlns:" + nsPrefix).c_str(), ns);
  set_attribute(doc, schema, "targetNamespace", ns);
  // The files put their elements in the target namespace through a default
  // namespace, so local declarations must be qualified too.
  set_attribute(doc, schema, "elementFormDefault", "qualified");
  if (schema != nullptr) fillBody(doc, schema);
  // Indenting comes after fillBody because it works on the finished subtree; depth 0 marks the
  // document element.
  xml_IndentTree(doc, schema, 0);
  xml_EndChildElement(doc, schema);
  if (xml_GetStatus() >= 0) {
    if (!has_separator(d)) {
      xml_SetStatus(-1, "Invalid Pathname");
    } else {
      const std::string schema_dir = cfgio_Parent(d) + "\\SCHEMA";
      // A directory that cannot be made shows as the failed save.
      if (const OsSecurityAttributes* sa = os_GetSecurityAttributes(); sa != nullptr) {
        OsErrorKeeper keep;
        os_MakeSecureDirs(os_NativePath(schema_dir).c_str(), sa);
      }
      xml_SaveFile(doc, (schema_dir + "\\" + fileName).c_str());
    }
  }
  // The status is kept outside the document, so it can still be read and reported after the
  // release.
  xml_Release(doc);
  if (xml_GetStatus() < 0) return cfg_ReportXmlFailure();
  return 0;
}
