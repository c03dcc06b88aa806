/*
 * Wraps libxml2 documents in reference-counted handles and offers calls to load, build, search,
 * edit and save them. A document handle and its node handles share one XmlDocState, which lives
 * until the last of their references is released; hand_out adds a reference and xml_Release drops
 * one. Child nodes are created detached, checked by check_insert and then linked by link_before,
 * and a removed or replaced node stays in memory for its handles. Saving goes in two steps,
 * staging the bytes and then publishing them. Calls that test xmlst_Blocked() give up at once
 * while it is true.
 */
#include "config/xml_document.h"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/xml_file.h"
#include "config/xml_status.h"
#include "config/xml_text.h"
#include "platform/os_path.h"

struct XmlDocState;

// One handle stands for one libxml2 node, however often it is handed out; refs counts the
// hand-outs not yet released. The document handle has the same type, with node pointing at the
// xmlDoc.
struct XmlNode {
  XmlDocState* state;
  xmlNodePtr node;
  uint32_t refs;
};

// A document and everything handed out of it. Nodes are never freed one by
// one: whatever was created or detached stays in `floating` and is freed
// with the document, so a removed node's handle stays usable.
struct XmlDocState {
  xmlDocPtr doc = nullptr;
  std::vector<xmlDocPtr> retired;  // replaced by a later load
  std::vector<std::unique_ptr<XmlNode>> handles;
  // A node stays in this set after it has been linked into a tree, so membership alone does not
  // mean it is detached; destroy looks at its parent.
  std::unordered_set<xmlNodePtr> floating;
  uint64_t refs = 0;
  bool has_decl = false;
  XmlNode* doc_handle = nullptr;
};

namespace {

const xmlChar* X(const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); }
std::string_view S(const xmlChar* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
}

void init_once() {
  static const bool done = [] {
    xmlInitParser();
    return true;
  }();
  (void)done;
}

void destroy(XmlDocState* st) {
  // Roots first: a floating node inside another floating subtree goes with
  // it.
  std::vector<xmlNodePtr> roots;
  // The roots are collected before any is freed, because freeing one also frees the floating nodes
  // below it, whose parent could then no longer be read. A node with a parent belongs to a
  // document or to another floating tree.
  for (xmlNodePtr n : st->floating)
    if (n->parent == nullptr) roots.push_back(n);
  // Floating trees go before the documents, since xmlFreeNode looks up the string dictionary
  // through the node's document.
  for (xmlNodePtr n : roots) xmlFreeNode(n);
  if (st->doc != nullptr) xmlFreeDoc(st->doc);
  for (xmlDocPtr d : st->retired) xmlFreeDoc(d);
  delete st;
}

// The handle is found again through the node's _private field, so the same node gives the same
// handle each time. A handle whose count fell to zero stays in handles and is revived here. Each
// call adds one reference that must be given back with xml_Release; a null node gives null and
// adds none.
XmlNode* hand_out(XmlDocState* st, xmlNodePtr n) {
  if (n == nullptr) return nullptr;
  auto* h = static_cast<XmlNode*>(n->_private);
  if (h == nullptr) {
    auto owned = std::make_unique<XmlNode>(XmlNode{st, n, 0});
    h = owned.get();
    st->handles.push_back(std::move(owned));
    n->_private = h;
  }
  ++h->refs;
  ++st->refs;
  return h;
}

xmlDocPtr doc_of(XmlNode* h) { return h->state->doc; }

// Narrow caller text to UTF-8; false when it cannot be converted.
bool convert(const char* text, std::string* out) {
  if (text == nullptr) return false;
  try {
    *out = xmltext_Utf8FromNarrow(text);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

std::string shown(const char* text) { return text != nullptr ? text : ""; }

std::string bstr_failed(const char* text) { return "BstrFromChar('" + shown(text) + "') failed"; }

char* dup_narrow(std::string_view utf8) {
  const std::string narrow = xmltext_NarrowFromUtf8(utf8);
  auto* out = static_cast<char*>(std::malloc(narrow.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, narrow.c_str(), narrow.size() + 1);
  return out;
}

// A node with prefix "a" and name "b" gives "a:b". Names are compared in this form, by prefix and
// not by namespace URI, so an element created with "a:b" as its plain name matches a loaded one
// with that prefix.
std::string qualified_name(const xmlNode* n) {
  std::string name(S(n->name));
  if (n->ns != nullptr && n->ns->prefix != nullptr)
    name = std::string(S(n->ns->prefix)) + ":" + name;
  return name;
}

bool is_valid_name(const std::string& utf8) {
  return !utf8.empty() && xmlValidateName(X(utf8), 0) == 0;
}

bool is_ancestor_or_self(const xmlNode* a, const xmlNode* n) {
  for (const xmlNode* p = n; p != nullptr; p = p->parent)
    if (p == a) return true;
  return false;
}

// Whether child may stand under parent (in place of `replaced`, when given).
int32_t check_insert(xmlNodePtr parent, xmlNodePtr child, xmlNodePtr replaced) {
  // Nodes made or loaded before a later xml_LoadFile belong to the retired document and are
  // refused here, even though they share the state.
  if (child->doc != parent->doc) return kXmlInvalidArg;
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE) return kXmlFail;
  switch (child->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: break;
    default: return kXmlFail;
  }
  // Putting a node under itself or its own descendant would close a cycle in the tree.
  if (is_ancestor_or_self(child, parent)) return kXmlFail;
  if (parent->type == XML_DOCUMENT_NODE) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) return kXmlFail;
    // A document holds one root element. The child itself is passed over so that the root can be
    // moved among the document's children, and replaced is passed over because it is about to
    // leave.
    if (child->type == XML_ELEMENT_NODE) {
      for (xmlNodePtr c = parent->children; c != nullptr; c = c->next)
        if (c->type == XML_ELEMENT_NODE && c != child && c != replaced) return kXmlFail;
    }
  }
  return kXmlOk;
}

