// The XML document wrapper: every XML file of the system (config.xml, the
// channel files <kind>.xml, the schemas) is read and written through it.
//
// One process-wide status: once an operation has failed (negative status),
// every later operation does nothing, so a reader or writer runs its whole
// sequence of steps and looks at the status once at the end. The failure is
// described by xml_GetErrorText: source part, operation part, " - " and the
// message of the failed step. The state is unguarded: one caller at a time
// per process.
//
// Texts cross this interface as narrow Windows-1252 strings. Loading refuses
// any document with a DOCTYPE, expands no entity and fetches nothing.
// Saving replaces the file whole (temporary file and rename).
//
// Documents and nodes are reference-counted handles: the caller owns each
// one it receives and gives it back with xml_Release (xml_EndChildElement
// and xml_RemoveChild release one too). A document lives until the last
// handle of it or of any of its nodes is released; a node removed or
// replaced stays valid as long as its document lives.
#pragma once

#include <cstddef>
#include <cstdint>

struct XmlNode;
class XmlFileStage;
// A document is a node too: it can be the parent of the document element,
// comments and processing instructions.
using XmlDocument = XmlNode;

// Result codes, in the system's result-code convention: negative failed, 0
// success, positive success with a remark.
inline constexpr int32_t kXmlOk = 0;
inline constexpr int32_t kXmlFalse = 1;  // success with a remark (nothing there)
inline constexpr int32_t kXmlFail = static_cast<int32_t>(0x80004005);
inline constexpr int32_t kXmlAccessDenied = static_cast<int32_t>(0x80070005);
inline constexpr int32_t kXmlOutOfMemory = static_cast<int32_t>(0x8007000E);
inline constexpr int32_t kXmlInvalidArg = static_cast<int32_t>(0x80070057);
// The file to load does not exist.
inline constexpr int32_t kXmlFileNotFound = static_cast<int32_t>(0x800C0006);
// A document that is not well-formed: this base plus libxml2's error number.
inline constexpr int32_t kXmlParseErrorBase = static_cast<int32_t>(0xC00CE000);
// A document with a DOCTYPE.
inline constexpr int32_t kXmlDoctypeRefused = static_cast<int32_t>(0xC00CEFFF);

// The text of the fallback node that stands for a text with characters XML
// cannot hold.
inline constexpr const char* kXmlIllegalCharsText = "**** Illegal Characters in output stream ****";

// Document, status and error text.

// A new empty document and status 0 (source, operation and message stay);
// NULL when it cannot be made.
XmlDocument* xml_CreateDocument();
// Runs whatever the status. 0 loaded (the status untouched); 1 the file does
// not exist (status kXmlFileNotFound); -1 not well-formed, refused or not
// readable (status = the cause); another negative code when the loader
// itself fails (status untouched). A failed load leaves the document as it
// was.
int32_t xml_LoadFile(XmlDocument* doc, const char* path);
// 0 saved; -1 when blocked or doc is NULL; else the failure code.
int32_t xml_SaveFile(XmlDocument* doc, const char* path);
// xml_SaveFile in two steps, for a save that changes several files or none:
// xml_StageFile does all of it but putting the file in place (with the same
// failures and messages), and xml_PublishFile puts it there (a failure of
// that step is a save's failure too). The stage is discarded unless it is
// published.
int32_t xml_StageFile(XmlDocument* doc, const char* path, XmlFileStage* stage);
int32_t xml_PublishFile(XmlFileStage* stage, const char* path);
// The document element; NULL with the message "No Root element found" and
// status kXmlFalse when there is none.
XmlNode* xml_GetRootElement(XmlDocument* doc);

int32_t xml_GetStatus();
int32_t xml_ClearStatus();  // status 0; returns 0
// Sets the status and, when text is not NULL, the message (first 255
// characters).
void xml_SetStatus(int32_t code, const char* text);
void xml_SetErrorSource(const char* text);     // first 255 characters
void xml_SetErrorOperation(const char* text);  // first 255 characters
// Source part, operation part, " - ", message (at most kXmlErrorTextMax
// characters); valid until the next call.
inline constexpr size_t kXmlErrorTextMax = 1023;
const char* xml_GetErrorText();

