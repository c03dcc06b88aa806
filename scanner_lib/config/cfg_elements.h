// Converting the elements of an XML element into a record, field by field
// of the record's structure description, as the configuration readers do,
// and the fields of a description as the writers walk them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct structs_type;
struct XmlNode;
using XmlDocument = XmlNode;

// A primitive field of a description: its dotted name, its type and its
// position from the record's start.
struct CfgField {
  std::string name;
  const structs_type* type;
  size_t offset;
};

// The primitive fields of a description, depth first in field order (the
// order structs_traverse lists them), each found once: converting a record
// walks this list instead of looking every name up again.
std::vector<CfgField> cfg_ListFields(const structs_type* type);

// Whether the field lies wholly within a record of size bytes.
bool cfg_FieldFits(const CfgField& field, size_t size);

// The field's text in the record (allocated under mtype, released with
// typed_mem_free), or NULL when it has none or does not lie within size
// bytes.
char* cfg_FieldText(const CfgField& field, const void* data, size_t size, const char* mtype);

// Puts one element per field of the record (size bytes) under parent, named
// after the field and holding its text: with replace, each replaces the
// parent's child of the same name or is appended; else appended. A field
// without a text, or outside the size bytes, gets no element. Stops when
// the XML wrapper's status turns negative.
void cfg_WriteElements(XmlDocument* doc, XmlNode* parent, const std::vector<CfgField>& fields,
                       const void* data, size_t size, bool replace);

struct CfgElementMessage {
  std::string_view before;   // text before "<name>"
  std::string_view between;  // text between "<name>" and the reason
};

// For each field name of type (depth first, dotted), while the XML
// wrapper's status is 0: the child element of that name of parent, when
// there is one, is converted into data (size bytes), its name and a comma
// are appended to *names, and it is removed from parent. A text that does
// not convert, or a field that lies outside the size bytes, sets the status
// to -1 with before, "<name>", between and the reason. 0, or -1.
int cfg_ConvertElements(XmlNode* parent, const structs_type* type, void* data, size_t size,
                        std::string* names, CfgElementMessage message);

// Sets the wrapper's status to -1 with the message.
void cfg_FailXml(const std::string& message);