// Links n under parent before ref (at the end when ref is NULL). libxml2's
// own insertion merges adjacent text nodes and frees one of them, which
// would leave a handle dangling; this never frees anything.
void link_before(xmlNodePtr parent, xmlNodePtr ref, xmlNodePtr n) {
  // Unlinking comes first so that parent->last and ref->prev are read without n: if n was the last
  // child or stood just before ref, it would otherwise be linked to itself. n must not be ref, and
  // the caller must have passed check_insert.
  xmlUnlinkNode(n);
  n->parent = parent;
  if (ref == nullptr) {
    n->prev = parent->last;
    n->next = nullptr;
    if (parent->last != nullptr)
      parent->last->next = n;
    else
      parent->children = n;
    parent->last = n;
  } else {
    n->next = ref;
    n->prev = ref->prev;
    if (ref->prev != nullptr)
      ref->prev->next = n;
    else
      parent->children = n;
    ref->prev = n;
  }
}

void detach(XmlDocState* st, xmlNodePtr n) {
  xmlUnlinkNode(n);
  st->floating.insert(n);
}

xmlNodePtr new_node(XmlDocState* st, xmlNodePtr n) {
  if (n != nullptr) st->floating.insert(n);
  return n;
}

// Element content whitespace is not kept when loading: indentation is made
// afresh on every save, so a load and save give the same bytes. A text of
// blanks that is an element's only content is data and stays.
void strip_layout_whitespace(xmlNodePtr node) {
  // If a holds a line break and an element b, and b holds one blank, the line break goes because a
  // has an element child, while the blank stays because b has none. The nodes are freed outright,
  // which is possible only because no handle to the freshly parsed tree exists yet.
  bool has_element = false;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE) has_element = true;
  xmlNodePtr c = node->children;
  while (c != nullptr) {
    xmlNodePtr next = c->next;
    if (c->type == XML_ELEMENT_NODE) {
      strip_layout_whitespace(c);
    } else if (has_element && c->type == XML_TEXT_NODE && xmlIsBlankNode(c)) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
}

bool starts_with_declaration(std::string_view data) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  // The byte after the five characters must be a blank, so a processing instruction such as
  // xml-stylesheet is not taken for a declaration.
  if (data.size() < 6 || data.substr(0, 5) != "<?xml") return false;
  const char c = data[5];
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct LoadState {
  bool doctype = false;
  int level = 0;  // of the error kept: the first fatal one, else the first
  int code = 0;
  int line = 0;
  std::string message;
};

// Takes the place of libxml2's own handler, so no DTD is set up; the flag lets xml_LoadFile tell
// this stop from an ordinary parse error.
void on_internal_subset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  static_cast<LoadState*>(ctxt->_private)->doctype = true;
  xmlStopParser(ctxt);
}

void on_parse_error(void* ctx, xmlErrorPtr err) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(ctx);
  auto* ls = static_cast<LoadState*>(ctxt->_private);
  if (err == nullptr || err->level <= XML_ERR_WARNING) return;
  // After an error of level XML_ERR_ERROR a second such error is ignored, a fatal one replaces it,
  // and from then on nothing does.
  if (ls->level == XML_ERR_FATAL || (ls->level != 0 && err->level != XML_ERR_FATAL)) return;
  ls->level = err->level;
  ls->message.clear();
  ls->code = err->code;
  ls->line = err->line;
  if (err->message != nullptr) {
    ls->message = err->message;
    for (char& ch : ls->message)
      if (ch == '\n' || ch == '\r') ch = ' ';
    while (!ls->message.empty() && (ls->message.back() == '\n' || ls->message.back() == ' '))
      ls->message.pop_back();
  }
}

// Keeps libxml2 quiet on standard error while saving; failures are ours to
// report.
class QuietErrors {
 public:
  QuietErrors() : old_(xmlStructuredError), old_ctx_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(nullptr, [](void*, xmlErrorPtr) {});
  }
  ~QuietErrors() { xmlSetStructuredErrorFunc(old_ctx_, old_); }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc old_;
  void* old_ctx_;
};

// The XPath number value of a text: optional blanks, an optional '-',
// digits with an optional fraction, optional blanks; anything else is none.
bool xpath_number(std::string_view s, bool allow_blanks, double* out) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (allow_blanks) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  }
  // The form is scanned by hand because from_chars would also accept exponents and words such as
  // inf: "1e3" stops at the e and is refused, and "." is refused for having no digit.
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0 || i != s.size()) return false;
  std::string text(s);
  // Gives the number a digit before the point and drops a point with nothing after it: "-.5"
  // becomes "-0.5", ".5" becomes "0.5" and "5." becomes "5".
  if (text[0] == '-' && text.size() > 1 && text[1] == '.') text.insert(1, "0");
  if (text[0] == '.') text.insert(0, "0");
  if (text.back() == '.') text.pop_back();
  const auto res = std::from_chars(text.data(), text.data() + text.size(), *out);
  return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

std::string attribute_value(xmlNodePtr attr) {
  std::string value;
  for (xmlNodePtr t = attr->children; t != nullptr; t = t->next)
    if (t->type == XML_TEXT_NODE) value += S(t->content);
  return value;
}

