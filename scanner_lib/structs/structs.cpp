/*
 * Resolves dotted field names against a structure description and hands the item's bytes to the
 * method of the type found there. FindConst checks the arguments and lets Find add up the field
 * offsets; init, equal, ascify or binify then runs through the found type, so the conversion rules
 * stay in the type records. structs_traverse needs no record: it sends a Lister through the nested
 * field lists. Failed lookups return null or -1 and leave the reason in errno.
 */
#include "structs/structs.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "structs/structs_types.h"
#include "structs/typed_mem.h"

namespace {

const structs_field* FieldsOf(const structs_type* type) {
  return static_cast<const structs_field*>(type->args[0].v);
}

// Walks the dotted path one component at a time; address stays null when
// the caller gave no record.
const structs_type* Find(const structs_type* type, std::string_view name, const char** address) {
  // With Analogue at offset 16 and Channel at offset 4 inside it, "Analogue.Channel" adds 16, then
  // 4, and ends at 20. An empty name skips the loop and yields the whole item.
  while (!name.empty()) {
    // A path cannot go on below a primitive, whose args[0] is not a field list and must not be
    // walked as one.
    if (type->tclass != STRUCTS_TYPE_STRUCTURE) return nullptr;
    const size_t dot = name.find('.');
    const std::string_view part = name.substr(0, dot);
    const structs_field* found = nullptr;
    for (const structs_field* f = FieldsOf(type); f != nullptr && f->name != nullptr; ++f) {
      if (part == f->name) {
        found = f;
        break;
      }
    }
    if (found == nullptr) return nullptr;
    if (*address != nullptr) *address += found->offset;
    type = found->type;
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
    if (name.empty()) return nullptr;  // a trailing dot names nothing
  }
  return type;
}

// Turns a failed lookup into errno: 22 for a missing type or name, 2 for a path that matches
// nothing. item is written only on success.
const structs_type* FindConst(const structs_type* type, const char* name, const void* data,
                              const void** item) {
  if (type == nullptr || name == nullptr) {
    errno = structs_err::kInvalid;
    return nullptr;
  }
  const char* address = static_cast<const char*>(data);
  const structs_type* found = Find(type, name, &address);
  if (found == nullptr) {
    errno = structs_err::kNotFound;
    return nullptr;
  }
  if (item != nullptr) *item = address;
  return found;
}

// Collects leaf names; false when memory runs out.
struct Lister {
  const char* mtype;
  char** list = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  bool Add(const std::string& name) {
    if (count == capacity) {
      const size_t grown = capacity == 0 ? 16 : capacity * 2;
      // The result goes through bigger so that a failure leaves list intact for Release.
      auto* bigger = static_cast<char**>(typed_mem_realloc(mtype, list, grown * sizeof(char*)));
      if (bigger == nullptr) return false;
      list = bigger;
      capacity = grown;
    }
    char* copy = typed_mem_strdup(mtype, name.c_str());
    if (copy == nullptr) return false;
    list[count++] = copy;
    return true;
  }

  // prefix is shared by the whole recursion: each field appends its name and cuts it off again.
  // From "Analogue", the field Channel gives "Analogue.Channel", then prefix returns to 8
  // characters. A primitive at the top adds one empty name.
  bool Walk(const structs_type* type, std::string& prefix) {
    if (type->tclass != STRUCTS_TYPE_STRUCTURE) return Add(prefix);
    for (const structs_field* f = FieldsOf(type); f != nullptr && f->name != nullptr; ++f) {
      const size_t keep = prefix.size();
      if (!prefix.empty()) prefix += '.';
      prefix += f->name;
      const bool ok = Walk(f->type, prefix);
      prefix.resize(keep);
      if (!ok) return false;
    }
    return true;
  }

  void Release() {
    for (size_t i = 0; i < count; ++i) typed_mem_free(mtype, list[i]);
    typed_mem_free(mtype, list);
  }
};

}  // namespace

const structs_type* structs_find(const structs_type* type, const char* name, void** datap) {
  const void* item = nullptr;
  const structs_type* found = FindConst(type, name, datap != nullptr ? *datap : nullptr, &item);
  // A null record address stays null here, so a type can be looked up without a record.
  if (found != nullptr && datap != nullptr) *datap = const_cast<void*>(item);
  return found;
}

int structs_init(const structs_type* type, const char* name, void* data) {
  const void* item = nullptr;
  const structs_type* found = FindConst(type, name, data, &item);
  if (found == nullptr) return -1;
  return found->init(found, const_cast<void*>(item));
}

int structs_equal(const structs_type* type, const char* name, const void* data1,
                  const void* data2) {
  const void* item1 = nullptr;
  const void* item2 = nullptr;
  const structs_type* found = FindConst(type, name, data1, &item1);
  if (found == nullptr || FindConst(type, name, data2, &item2) == nullptr) return -1;
  return found->equal(found, item1, item2);
}

char* structs_get_string(const structs_type* type, const char* name, const void* data,
                         const char* mtype) {
  const void* item = nullptr;
  const structs_type* found = FindConst(type, name, data, &item);
  if (found == nullptr) return nullptr;
  return found->ascify(found, mtype, item);
}

int structs_set_string(const structs_type* type, const char* name, const char* ascii, void* data,
                       char* ebuf, size_t emax) {
  const void* item = nullptr;
  const structs_type* found = FindConst(type, name, data, &item);
  if (found == nullptr) {
    // Formatting the message may change errno, so the lookup's code is put back afterwards.
    const int saved = errno;
    structs_set_error(ebuf, emax, "unknown field \"%s\"", name != nullptr ? name : "");
    errno = saved;
    return -1;
  }
  // The binify methods read the text at once, so a null one has to stop here.
  if (ascii == nullptr) {
    structs_set_error(ebuf, emax, "no text given");
    errno = structs_err::kInvalid;
    return -1;
  }
  return found->binify(found, ascii, const_cast<void*>(item), ebuf, emax);
}

int structs_traverse(const structs_type* type, const void* /*data*/, char*** listp,
                     const char* mtype) {
  if (type == nullptr || listp == nullptr) {
    errno = structs_err::kInvalid;
    return -1;
  }
  Lister lister{mtype};
  bool ok = false;
  // Growing prefix can throw. The exception is caught here so that the names collected so far are
  // released and the caller sees -1.
  try {
    std::string prefix;
    ok = lister.Walk(type, prefix);
  } catch (const std::bad_alloc&) {
    errno = structs_err::kNoMemory;
  }
  if (!ok) {
    lister.Release();
    return -1;
  }
  if (lister.list == nullptr) {
    // An empty structure still hands out an array the caller can release.
    lister.list = static_cast<char**>(typed_mem_realloc(mtype, nullptr, sizeof(char*)));
    if (lister.list == nullptr) return -1;
  }
  *listp = lister.list;
  return static_cast<int>(lister.count);
}
