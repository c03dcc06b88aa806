#include "config/cfg_elements.h"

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
  ~FieldNames() {
    for (int i = 0; i < count_; ++i) typed_mem_free(kListMemType, list_[i]);
    if (count_ >= 0) typed_mem_free(kListMemType, list_);
  }
  FieldNames(const FieldNames&) = delete;
  FieldNames& operator=(const FieldNames&) = delete;
  int count() const { return count_; }
  const char* operator[](int i) const { return list_[i]; }

 private:
  char** list_ = nullptr;
  int count_;
};

}  // namespace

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
    xml_RemoveChild(parent, element);
  }
  return xml_GetStatus() == 0 ? 0 : -1;
}