// xmlAttr and xmlNode begin with the same fields up to and including ns, which is what lets an
// attribute pass as a node here and in qualified_name, hand_out and detach.
xmlNodePtr find_attribute(xmlNodePtr element, const std::string& name) {
  if (element->type != XML_ELEMENT_NODE) return nullptr;
  for (xmlAttrPtr a = element->properties; a != nullptr; a = a->next) {
    auto* n = reinterpret_cast<xmlNodePtr>(a);
    if (qualified_name(n) == name) return n;
  }
  return nullptr;
}

xmlNodePtr find_child_element(xmlNodePtr node, const std::string& name) {
  if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE) return nullptr;
  for (xmlNodePtr c = node->children; c != nullptr; c = c->next)
    if (c->type == XML_ELEMENT_NODE && qualified_name(c) == name) return c;
  return nullptr;
}

// The pseudo-attributes of an XML declaration into the document.
int32_t set_declaration(XmlDocState* st, std::string_view data) {
  // Everything is parsed into locals first, so a refused declaration leaves the document as it
  // was. A pseudo-attribute that is left out falls back to these defaults rather than to the
  // document's earlier value, and -1 makes libxml2 write no standalone part.
  std::string version = "1.0", encoding;
  int standalone = -1;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t i = 0;
  for (;;) {
    while (i < data.size() && blank(data[i])) ++i;
    if (i == data.size()) break;
    const size_t name_start = i;
    while (i < data.size() && data[i] != '=' && !blank(data[i])) ++i;
    const std::string_view name = data.substr(name_start, i - name_start);
    while (i < data.size() && blank(data[i])) ++i;
    if (i == data.size() || data[i] != '=') return kXmlInvalidArg;
    ++i;
    while (i < data.size() && blank(data[i])) ++i;
    if (i == data.size() || (data[i] != '\'' && data[i] != '"')) return kXmlInvalidArg;
    const char quote = data[i++];
    const size_t end = data.find(quote, i);
    if (end == std::string_view::npos) return kXmlInvalidArg;
    const std::string value(data.substr(i, end - i));
    i = end + 1;
    if (name == "version" && value == "1.0") {
      version = value;
    } else if (name == "encoding" && !value.empty()) {
      xmlCharEncodingHandlerPtr h = xmlFindCharEncodingHandler(value.c_str());
      if (h == nullptr) return kXmlInvalidArg;
      xmlCharEncCloseFunc(h);
      encoding = value;
    } else if (name == "standalone" && (value == "yes" || value == "no")) {
      standalone = value == "yes" ? 1 : 0;
    } else {
      return kXmlInvalidArg;
    }
  }
  xmlDocPtr doc = st->doc;
  xmlFree(const_cast<xmlChar*>(doc->version));
  doc->version = xmlStrdup(X(version));
  xmlFree(const_cast<xmlChar*>(doc->encoding));
  doc->encoding = encoding.empty() ? nullptr : xmlStrdup(X(encoding));
  doc->standalone = standalone;
  st->has_decl = true;
  return kXmlOk;
}

bool has_reserved_pi_target(std::string_view t) {
  return t.size() == 3 && (t[0] == 'x' || t[0] == 'X') && (t[1] == 'm' || t[1] == 'M') &&
         (t[2] == 'l' || t[2] == 'L');
}

int32_t insert_before(XmlNode* new_node, XmlNode* node) {
  if (new_node->state != node->state) return kXmlInvalidArg;
  xmlNodePtr ref = node->node;
  xmlNodePtr n = new_node->node;
  if (ref->type == XML_ATTRIBUTE_NODE || ref->parent == nullptr) return kXmlFail;
  // link_before would unlink the node and then link it to itself.
  if (n == ref) return kXmlOk;
  const int32_t hr = check_insert(ref->parent, n, nullptr);
  if (hr != kXmlOk) return hr;
  link_before(ref->parent, ref, n);
  return kXmlOk;
}

// The document's bytes in the encoding. kXmlOk, or the failure's code.
int32_t serialize(XmlDocState* st, const char* encoding, std::string* out) {
  xmlBufferPtr buf = xmlBufferCreate();
  if (buf == nullptr) return kXmlOutOfMemory;
  xmlSaveCtxtPtr ctxt = xmlSaveToBuffer(buf, encoding, st->has_decl ? 0 : XML_SAVE_NO_DECL);
  int rc = -1;
  if (ctxt != nullptr) {
    rc = xmlSaveDoc(ctxt, st->doc) < 0 ? -1 : 0;
    // Closing flushes what is still buffered, so buf is complete only afterwards, and a failure
    // here counts as a failed save.
    if (xmlSaveClose(ctxt) < 0) rc = -1;
  }
  if (rc == 0)
    out->assign(reinterpret_cast<const char*>(xmlBufferContent(buf)),
                static_cast<size_t>(xmlBufferLength(buf)));
  xmlBufferFree(buf);
  return rc == 0 ? kXmlOk : kXmlFail;
}

// Whether the bytes load as a document again.
bool reads_back(const std::string& bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return false;
  xmlDocPtr doc = xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  xmlFreeDoc(doc);
  return true;
}

XmlNode* navigate(XmlNode* node, xmlNodePtr (*step)(xmlNodePtr)) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  return hand_out(node->state, step(node->node));
}

}  // namespace

// The returned handle carries the first reference, and the document starts empty and without a
// declaration. xmlDoc begins with the same fields as xmlNode, so it can be handed out through the
// cast and use the same _private slot.
XmlDocument* xml_CreateDocument() {
  init_once();
  auto* st = new (std::nothrow) XmlDocState;
  xmlDocPtr doc = st != nullptr ? xmlNewDoc(BAD_CAST "1.0") : nullptr;
  if (doc == nullptr) {
    delete st;
    xmlst_Fail(kXmlOutOfMemory, "xml_CreateDocument() failed " + xmlst_Hex(kXmlOutOfMemory));
    return nullptr;
  }
  st->doc = doc;
  st->doc_handle = hand_out(st, reinterpret_cast<xmlNodePtr>(doc));
  xml_ClearStatus();
  return st->doc_handle;
}

