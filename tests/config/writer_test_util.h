// Helpers of the configuration writers' tests: schema validation with
// xmllint, random valid records, the change history's lines.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "cfg_test_util.h"
#include "config/cfg_elements.h"
#include "config/channel_config.h"
#include "config/struct_fieldtypes.h"
#include "platform/os_dynlib.h"
#include "structs/structs.h"
#include "structs/structs_types.h"
#include "support/test_env.h"

extern char** environ;

namespace wtest {

// "xmllint --noout --schema schema file": its exit status (0 valid), its
// messages in *out.
inline int XmlLint(const std::string& schema, const std::string& file, std::string* out) {
  const std::string log = file + ".lint";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::string a0 = "xmllint", a1 = "--noout", a2 = "--schema", a3 = schema, a4 = file;
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/usr/bin/xmllint", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    *out = "xmllint cannot be started (scripts/setup installs libxml2-utils)";
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  *out = vtxtest::ReadFile(log);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#define EXPECT_VALID_XML(schema, file)                               \
  do {                                                               \
    std::string lint_;                                               \
    EXPECT_EQ(wtest::XmlLint((schema), (file), &lint_), 0) << lint_; \
  } while (0)

// The string values of what an XPath expression selects in a file; the
// prefixes xs (XML Schema) and c (the namespace given) may be used.
inline std::vector<std::string> XPath(const std::string& file, const std::string& expr,
                                      const std::string& ns = "") {
  std::vector<std::string> out;
  xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
  if (doc == nullptr) return {"<not well-formed>"};
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc);
  xmlXPathRegisterNs(ctx, BAD_CAST "xs", BAD_CAST "http://www.w3.org/2001/XMLSchema");
  if (!ns.empty()) xmlXPathRegisterNs(ctx, BAD_CAST "c", BAD_CAST ns.c_str());
  xmlXPathObjectPtr res = xmlXPathEvalExpression(BAD_CAST expr.c_str(), ctx);
  if (res != nullptr && res->type == XPATH_NODESET && res->nodesetval != nullptr) {
    for (int i = 0; i < res->nodesetval->nodeNr; ++i) {
      xmlChar* v = xmlNodeGetContent(res->nodesetval->nodeTab[i]);
      out.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
      xmlFree(v);
    }
  } else if (res != nullptr) {
    xmlChar* v = xmlXPathCastToString(res);
    out.emplace_back(reinterpret_cast<const char*>(v));
    xmlFree(v);
  }
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  xmlFreeDoc(doc);
  return out;
}

// The lines of the change history (without their CR LF).
inline std::vector<std::string> HistoryLines(const std::string& path) {
  const std::string text = vtxtest::ReadFile(path);
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

// What follows the date, time and user of a history line.
inline std::string ChangeOf(const std::string& line) {
  const size_t tab = line.find('\t', line.find('\t', line.find('\t') + 1) + 1);
  return tab == std::string::npos ? line : line.substr(tab + 1);
}

// Random values that the readers accept back unchanged.
class RecordMaker {
 public:
  explicit RecordMaker(uint32_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Text(size_t max) {
    std::string s(static_cast<size_t>(Int(0, static_cast<int>(max))), ' ');
    for (char& c : s) {
      // Printable ASCII and Latin-1 letters, which Windows-1252 shares.
      const int v = Int(0, 0x5E + 0x60);
      c = static_cast<char>(v <= 0x5E ? 0x20 + v : 0xA0 + (v - 0x5F));
    }
    return s;
  }

  void Bytes(unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(Int(0, 255));
  }

  float Float() {
    for (;;) {
      uint32_t bits = static_cast<uint32_t>(rng_());
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (std::isfinite(f)) return f;
    }
  }

  // A random valid value for one field, set through its own type.
  void Field(const CfgField& f, unsigned char* data) {
    const structs_type* t = f.type;
    const std::string name = t->name;
    unsigned char* at = data + f.offset;
    char error[256] = {};
    auto set = [&](const std::string& text) {
      ASSERT_EQ(t->binify(t, text.c_str(), at, error, sizeof error), 0) << f.name << ": " << error;
    };
    auto pick = [&](const structs_id* list) {
      int n = 0;
      while (list[n].id != nullptr) ++n;
      set(list[Int(0, n - 1)].id);
    };
    if (name == "bitfield") {
      pick(static_cast<const structs_id*>(t->args[2].v));
    } else if (name == "id") {
      pick(static_cast<const structs_id*>(t->args[0].v));
    } else if (name == "boolean") {
      set(Int(0, 1) != 0 ? "On" : "Off");
    } else if (name == "chanconfignstring") {
      set(Text(t->size));
    } else if (name == "fixedstring") {
      // Ours is cut at its size; the strict one needs room for a terminator.
      set(Text(t->binify == fixedstring_Binify ? t->size : t->size - 1));
    } else if (name == "float" && t->size == 4) {
      const float v = Float();
      std::memcpy(at, &v, sizeof v);
    } else {
      Bytes(at, t->size);
    }
  }

  void Fields(const structs_type* type, unsigned char* data) {
    for (const CfgField& f : cfg_ListFields(type)) Field(f, data);
  }

  // A channel record of the type, its hardware field described by hw (or
  // fixed data); the output number of a described hardware field stays
  // within 0 to 4, as the test library's validation wants.
  std::vector<unsigned char> Channel(uint8_t type, const structs_type* hw) {
    std::vector<unsigned char> r(kChannelConfigSize, 0);
    r[24] = type;
    ChannelViewType vt{};
    for (const CfgField& f : cfg_ListFields(chan_MakeViewType(&vt, type, hw))) {
      if (f.name == "Type") continue;
      if (f.name.size() > 8 && f.name.compare(f.name.size() - 8, 8, ".Channel") == 0) {
        r[f.offset] = static_cast<unsigned char>(Int(0, 4));
        continue;
      }
      Field(f, r.data());
    }
    if (chan_ViewOfType(type) == kChannelViewAnalog) {
      // The reader refuses event limits the wrong way round.
      float low, high;
      std::memcpy(&low, r.data() + offsetof(ChannelAnalogView, low_event_limit), 4);
      std::memcpy(&high, r.data() + offsetof(ChannelAnalogView, high_event_limit), 4);
      if (low > high) {
        std::memcpy(r.data() + offsetof(ChannelAnalogView, low_event_limit), &high, 4);
        std::memcpy(r.data() + offsetof(ChannelAnalogView, high_event_limit), &low, 4);
      }
    }
    return r;
  }

 private:
  std::mt19937 rng_;
};

// A configuration root (VTX_CURRENT_CONFIG) of device directories, with the
// test description library kept loaded and ZORPA_ex in VTX_BIN.
class WriterTest : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    root_ = env_.path("cfg");
    std::filesystem::create_directories(root_);
    setenv("VTX_CURRENT_CONFIG", root_.c_str(), 1);
    const std::string bin = env_.path("bin");
    cfgtest::CopyLibrary(ZORPA_EX_PATH, bin, "ZORPA_ex.so");
    setenv("VTX_BIN", bin.c_str(), 1);
    module_ = os_LoadLibrary(XTEST_EX_PATH);
    ASSERT_NE(module_, nullptr);
    zorpa_ = os_LoadLibrary(ZORPA_EX_PATH);
    ASSERT_NE(zorpa_, nullptr);
  }
  void TearDown() override {
    os_FreeLibrary(module_);
    os_FreeLibrary(zorpa_);
  }

  std::string Dir(const std::string& name) {
    const std::string dir = root_ + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
  }
  // The change history on: byte 1 of the root's "config".
  void HistoryOn() { vtxtest::WriteFile(root_ + "/config", std::string("\0\1", 2)); }
  std::vector<std::string> History() const { return HistoryLines(root_ + "/recent_history.txt"); }
  std::vector<std::string> Changes() const {
    std::vector<std::string> out;
    for (const std::string& line : History()) out.push_back(ChangeOf(line));
    return out;
  }
  // A file's last-write time, and making it old.
  static time_t WriteTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
  }
  static void MakeOld(const std::string& path) {
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  template <typename Fn>
  Fn* XTest(const char* name) {
    return reinterpret_cast<Fn*>(os_GetProcAddress(module_, name));
  }
  // The test library's descriptions, as the writers ask for them.
  const structs_type* XTestHw() {
    return XTest<const structs_type*(int32_t, int32_t, const void*)>("Ex_Get_Channel_Hw_Type")(
        0, 0, nullptr);
  }

  // ZORPA_ex's descriptions of the device area and of a record's hardware.
  const structs_type* ZorpaArea() {
    return reinterpret_cast<const structs_type* (*)(const void*, int32_t)>(
        os_GetProcAddress(zorpa_, "Ex_Get_Config_Type"))(nullptr, 0);
  }
  const structs_type* ZorpaHw(uint8_t type) {
    unsigned char record[kChannelConfigSize] = {};
    record[24] = type;
    return reinterpret_cast<const structs_type* (*)(int32_t, int32_t, const void*)>(
        os_GetProcAddress(zorpa_, "Ex_Get_Channel_Hw_Type"))(0, 0, record);
  }

  std::string root_;
  HMODULE module_ = nullptr;
  HMODULE zorpa_ = nullptr;
};

// Sets one field of a record through its description.
inline void Set(const structs_type* type, void* data, const char* field, const char* text) {
  char error[256] = {};
  ASSERT_EQ(structs_set_string(type, field, text, data, error, sizeof error), 0)
      << field << ": " << error;
}

}  // namespace wtest
