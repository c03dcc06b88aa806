// Converting the elements of an XML element into a record, field by field
// of the record's structure description, as the configuration readers do.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct structs_type;
struct XmlNode;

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