// Parses the file into a separate tree and swaps it in only at the end, so a file that is refused
// leaves the document with its old content. Returns kXmlOk, 1 for a null path or a file that is
// not found, kXmlOutOfMemory when no parser context can be made, and -1 for other failures. Unlike
// the editing calls it does not test xmlst_Blocked().
int32_t xml_LoadFile(XmlDocument* doc, const char* path) {
  if (doc == nullptr) return -1;
  if (path == nullptr) return 1;
  XmlDocState* st = doc->state;
  const std::string native = os_NativePath(path);
  std::string data;
  // The parser takes at most INT_MAX bytes; a larger file is refused unread.
  if (xmlfile_Read(native, static_cast<size_t>(INT_MAX), &data) != 0) {
    const int32_t err = errno;
    if (err == 2 || err == 3) {
      xmlst_Fail(kXmlFileNotFound, "Xml Load Failed (" + shown(path) + "), File Not Found");
      return 1;
    }
    const int32_t hr = xmlst_FromWindowsError(err);
    const std::string reason = err == 5   ? "Access is denied."
                               : err == 8 ? "Not enough memory."
                                          : "System error " + std::to_string(err) + ".";
    xmlst_Fail(hr, "Xml Load Failed (" + shown(path) + ") " + reason + " " + xmlst_Hex(hr, 8));
    return -1;
  }
  LoadState ls;
  xmlDocPtr parsed = nullptr;
  bool well_formed = false;
  if (data.empty()) {
    ls.code = XML_ERR_DOCUMENT_EMPTY;
    ls.message = "Document is empty";
  } else {
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(data.data(), static_cast<int>(data.size()));
    if (ctxt == nullptr) return kXmlOutOfMemory;
    xmlCtxtUseOptions(ctxt, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ctxt->_private = &ls;
    // A DOCTYPE stops the parser before anything it declares is read.
    ctxt->sax->internalSubset = on_internal_subset;
    ctxt->sax->serror = on_parse_error;
    xmlParseDocument(ctxt);
    // The tree is taken out of the context, which is freed next; from here this function must free
    // it or store it in the state.
    parsed = ctxt->myDoc;
    ctxt->myDoc = nullptr;
    well_formed = ctxt->wellFormed != 0;
    xmlFreeParserCtxt(ctxt);
  }
  // An error kept in ls does not refuse the file by itself: a namespace error, for instance, can
  // leave the document well-formed, and it then loads.
  if (ls.doctype || !well_formed || parsed == nullptr) {
    if (parsed != nullptr) xmlFreeDoc(parsed);
    int32_t hr;
    std::string reason;
    if (ls.doctype) {
      hr = kXmlDoctypeRefused;
      reason = "DTD is prohibited.";
    } else {
      // Keeps the parser's code within 1 to 0xFFE above the base: code 4 gives base + 4, code 5000
      // gives base + 4094 and a missing code gives base + 1.
      hr = kXmlParseErrorBase + std::min(ls.code > 0 ? ls.code : 1, 0xFFE);
      reason = ls.message.empty() ? std::string() : xmltext_NarrowFromUtf8(ls.message);
      if (!reason.empty() && ls.line > 0) reason += " (line " + std::to_string(ls.line) + ")";
    }
    if (reason.empty())
      xmlst_Fail(hr, "Xml Load Failed (" + shown(path) + ")");
    else
      xmlst_Fail(hr, "Xml Load Failed (" + shown(path) + ") " + reason + " " + xmlst_Hex(hr, 8));
    return -1;
  }
  // Done before the tree is attached to the state, while no handle can point at a node that gets
  // freed.
  if (xmlDocGetRootElement(parsed) != nullptr)
    strip_layout_whitespace(xmlDocGetRootElement(parsed));
  // Handles of the old content stay valid: that tree is kept until the end.
  st->doc->_private = nullptr;
  st->retired.push_back(st->doc);
  st->doc = parsed;
  st->has_decl = starts_with_declaration(data);
  parsed->_private = st->doc_handle;
  // The document handle moves to the new tree, so callers keep using the pointer they have;
  // handles to nodes of the old tree still point into the retired one.
  st->doc_handle->node = reinterpret_cast<xmlNodePtr>(parsed);
  return kXmlOk;
}

namespace {

// The failure of putting a document into its file.
int32_t save_failed(const char* path) {
  // errno must still be that of the failed file call, so this is called straight after it.
  const int32_t hr = xmlst_FromWindowsError(errno);
  std::string what;
  switch (hr) {
    case kXmlAccessDenied: what = "Access Denied "; break;
    case kXmlOutOfMemory: what = "Out Of Memory "; break;
    case kXmlInvalidArg: what = "Invalid filename "; break;
    default: what = "Error "; break;
  }
  xmlst_Fail(hr, "Save XML File (" + shown(path) + ") failed, " + what + xmlst_Hex(hr));
  return hr;
}

}  // namespace

// Serializes the document and checks that the result can be parsed before anything is handed to
// xmlfile_Stage, so a document that cannot be read back is refused before the file step.
// xml_PublishFile must follow with the same stage to finish the save.
int32_t xml_StageFile(XmlDocument* doc, const char* path, XmlFileStage* stage) {
  if (xmlst_Blocked() || doc == nullptr) return -1;
  if (path == nullptr) {
    xmlst_Fail(-1, "VariantFromChar('') failed");
    return -1;
  }
  XmlDocState* st = doc->state;
  std::string bytes;
  {
    QuietErrors quiet;
    // A declared encoding is used only when the declaration will be written, because a reader
    // would otherwise have no declaration to learn it from.
    const char* encoding = st->doc->encoding != nullptr && st->has_decl
                               ? reinterpret_cast<const char*>(st->doc->encoding)
                               : "UTF-8";
    int32_t hr = serialize(st, encoding, &bytes);
    // An encoding that libxml2 writes but cannot read back (UTF-7 and the
    // like) would leave a file no one can load: such a document is saved
    // in UTF-8.
    if (hr == kXmlOk && std::string_view(encoding) != "UTF-8" && !reads_back(bytes))
      hr = serialize(st, "UTF-8", &bytes);
    // libxml2 writes a namespace's URI without escaping it, so a loaded
    // document whose URI holds '<' or '&' would be saved as a file no one
    // can load: such a save fails and the old file stays.
    if (hr == kXmlOk && !reads_back(bytes)) hr = kXmlFail;
    if (hr != kXmlOk) {
      xmlst_Fail(hr, "Save XML File (" + shown(path) + ") failed, " +
                         (hr == kXmlOutOfMemory ? "Out Of Memory " : "Error ") + xmlst_Hex(hr));
      return hr;
    }
  }
  if (xmlfile_Stage(os_NativePath(path), bytes, stage) != 0) return save_failed(path);
  return kXmlOk;
}

int32_t xml_PublishFile(XmlFileStage* stage, const char* path) {
  if (xmlst_Blocked() || stage == nullptr || !stage->ready()) return -1;
  if (xmlfile_Publish(stage) != 0) return save_failed(path);
  return kXmlOk;
}

int32_t xml_SaveFile(XmlDocument* doc, const char* path) {
  XmlFileStage stage;
  const int32_t hr = xml_StageFile(doc, path, &stage);
  return hr != kXmlOk ? hr : xml_PublishFile(&stage, path);
}

XmlNode* xml_GetRootElement(XmlDocument* doc) {
  if (xmlst_Blocked() || doc == nullptr) return nullptr;
  xmlNodePtr root = xmlDocGetRootElement(doc_of(doc));
  if (root == nullptr) {
    xmlst_Fail(kXmlFalse, "No Root element found");
    return nullptr;
  }
  return hand_out(doc->state, root);
}

// The element is not yet part of the tree: it waits in floating, and the caller places it and
// releases the handle. If it is never placed, it is freed with the document.
XmlNode* xml_CreateElement(XmlDocument* doc, const char* name) {
  if (xmlst_Blocked() || doc == nullptr) return nullptr;
  std::string n;
  if (!convert(name, &n)) {
    xmlst_Fail(-1, bstr_failed(name));
    return nullptr;
  }
  const int32_t hr = is_valid_name(n) ? kXmlOk : kXmlInvalidArg;
  xmlNodePtr el = hr == kXmlOk
                      ? new_node(doc->state, xmlNewDocNode(doc_of(doc), nullptr, X(n), nullptr))
                      : nullptr;
  if (el == nullptr) {
    const int32_t code = hr != kXmlOk ? hr : kXmlOutOfMemory;
    xmlst_Fail(code, "xml_CreateElement('" + shown(name) + "') failed " + xmlst_Hex(code));
    return nullptr;
  }
  return hand_out(doc->state, el);
}

XmlNode* xml_AddChildElement(XmlDocument* doc, const char* name, XmlNode* parent) {
  if (xmlst_Blocked() || doc == nullptr || parent == nullptr) return nullptr;
  XmlNode* el = xml_CreateElement(doc, name);
  if (el == nullptr) return nullptr;
  if (xml_AppendChildToParent(el, parent) != kXmlOk) {
    xml_Release(el);
    return nullptr;
  }
  return el;
}

XmlNode* xml_ReplaceOrAppendElement(XmlDocument* doc, const char* name, XmlNode* parent) {
  if (xmlst_Blocked() || doc == nullptr || parent == nullptr) return nullptr;
  std::string n;
  if (!convert(name, &n)) {
    xmlst_Fail(-1, bstr_failed(name));
    return nullptr;
  }
  XmlNode* el = xml_CreateElement(doc, name);
  if (el == nullptr) return nullptr;
  xmlNodePtr old = find_child_element(parent->node, n);
  if (old == nullptr) {
    if (xml_AppendChildToParent(el, parent) != kXmlOk) {
      xml_Release(el);
      return nullptr;
    }
    return el;
  }
  int32_t hr =
      el->state == parent->state ? check_insert(parent->node, el->node, old) : kXmlInvalidArg;
  if (hr == kXmlOk) {
    // The new element goes in before the old one leaves, so that old still marks the position. The
    // old element is only detached, which keeps handles to it usable.
    link_before(parent->node, old, el->node);
    detach(parent->state, old);
  } else {
    xmlst_Fail(hr, "xml_ReplaceOrAppendElement('" + shown(name) + "') failed " + xmlst_Hex(hr));
    xml_Release(el);
    return nullptr;
  }
  return el;
}

int xml_EndChildElement(XmlDocument* doc, XmlNode* node) {
  if (doc == nullptr || node == nullptr) return 1;
  xml_Release(node);
  return 0;
}

namespace {

// One of the calls that add a node, as its failure texts name it: the call
// and the caller's texts as given (a NULL text fails to convert). A call of
// two texts names how it converts the second.
struct NodeCall {
  const char* name;
  const char* first;
  bool two = false;
  const char* second = nullptr;
  const char* second_kind = "BstrFromChar";
};

// The frame the calls that add a node share: a text that cannot be
// converted is reported, and the call gives 0 as it always has; else `add`
// makes and places the node from the converted texts, and a failure it
// gives is reported under the call's name.
template <typename Add>
int32_t add_node(const NodeCall& call, Add add) {
  std::string first, second;
  if (!convert(call.first, &first) || (call.two && !convert(call.second, &second))) {
    xmlst_Fail(-1, !call.two ? bstr_failed(call.first)
                             : "BstrFromChar('" + shown(call.first) + "') or " + call.second_kind +
                                   "('" + shown(call.second) + "') failed");
    return 0;
  }
  const int32_t hr = add(first, second);
  if (hr != kXmlOk) {
    std::string texts = "'" + shown(call.first) + "'";
    if (call.two) texts += ",'" + shown(call.second) + "'";
    xmlst_Fail(hr, std::string(call.name) + "(" + texts + ") failed " + xmlst_Hex(hr));
  }
  return hr;
}

// Hands a new node out and puts it in place (appended to a parent, or
// inserted before a node); the handle goes back either way. A node libxml2
// could not make is out of memory.
int32_t place_new(XmlDocState* st, xmlNodePtr made, int32_t (*place)(XmlNode*, XmlNode*),
                  XmlNode* at) {
  // The node enters floating before it is placed, so it has an owner even if place refuses it.
  // xml_Release accepts the null handle, and the reference the caller holds on the document keeps
  // the state alive through it.
  XmlNode* h = hand_out(st, new_node(st, made));
  const int32_t hr = h != nullptr ? place(h, at) : kXmlOutOfMemory;
  xml_Release(h);
  return hr;
}

}  // namespace

// Replaces an attribute of the same name or adds a new one, in both cases at the end: with
// attributes a and b, setting a again leaves the order b, a.
int32_t xml_CreateAndAddAttributeNode(XmlDocument* doc, const char* name, const char* value,
                                      XmlNode* element) {
  if (xmlst_Blocked() || doc == nullptr || element == nullptr) return -1;
  const NodeCall call{"xml_CreateAndAddAttributeNode", name, true, value, "VariantFromChar"};
  return add_node(call, [&](const std::string& n, const std::string& v) {
    XmlDocState* st = doc->state;
    xmlNodePtr el = element->node;
    if (!is_valid_name(n) || !xmltext_IsXmlText(value)) return kXmlInvalidArg;
    if (element->state != st || el->type != XML_ELEMENT_NODE) return kXmlFail;
    // No entity parsing of the value: it is taken as it stands.
    xmlAttrPtr attr = xmlNewDocProp(st->doc, X(n), nullptr);
    xmlNodePtr text = attr != nullptr ? xmlNewDocText(st->doc, X(v)) : nullptr;
    // Both allocations are checked before the element is touched, so running out of memory leaves
    // an old attribute in place. No handle to attr exists yet, so it can be freed directly.
    if (text == nullptr) {
      if (attr != nullptr) xmlFreeProp(attr);
      return kXmlOutOfMemory;
    }
    auto* a = reinterpret_cast<xmlNodePtr>(attr);
    attr->children = attr->last = text;
    text->parent = a;
    // The old attribute is detached, not freed, since a handle to it may still be out.
    if (xmlNodePtr old = find_attribute(el, n); old != nullptr) detach(st, old);
    attr->parent = el;
    if (el->properties == nullptr) {
      el->properties = attr;
    } else {
      xmlAttrPtr last = el->properties;
      while (last->next != nullptr) last = last->next;
      last->next = attr;
      attr->prev = last;
    }
    return kXmlOk;
  });
}

int32_t xml_CreateAndAddTextNode(XmlDocument* doc, const char* text, XmlNode* parent) {
  if (xmlst_Blocked() || doc == nullptr || parent == nullptr) return -1;
  return add_node(
      {"xml_CreateAndAddTextNode", text}, [&](const std::string& t, const std::string&) {
        XmlDocState* st = doc->state;
        int32_t hr = kXmlInvalidArg;
        if (xmltext_IsXmlText(text))
          hr = place_new(st, xmlNewDocText(st->doc, X(t)), xml_AppendChildToParent, parent);
        // A text XML cannot hold still leaves a mark where it would stand.
        if (hr != kXmlOk)
          hr = place_new(st, xmlNewDocText(st->doc, BAD_CAST kXmlIllegalCharsText),
                         xml_AppendChildToParent, parent);
        // When the mark was placed, hr is its result, so a text XML cannot hold still gives
        // kXmlOk. A parent that refuses text refuses the mark too, and that failure is what comes
        // back.
        return hr;
      });
}

int32_t xml_CreateAndAddCDATANode(XmlDocument* doc, const char* text, XmlNode* parent) {
  if (xmlst_Blocked() || doc == nullptr || parent == nullptr) return -1;
  return add_node({"xml_CreateAndAddCDATANode", text}, [&](const std::string& t,
                                                           const std::string&) {
    XmlDocState* st = doc->state;
    // The sequence "]]>" would end the section early and turn the rest into markup.
    if (!xmltext_IsXmlText(text) || t.find("]]>") != std::string::npos) return kXmlInvalidArg;
    const int length = static_cast<int>(std::min<size_t>(t.size(), INT_MAX));
    return place_new(st, xmlNewCDataBlock(st->doc, X(t), length), xml_AppendChildToParent, parent);
  });
}

int32_t xml_CreateAndAddCommentNode(XmlDocument* doc, const char* text) {
  if (xmlst_Blocked() || doc == nullptr) return -1;
  return add_node({"xml_CreateAndAddCommentNode", text}, [&](const std::string& t,
                                                             const std::string&) {
    XmlDocState* st = doc->state;
    // XML forbids two hyphens inside a comment, and a final hyphen would join the closing marks.
    if (!xmltext_IsXmlText(text) || t.find("--") != std::string::npos ||
        (!t.empty() && t.back() == '-'))
      return kXmlInvalidArg;
    // Appended to the document itself, so it lands before the root element if the root has not
    // been added yet, and after it otherwise.
    return place_new(st, xmlNewDocComment(st->doc, X(t)), xml_AppendChildToParent, st->doc_handle);
  });
}

int32_t xml_CreateAndAddPINode(XmlDocument* doc, const char* target, const char* data) {
  if (xmlst_Blocked() || doc == nullptr) return -1;
  return add_node({"xml_CreateAndAddPINode", target, true, data}, [&](const std::string& t,
                                                                      const std::string& d) {
    XmlDocState* st = doc->state;
    // libxml2 writes the declaration itself; a node of its own would give
    // the file a second one.
    if (t == "xml") return set_declaration(st, d);
    // By now the exact target "xml" has been handled, so this refuses other spellings of it,
    // invalid names and data that would end the instruction early.
    if (!is_valid_name(t) || has_reserved_pi_target(t) || !xmltext_IsXmlText(data) ||
        d.find("?>") != std::string::npos)
      return kXmlInvalidArg;
    return place_new(st, xmlNewDocPI(st->doc, X(t), X(d)), xml_AppendChildToParent, st->doc_handle);
  });
}

int32_t xml_InsertTextBefore(XmlDocument* doc, const char* text, XmlNode* node) {
  if (xmlst_Blocked() || doc == nullptr || node == nullptr) return -1;
  // Its failures have always been reported as the insertion's.
  return add_node({"xml_InsertBefore", text}, [&](const std::string& t, const std::string&) {
    XmlDocState* st = doc->state;
    if (!xmltext_IsXmlText(text)) return kXmlInvalidArg;
    return place_new(st, xmlNewDocText(st->doc, X(t)), xml_InsertBefore, node);
  });
}

int32_t xml_AppendChildToParent(XmlNode* child, XmlNode* parent) {
  if (xmlst_Blocked() || child == nullptr || parent == nullptr) return -1;
  int32_t hr = child->state == parent->state ? check_insert(parent->node, child->node, nullptr)
                                             : kXmlInvalidArg;
  if (hr == kXmlOk)
    link_before(parent->node, nullptr, child->node);
  else
    xmlst_Fail(hr, "xml_AppendChildToParent() failed " + xmlst_Hex(hr));
  return hr;
}

int32_t xml_InsertBefore(XmlNode* newNode, XmlNode* node) {
  if (xmlst_Blocked() || newNode == nullptr || node == nullptr) return -1;
  const int32_t hr = insert_before(newNode, node);
  if (hr != kXmlOk) xmlst_Fail(hr, "xml_InsertBefore() failed " + xmlst_Hex(hr));
  return hr;
}

int32_t xml_RemoveChild(XmlNode* parent, XmlNode* child) {
  // The child's handle goes back in every case, so a blocked reader that
  // removes what it read leaks nothing.
  if (xmlst_Blocked() || parent == nullptr || child == nullptr) {
    xml_Release(child);
    return -1;
  }
  int32_t hr = kXmlOk;
  xmlNodePtr c = child->node;
  // Attributes have a parent too but hang in its properties list, so they are refused here even
  // when the parent matches.
  if (child->state != parent->state || c->parent != parent->node || c->type == XML_ATTRIBUTE_NODE)
    hr = kXmlInvalidArg;
  if (hr == kXmlOk)
    detach(parent->state, c);
  else
    xmlst_Fail(hr, "xml_RemoveChild() failed " + xmlst_Hex(hr));
  // The caller's reference is used up here; a node that was removed lives on in floating.
  xml_Release(child);
  return hr;
}

// Adds line breaks and tabs as text nodes. For a root a holding an empty element b at depth 0,
// nothing goes before a, a line break and one tab go before b, and a final line break goes before
// a's end tag. The result counts the direct element children only. Whitespace already in the tree
// is not looked for, so a second run adds a second set.
int xml_IndentTree(XmlDocument* doc, XmlNode* node, int depth) {
  if (xmlst_Blocked() || doc == nullptr || node == nullptr) return 0;
  if (depth < 0) depth = 0;
  std::string text = "\n";
  text.append(static_cast<size_t>(depth), '\t');
  // Depth 0 suits the root element, since check_insert allows no text beside it.
  if (depth != 0) xml_InsertTextBefore(doc, text.c_str(), node);
  int count = 0;
  XmlNode* child = xml_FirstChild(node);
  while (child != nullptr) {
    if (child->node->type == XML_ELEMENT_NODE) {
      xml_IndentTree(doc, child, depth + 1);
      ++count;
    }
    // The recursion puts its text before child, so the next sibling is still the original one.
    XmlNode* next = xml_NextSibling(child);
    xml_Release(child);
    xml_ClearStatus();
    child = next;
  }
  if (count > 0) xml_CreateAndAddTextNode(doc, text.c_str(), node);
  return count;
}

XmlNode* xml_FirstChild(XmlNode* node) {
  return navigate(node, [](xmlNodePtr n) { return n->children; });
}

XmlNode* xml_LastChild(XmlNode* node) {
  return navigate(node, [](xmlNodePtr n) { return n->last; });
}

// libxml2 chains an element's attributes as siblings; that chain is hidden here and in
// xml_PreviousSibling.
XmlNode* xml_NextSibling(XmlNode* node) {
  return navigate(node,
                  [](xmlNodePtr n) { return n->type == XML_ATTRIBUTE_NODE ? nullptr : n->next; });
}

XmlNode* xml_PreviousSibling(XmlNode* node) {
  return navigate(node,
                  [](xmlNodePtr n) { return n->type == XML_ATTRIBUTE_NODE ? nullptr : n->prev; });
}

XmlNode* xml_FindByName(XmlNode* node, const char* name) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  std::string n;
  if (!convert(name, &n)) {
    xmlst_Fail(-1, bstr_failed(name));
    return nullptr;
  }
  return hand_out(node->state, find_child_element(node->node, n));
}

