/*
 * Moves values between a record and the child elements of an XML node, guided by a structs_type
 * description. Writing takes a flattened list of dotted fields and emits a text element for each;
 * converting asks the description for its names, looks each one up under the parent, stores its
 * text in the record and removes the element. Both directions share the XML wrapper's status,
 * which stops their loops and carries the failure back to the caller.
 */
#include "config/cfg_elements.h"

#include <cstdint>
#include <cstdlib>

#include "config/xml_document.h"
#include "structs/structs.h"
#include "structs/typed_mem.h"

namespace {

constexpr const char* kListMemType = "cfg_elements";
constexpr size_t kErrorSize = 256;

// The field list of a description, released with it.
class FieldNames {
 public:
  FieldNames(const structs_type* type, const void* data)
      : count_(structs_traverse(type, data, &list_, kListMemType)) {}
  // A negative count marks a failed traversal, for which neither the entries nor the list are
  // freed.
  ~FieldNames() {
    for (int i = 0; i < count_; ++i) typed_mem_free(kListMemType, list_[i]);
    if (count_ >= 0) typed_mem_free(kListMemType, list_);
  }
  FieldNames(const FieldNames&) = delete;
  FieldNames& operator=(const FieldNames&) = delete;
  int count() const { return count_; }
  const char* operator[](int i) const { return list_[i]; }

 private:
  // Must stay declared before count_: members are initialised in this order, and the initialiser
  // of count_ fills list_ through its address. The other way round, the nullptr here would
  // overwrite the list.
  char** list_ = nullptr;
  int count_;
};

// Recurses with one shared prefix buffer, cut back to its old length after each field. A structure
// "A" at 8 holding a field "B" at 4 yields "A.B" at 12.
void list_fields(const structs_type* type, std::string& prefix, size_t base,
                 std::vector<CfgField>* out) {
  if (type->tclass != STRUCTS_TYPE_STRUCTURE) {
    out->push_back({prefix, type, base});
    return;
  }
  for (const auto* f = static_cast<const structs_field*>(type->args[0].v);
       f != nullptr && f->name != nullptr; ++f) {
    const size_t keep = prefix.size();
    if (!prefix.empty()) prefix += '.';
    prefix += f->name;
    list_fields(f->type, prefix, base + f->offset, out);
    prefix.resize(keep);
  }
}

}  // namespace

std::vector<CfgField> cfg_ListFields(const structs_type* type) {
  std::vector<CfgField> out;
  if (type == nullptr) return out;
  std::string prefix;
  list_fields(type, prefix, 0, &out);
  return out;
}

bool cfg_FieldFits(const CfgField& field, size_t size) {
  // Subtracting after the first test avoids a sum that could wrap. With size 100, a 4-byte field
  // at 96 fits (4 <= 4), but at 98 it does not (4 <= 2 fails).
  return field.offset <= size && field.type->size <= size - field.offset;
}

char* cfg_FieldText(const CfgField& field, const void* data, size_t size, const char* mtype) {
  if (data == nullptr || !cfg_FieldFits(field, size)) return nullptr;
  return field.type->ascify(field.type, mtype, static_cast<const char*>(data) + field.offset);
}

void cfg_WriteElements(XmlDocument* doc, XmlNode* parent, const std::vector<CfgField>& fields,
                       const void* data, size_t size, bool replace) {
  for (const CfgField& field : fields) {
    // Only a negative status stops writing, while cfg_ConvertElements also refuses to go on with a
    // positive one.
    if (xml_GetStatus() < 0) return;
    char* text = cfg_FieldText(field, data, size, kListMemType);
    if (text == nullptr) continue;
    XmlNode* element = replace ? xml_ReplaceOrAppendElement(doc, field.name.c_str(), parent)
                               : xml_AddChildElement(doc, field.name.c_str(), parent);
    xml_CreateAndAddTextNode(doc, text, element);
    xml_EndChildElement(doc, element);
    typed_mem_free(kListMemType, text);
  }
}

void cfg_FailXml(const std::string& message) { xml_SetStatus(-1, message.c_str()); }

int cfg_ConvertElements(XmlNode* parent, const structs_type* type, void* data, size_t size,
                        std::string* names, CfgElementMessage message) {
  if (xml_GetStatus() != 0) return -1;
  if (type == nullptr || data == nullptr) return 0;
  const FieldNames fields(type, data);
  if (fields.count() < 0) {
    cfg_FailXml("Cannot list the fields of the description");
    return -1;
  }
  auto fail = [&](const char* name, const char* reason) {
    std::string text(message.before);
    text.append("<").append(name).append(">").append(message.between).append(reason);
    cfg_FailXml(text);
  };
  for (int i = 0; i < fields.count() && xml_GetStatus() == 0; ++i) {
    const char* name = fields[i];
    XmlNode* element = xml_FindByName(parent, name);
    if (element == nullptr) continue;
    // A description that reaches past its data is refused, never written.
    void* item = data;
    // item enters as the record's start and comes back as the field's address, so the difference
    // below is the field's offset in the record.
    const structs_type* item_type = structs_find(type, name, &item);
    const size_t at = item_type != nullptr
                          ? static_cast<size_t>(static_cast<char*>(item) - static_cast<char*>(data))
                          : 0;
    if (item_type == nullptr || static_cast<char*>(item) < static_cast<char*>(data) || at > size ||
        item_type->size > size - at) {
      fail(name, "does not fit the configuration data");
      xml_Release(element);
      break;
    }
    char* text = xml_getText(element);
    char error[kErrorSize] = {};
    if (text == nullptr) {
      xml_Release(element);
      break;
    }
    const int rc = structs_set_string(type, name, text, data, error, sizeof error);
    std::free(text);
    if (rc != 0) {
      fail(name, error);
      xml_Release(element);
      break;
    }
    names->append(name).append(",");
    // Reached only after a successful conversion: an element that failed stays under parent, and
    // its name is not in *names.
    xml_RemoveChild(parent, element);
  }
  return xml_GetStatus() == 0 ? 0 : -1;
}