// Node creation. Operations returning a result code give the failure's code
// (0 on success), or -1 when they did not run (blocked, or a node argument
// NULL).

XmlNode* xml_CreateElement(XmlDocument* doc, const char* name);
// A new element appended as the parent's last child.
XmlNode* xml_AddChildElement(XmlDocument* doc, const char* name, XmlNode* parent);
// A new element that replaces the parent's child element of the same
// qualified name (namespace ignored), or is appended when there is none.
XmlNode* xml_ReplaceOrAppendElement(XmlDocument* doc, const char* name, XmlNode* parent);
// Releases the node: 0, or 1 when an argument is NULL. Runs also when
// blocked.
int xml_EndChildElement(XmlDocument* doc, XmlNode* node);
// Sets the attribute, replacing one of the same name.
int32_t xml_CreateAndAddAttributeNode(XmlDocument* doc, const char* name, const char* value,
                                      XmlNode* element);
// A text with characters XML cannot hold is added as kXmlIllegalCharsText.
int32_t xml_CreateAndAddTextNode(XmlDocument* doc, const char* text, XmlNode* parent);
int32_t xml_CreateAndAddCDATANode(XmlDocument* doc, const char* text, XmlNode* parent);
// Appended to the document.
int32_t xml_CreateAndAddCommentNode(XmlDocument* doc, const char* text);
// Appended to the document. The target "xml" sets the XML declaration from
// the pseudo-attributes version, encoding and standalone in data.
int32_t xml_CreateAndAddPINode(XmlDocument* doc, const char* target, const char* data);
// A text node inserted before node.
int32_t xml_InsertTextBefore(XmlDocument* doc, const char* text, XmlNode* node);
int32_t xml_AppendChildToParent(XmlNode* child, XmlNode* parent);
// newNode inserted before node, under node's parent.
int32_t xml_InsertBefore(XmlNode* newNode, XmlNode* node);
// Detaches child from parent. The caller's child handle is released in
// every case.
int32_t xml_RemoveChild(XmlNode* parent, XmlNode* child);
// Indents the node's subtree one tab per level from depth (0 for the
// document element): each element on its own line, an element with element
// children closed on its own line. Returns the number of element children.
int xml_IndentTree(XmlDocument* doc, XmlNode* node, int depth);

// Navigation and reading. None (NULL) at the end of a list.

XmlNode* xml_FirstChild(XmlNode* node);
XmlNode* xml_LastChild(XmlNode* node);
XmlNode* xml_NextSibling(XmlNode* node);
XmlNode* xml_PreviousSibling(XmlNode* node);
// The first child element whose qualified name is name (namespace ignored).
XmlNode* xml_FindByName(XmlNode* node, const char* name);
// The first child element named element whose attribute equals value. A
// value that is a number compares as a number ("5" finds id="05"); a value
// in quotes compares as the text between them; any other as text.
XmlNode* xml_FindByAttribute(XmlNode* node, const char* element, const char* attribute,
                             const char* value);
// New strings that the caller frees with free().
// The node's name ("#text", "#comment" and the like for other nodes).
char* xml_getName(XmlNode* node);
// The value of the node's first text child; "" when there is none.
char* xml_getText(XmlNode* node);
// The attribute node of that name.
XmlNode* xml_getAttribute(XmlNode* node, const char* name);

struct XmlNamePair {
  char* name;  // freed by the caller with free()
  char* text;
};
// Fills pairs with the name and text of the node's element children, at
// most n; the number filled, or -1 at the first child that is not an
// element (the pairs already filled are the caller's).
int xml_IterateChan(XmlNode* node, XmlNamePair* pairs, int n);

// Whether the text is an XML name without a colon, as a namespace prefix
// must be.
bool xml_IsNCName(const char* text);

// Gives back one handle (of a document or a node); NULL is ignored.
void xml_Release(XmlNode* node);