XmlNode* xml_FindByAttribute(XmlNode* node, const char* element, const char* attribute,
                             const char* value) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  std::string e, a, v;
  if (!convert(element, &e) || !convert(attribute, &a) || !convert(value, &v)) {
    xmlst_Fail(
        -1,
        bstr_failed((shown(element) + "[@" + shown(attribute) + "=" + shown(value) + "]").c_str()));
    return nullptr;
  }
  // As XPath "e[@a=v]" compares: a number as a number, a literal as text.
  double wanted = 0;
  // The number 5 matches an attribute holding "5.0" or " 5 ", while the quoted '5' loses its
  // quotes and matches only the exact text "5". The wanted value may not have blanks around it, so
  // " 5" is compared as text.
  const bool numeric = xpath_number(v, false, &wanted);
  if (!numeric && v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  xmlNodePtr parent = node->node;
  if (parent->type != XML_ELEMENT_NODE && parent->type != XML_DOCUMENT_NODE) return nullptr;
  for (xmlNodePtr c = parent->children; c != nullptr; c = c->next) {
    if (c->type != XML_ELEMENT_NODE || qualified_name(c) != e) continue;
    xmlNodePtr attr = find_attribute(c, a);
    if (attr == nullptr) continue;
    const std::string have = attribute_value(attr);
    double number = 0;
    if (numeric ? xpath_number(have, true, &number) && number == wanted : have == v)
      return hand_out(node->state, c);
  }
  return nullptr;
}

