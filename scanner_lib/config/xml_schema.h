// XML schemas generated from structure descriptions, and the frame that the
// configuration XML files and their schemas share: the namespace a device
// directory's files live in, where their schemas lie, and the header every
// written file starts with.
//
// A device directory ZORPA_1 has the prefix ZORPA (its name cut at the last
// '_', at most five characters). Its files declare the namespace
// kXsdNamespaceBase "/" prefix (and "_" kind for channel files) as their
// default namespace; the schemas lie in SCHEMA beside the device
// directories, as <prefix>.xsd and <prefix>_<kind>.xsd.
#pragma once

#include <functional>
#include <string>

struct structs_type;
struct XmlNode;
using XmlDocument = XmlNode;

inline constexpr const char* kXsdNamespaceBase = "urn:quenvald:vantorix";
inline constexpr const char* kXsdSchemaNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr const char* kXsdInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char* kXsdCreatedComment = "Created Automatically by Velmora.";

// Appends to the element sequence of doc one declaration per field of the
// description, for the fields first .. n - 1 (n the number of fields, or
// limit when 0 < limit < n). Each is an "xs:element" named after the field
// holding an "xs:simpleType" that restricts a base type by the field
// type's name. Returns the XML wrapper's status: -1 at once when it is
// already negative or doc or sequence is NULL; after a failure the message
// names the field.
int xsd_AddTypeFields(XmlDocument* doc, XmlNode* sequence, const structs_type* type, int first,
                      int limit);
// The same for every field of the description, each declared with
// minOccurs 0: a file may leave any of them out.
int xsd_AddOptionalTypeFields(XmlDocument* doc, XmlNode* group, const structs_type* type);

// The namespace prefix of a device directory (at most five characters).
std::string xsd_Prefix(const std::string& dir);
// kXsdNamespaceBase "/" name, where name is the prefix or prefix_kind.
std::string xsd_NamespaceName(const std::string& name);

// Starts a new configuration document: the XML declaration, the comment and
// the document element with its namespace attributes (xmlns:xsi, the
// default namespace nsName, and xsi:schemaLocation pointing at
// ../SCHEMA/schemaFile). The document element, or NULL after a failure.
XmlNode* xsd_StartInstance(XmlDocument* doc, const char* rootName, const std::string& nsName,
                           const std::string& schemaFile);

// The document element of the file at path loaded into doc; or, when the
// file does not exist or fresh is set, of a new document begun with
// xsd_StartInstance. A file that is there but cannot be loaded leaves the
// wrapper's status negative (so nothing is saved over it) and gives NULL;
// so does a symbolic link or anything but a regular file at path.
XmlNode* xsd_LoadOrStartInstance(XmlDocument* doc, const std::string& path, bool fresh,
                                 const char* rootName, const std::string& nsName,
                                 const std::string& schemaFile);

// Writes one schema file of the device directory dir: the frame (with the
// namespace nsName declared for the prefix nsPrefix), the body that
// fillBody adds under "xs:schema", indentation, and the file fileName in the
// schema directory (made when missing). Nothing is written, and 0 returned,
// when the "WriteXML" mode is BIN. A nsPrefix that is not an XML name, or a
// dir without any separator, fails. 0, or -1 with errno 1465 (the full
// error text in the event log).
int xsd_WriteSchema(const char* dir, const std::string& nsPrefix, const std::string& fileName,
                    const std::function<void(XmlDocument* doc, XmlNode* schema)>& fillBody);
