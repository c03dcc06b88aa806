// Internal to the registry store: the key handle, the values-file format and
// what change notification needs of the key tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_registry.h"

// An open key. Handles are registered in a process-wide table; a call
// resolves the handle there, so a closed or foreign pointer gives 6.
struct OsRegKey {
  uint64_t magic = 0;
  uint64_t id = 0;           // 0 for a predefined root (never registered)
  int hive = 0;              // index into the hive table
  bool remote = false;       // below a connected remote root (no volatile tree)
  bool is_volatile = false;  // lives in the object directory
  bool root = false;         // a predefined or connected root itself
  uint32_t sam = 0;
  std::vector<std::string> comps;  // names below the hive, as stored
  std::string dir;                 // this key's directory
};

namespace osreg {

inline constexpr char kValuesFile[] = "values.reg";

// One line of a values file: a value, or text kept verbatim because it
// could not be read (so a rewrite does not destroy what a person typed).
struct Value {
  std::string name;  // empty: the default value
  uint32_t type = 0;
  std::string data;
};
struct Line {
  bool valid = false;
  Value value;
  std::string raw;
};
struct ValuesFile {
  std::vector<Line> lines;
  size_t bad_lines = 0;
  // Text was there but not one value could be read from it.
  bool corrupt() const { return bad_lines > 0 && lines.size() == bad_lines; }
};

// Later lines naming a value again are dropped: the first one counts.
ValuesFile ParseValues(std::string_view text);
std::string FormatValues(const ValuesFile& file);
std::string FormatValueLine(const Value& value);

// The handle's state, or 6. Predefined roots resolve to a fresh unregistered
// object with full access.
int32_t ResolveKey(HKEY key, std::shared_ptr<OsRegKey>* out);
// Creates a local predefined root's directory when it is missing.
int32_t EnsureRootDir(const OsRegKey& key);
// The key's directories to watch: its own first, then the volatile tree's
// directory standing for it, and with `subtree` those of every subkey.
int32_t WatchDirectories(const OsRegKey& key, bool subtree, std::vector<std::string>* out);

// Signals and drops every change registration of the key (its handle is
// being closed).
void NotifyKeyClosed(uint64_t key_id);

}  // namespace osreg