char* xml_getName(XmlNode* node) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  xmlNodePtr n = node->node;
  std::string name;
  switch (n->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE: name = qualified_name(n); break;
    case XML_PI_NODE: name = S(n->name); break;
    case XML_TEXT_NODE: name = "#text"; break;
    case XML_CDATA_SECTION_NODE: name = "#cdata-section"; break;
    case XML_COMMENT_NODE: name = "#comment"; break;
    case XML_DOCUMENT_NODE: name = "#document"; break;
    default: name = "#node"; break;
  }
  char* out = dup_narrow(name);
  if (out == nullptr)
    xmlst_Fail(kXmlOutOfMemory, "xml_getName() failed " + xmlst_Hex(kXmlOutOfMemory));
  return out;
}

// Gives the first text child only; later text, CDATA sections and nested elements are not joined
// in. Without a text child the result is an empty string, so null means a blocked call, a null
// node or no memory.
char* xml_getText(XmlNode* node) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  std::string_view value;
  for (xmlNodePtr c = node->node->children; c != nullptr; c = c->next) {
    if (c->type == XML_TEXT_NODE) {
      value = S(c->content);
      break;
    }
    xml_ClearStatus();
  }
  char* out = dup_narrow(value);
  if (out == nullptr)
    xmlst_Fail(kXmlOutOfMemory, "xml_getText() failed " + xmlst_Hex(kXmlOutOfMemory));
  return out;
}

XmlNode* xml_getAttribute(XmlNode* node, const char* name) {
  if (xmlst_Blocked() || node == nullptr) return nullptr;
  std::string n;
  if (!convert(name, &n)) {
    xmlst_Fail(-1, bstr_failed(name));
    return nullptr;
  }
  return hand_out(node->state, find_attribute(node->node, n));
}

// Copies name and text of up to n child elements into pairs and returns how many were filled. Any
// other kind of child, such as a comment, ends the walk with -1. The strings are malloc copies
// that pass to the caller.
int xml_IterateChan(XmlNode* node, XmlNamePair* pairs, int n) {
  if (xmlst_Blocked() || node == nullptr || pairs == nullptr) return 0;
  int filled = 0;
  XmlNode* child = xml_FirstChild(node);
  while (child != nullptr && filled < n) {
    char* name = nullptr;
    char* text = nullptr;
    if (child->node->type == XML_ELEMENT_NODE) {
      name = xml_getName(child);
      text = xml_getText(child);
    }
    if (name == nullptr || text == nullptr) {
      std::free(name);
      std::free(text);
      xml_SetStatus(-1, "xml_IterateChan() failed 0x0");
      xml_Release(child);
      return -1;
    }
    pairs[filled].name = name;
    pairs[filled].text = text;
    ++filled;
    XmlNode* next = xml_NextSibling(child);
    xml_Release(child);
    xml_ClearStatus();
    child = next;
  }
  xml_Release(child);
  return filled;
}

// An NCName is a name without a colon. Null, unconvertible and empty texts all give false.
bool xml_IsNCName(const char* text) {
  std::string n;
  return convert(text, &n) && !n.empty() && xmlValidateNCName(X(n), 0) == 0;
}

void xml_Release(XmlNode* node) {
  // A handle already down to zero is left alone, so an extra release does not take a reference
  // belonging to another handle.
  if (node == nullptr || node->refs == 0) return;
  --node->refs;
  XmlDocState* st = node->state;
  // Any one handle keeps the whole document alive: with the document and its root held the count
  // is 2, releasing the document leaves 1, and releasing the root then destroys everything. After
  // that no handle of this document may be touched, not even to release it.
  if (--st->refs == 0) destroy(st);
}
