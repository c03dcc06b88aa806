/*
 * Checks registry access that replaces the runtime key with the key of the installed product, and
 * the product name on which that replacement depends. The helpers SetText, GetText and KeyExists
 * go straight to the store, while ReadText and WriteText go through reg_AccessValue, so a test can
 * prepare or inspect one key and reach it by another path. The product name is kept after its
 * first reading, so stored names and the user redirect must be in place before it, and tables of
 * names use a child for each row. The last group covers the commands run around the first write of
 * a boot on a controller.
 */
#include "database/registry_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "database/product_name.h"
#include "platform/os_registry.h"
#include "support/test_env.h"

namespace {

// Writes exactly where it is told, with no product key and no redirect applied, so tests can lay
// out both keys side by side. The size includes the terminating NUL.
void SetText(HKEY hive, const char* path, const char* name, const std::string& text) {
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(hive, path, 0, "", REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                              &key, &disposition),
            0);
  ASSERT_EQ(os_RegSetValueEx(key, name, 0, REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                             static_cast<uint32_t>(text.size() + 1)),
            0);
  os_RegCloseKey(key);
}

// The text of a value read straight from the store, or "<missing>".
std::string GetText(HKEY hive, const char* path, const char* name) {
  // An absent key and an absent value give the same answer. The buffer is zeroed and its last byte
  // is never offered, so the text ends even if the value was stored without a NUL.
  HKEY key = nullptr;
  if (os_RegOpenKeyEx(hive, path, 0, KEY_QUERY_VALUE, &key) != 0) return "<missing>";
  char buf[256] = {};
  uint32_t size = sizeof buf - 1;
  const int32_t rc =
      os_RegQueryValueEx(key, name, nullptr, nullptr, reinterpret_cast<uint8_t*>(buf), &size);
  os_RegCloseKey(key);
  return rc == 0 ? std::string(buf) : "<missing>";
}

// Opens without creating, unlike prod_KeyExists, so asking does not change the answer.
bool KeyExists(HKEY hive, const char* path) {
  HKEY key = nullptr;
  if (os_RegOpenKeyEx(hive, path, 0, KEY_QUERY_VALUE, &key) != 0) return false;
  os_RegCloseKey(key);
  return true;
}

// The access mask is passed on because it decides whether a read may fall back to the runtime key.
// On failure *out keeps its old text. strnlen stops at the returned size or at the NUL, whichever
// comes first.
int32_t ReadText(HKEY hive, const char* path, uint32_t access, const char* name, std::string* out) {
  char buf[64] = {};
  uint32_t size = sizeof buf - 1;
  uint32_t type = 0;
  const int32_t rc = reg_AccessValue(hive, path, access, name, &type, buf, &size);
  if (rc == 0) *out = std::string(buf, strnlen(buf, size));
  return rc;
}

// KEY_SET_VALUE turns the call into a write, for which type and size are inputs. The cast is
// needed because the same buffer parameter receives the data on a read.
int32_t WriteText(HKEY hive, const char* path, const char* name, const std::string& text) {
  uint32_t type = REG_SZ;
  uint32_t size = static_cast<uint32_t>(text.size() + 1);
  return reg_AccessValue(hive, path, KEY_SET_VALUE, name, &type, const_cast<char*>(text.c_str()),
                         &size);
}

// The maker key holds the product name. An access to kRuntime is led to the key of that product,
// which is kAmbrel when the name is "Ambrel".
constexpr const char* kMaker = "SOFTWARE\\Quenvald";
constexpr const char* kRuntime = "SOFTWARE\\Quenvald\\Vantorix";
constexpr const char* kAmbrel = "SOFTWARE\\Quenvald\\Ambrel";

class ProductName : public vtxtest::IsolatedTest {};

TEST_F(ProductName, DefaultsAndStoredNames) {
  struct Case {
    const char* maker;    // "ProductName" under the maker key, or null
    const char* runtime;  // "ProductName" under the runtime key, or null
    const char* expected;
  };
  // 31 letters and the NUL fill 32 bytes, the longest name that is held; 32 letters are too many.
  // The strings must outlive the table, which keeps only their c_str() pointers.
  const std::string name31(31, 'N');
  const std::string name32(32, 'N');
  const std::string name40(40, 'N');
  // The maker key wins over the runtime key. A maker name that is too long counts as unread, so
  // "Tovik" under the runtime key is used, while an empty one counts as read and ends the search
  // with the default. Names with separators, control characters or ".." give the default too.
  const Case cases[] = {
      {nullptr, nullptr, "Vantorix"},
      {"Ambrel", nullptr, "Ambrel"},
      {nullptr, "Tovik", "Tovik"},
      {"Ambrel", "Tovik", "Ambrel"},
      {"", "Tovik", "Vantorix"},  // read but empty: the default
      {name31.c_str(), nullptr, name31.c_str()},
      {name32.c_str(), nullptr, "Vantorix"},  // too long to hold: never overflows
      {name40.c_str(), "Tovik", "Tovik"},
      {"..", nullptr, "Vantorix"},
      {"a\\b", nullptr, "Vantorix"},
      {"a/b", nullptr, "Vantorix"},
      {"x:y", nullptr, "Vantorix"},
      {"x|y", nullptr, "Vantorix"},
      {"tab\there", nullptr, "Vantorix"},
  };
  for (const Case& c : cases) {
    // Each row needs its own process, because the first name computed would otherwise answer for
    // all the rows after it.
    const int rc = vtxtest::RunInChild([&] {
      vtxtest::IsolatedEnv fresh;
      if (c.maker != nullptr) SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", c.maker);
      if (c.runtime != nullptr) SetText(HKEY_LOCAL_MACHINE, kRuntime, "ProductName", c.runtime);
      return std::string(prod_GetProductName()) == c.expected ? 0 : 1;
    });
    EXPECT_EQ(rc, 0) << (c.maker ? c.maker : "-") << " / " << (c.runtime ? c.runtime : "-");
  }
}

TEST_F(ProductName, ComputedOnceAndMakerKeyCreated) {
  SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", "Ambrel");
  const char* first = prod_GetProductName();
  EXPECT_STREQ(first, "Ambrel");
  SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", "Tovik");
  // Compares the address: the first result stays in place although the stored name has changed.
  EXPECT_EQ(prod_GetProductName(), first);
  EXPECT_STREQ(prod_GetProductName(), "Ambrel");
}

TEST_F(ProductName, MakerKeyIsCreatedWhenAbsent) {
  // Looking up the name has a side effect: it creates the maker key, which is absent up to here.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kMaker));
  EXPECT_STREQ(prod_GetProductName(), "Vantorix");
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kMaker));
}

TEST_F(ProductName, RedirectReadsMakerKeyFromCurrentUser) {
  SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", "Ambrel");
  SetText(HKEY_CURRENT_USER, kMaker, "ProductName", "Tovik");
  // Has to come before the first lookup, since a name already read would be kept.
  reg_SetUserRedirect();
  EXPECT_STREQ(prod_GetProductName(), "Tovik");
  // The replication name ignores the redirect.
  SetText(HKEY_CURRENT_USER, kMaker, "ReplicationProductName", "UserRepl");
  SetText(HKEY_LOCAL_MACHINE, kMaker, "ReplicationProductName", "MachineRepl");
  EXPECT_STREQ(prod_GetReplicationProductName(), "MachineRepl");
}

TEST_F(ProductName, RedirectFallsBackToMachineRuntimeKey) {
  // With the redirect on, the maker key is read from the current user, where nothing is stored.
  // The runtime key is still found under the local machine.
  SetText(HKEY_LOCAL_MACHINE, kRuntime, "ProductName", "Ambrel");
  reg_SetUserRedirect();
  EXPECT_STREQ(prod_GetProductName(), "Ambrel");
}

TEST_F(ProductName, ReplicationDefaultsFollowTheEdition) {
  for (const char* edition : {"Tovik", "tOVIK", "Ambrel"}) {
    const int rc = vtxtest::RunInChild([&] {
      vtxtest::IsolatedEnv fresh;
      SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", edition);
      // The edition is compared without regard to case, so "tOVIK" also gives "Mirelan". "Ambrel"
      // gives "Tambrook".
      const bool tovik = strcasecmp(edition, "Tovik") == 0;
      return std::string(prod_GetReplicationProductName()) == (tovik ? "Mirelan" : "Tambrook") ? 0
                                                                                              : 1;
    });
    EXPECT_EQ(rc, 0) << edition;
  }
}

TEST_F(ProductName, KeyExistsCreatesTheKey) {
  // The answer is 1 although nothing has stored an Ambrel key before, because the check itself
  // creates it.
  EXPECT_EQ(prod_KeyExists("Ambrel"), 1);
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kAmbrel));
}

class AccessValue : public vtxtest::IsolatedTest {
 protected:
  // Makes Ambrel the installed product before anything asks for it, so accesses to kRuntime go to
  // kAmbrel in these tests.
  void SetUp() override { SetText(HKEY_LOCAL_MACHINE, kMaker, "ProductName", "Ambrel"); }
};

TEST_F(AccessValue, ReadPrefersTheProductKey) {
  SetText(HKEY_LOCAL_MACHINE, kRuntime, "ReadXML", "runtime");
  SetText(HKEY_LOCAL_MACHINE, kAmbrel, "ReadXML", "product");
  std::string out;
  // The call names kRuntime, yet the text comes from the Ambrel key; the runtime value is only the
  // fallback.
  ASSERT_EQ(ReadText(HKEY_LOCAL_MACHINE, kRuntime, KEY_QUERY_VALUE, "ReadXML", &out), 0);
  EXPECT_EQ(out, "product");
}

TEST_F(AccessValue, FallBackDependsOnTheAccessMask) {
  SetText(HKEY_LOCAL_MACHINE, kRuntime, "ReadXML", "runtime");
  std::string out;
  // No product key: only the query right alone falls back.
  ASSERT_EQ(ReadText(HKEY_LOCAL_MACHINE, kRuntime, KEY_QUERY_VALUE, "ReadXML", &out), 0);
  EXPECT_EQ(out, "runtime");
  // KEY_READ asks for more than the query right, so with no product key the read ends with 2
  // instead of falling back.
  EXPECT_EQ(ReadText(HKEY_LOCAL_MACHINE, kRuntime, KEY_READ, "ReadXML", &out), 2);
  // The product key exists without the value: every read falls back.
  SetText(HKEY_LOCAL_MACHINE, kAmbrel, "Other", "x");
  // Emptied so that the "runtime" left by the earlier read cannot satisfy the check below.
  out.clear();
  ASSERT_EQ(ReadText(HKEY_LOCAL_MACHINE, kRuntime, KEY_READ, "ReadXML", &out), 0);
  EXPECT_EQ(out, "runtime");
}

TEST_F(AccessValue, FallBackSeesTheCallersSizeAndType) {
  // The product value does not fit; the fall-back must start again from the
  // caller's buffer size, not from the needed size the first read reported.
  SetText(HKEY_LOCAL_MACHINE, kAmbrel, "Root", std::string(200, 'p'));
  SetText(HKEY_LOCAL_MACHINE, kRuntime, "Root", "short");
  char buf[16];
  std::memset(buf, 0x55, sizeof buf);
  char guard[16];
  std::memset(guard, 0x55, sizeof guard);
  // Only 8 of the 16 bytes are offered. The product's value needs 201 with its NUL, while "short"
  // needs 6 and fits. Had the 201 been carried over, the second read would have believed the
  // buffer to be that large.
  uint32_t size = 8;
  uint32_t type = 0;
  ASSERT_EQ(reg_AccessValue(HKEY_LOCAL_MACHINE, kRuntime, KEY_QUERY_VALUE, "Root", &type, buf, &size),
            0);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(buf, "short");
  // Bytes 8 to 15 lie beyond the offered size and must still hold 0x55.
  EXPECT_EQ(std::memcmp(buf + 8, guard, 8), 0);
}

TEST_F(AccessValue, WriteGoesToTheProductKeyOnly) {
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, kRuntime, "WriteXML", "On"), 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, kAmbrel, "WriteXML"), "On");
  // Writes have no fallback: the product key is created on demand, and the runtime key is not even
  // made.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kRuntime));
}

TEST_F(AccessValue, OtherPathsAreUsedUnchanged) {
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, kMaker, "Plain", "v"), 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, kMaker, "Plain"), "v");
  // The maker key is not the runtime key, so its path is not exchanged and no product key appears.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kAmbrel));
}

TEST_F(AccessValue, RedirectMovesOnlyTheLocalMachine) {
  reg_SetUserRedirect();
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "A", "user"), 0);
  EXPECT_EQ(GetText(HKEY_CURRENT_USER, "SOFTWARE\\Test", "A"), "user");
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "A"), "<missing>");
  // Only HKEY_LOCAL_MACHINE is redirected; a write to HKEY_USERS lands where it was aimed.
  ASSERT_EQ(WriteText(HKEY_USERS, "SOFTWARE\\Test", "B", "users"), 0);
  EXPECT_EQ(GetText(HKEY_USERS, "SOFTWARE\\Test", "B"), "users");
  // The redirect holds for the process until cleared, after which the same call reaches the local
  // machine.
  reg_ClearUserRedirect();
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "A", "machine"), 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", "A"), "machine");
}

TEST_F(AccessValue, DeleteUsesTheProductPath) {
  SetText(HKEY_LOCAL_MACHINE, kAmbrel, "Gone", "x");
  SetText(HKEY_LOCAL_MACHINE, kRuntime, "Gone", "y");
  EXPECT_EQ(reg_DeleteValue(HKEY_LOCAL_MACHINE, kRuntime, "Gone"), 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, kAmbrel, "Gone"), "<missing>");
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, kRuntime, "Gone"), "y");
  // The second delete returns 2 although the runtime key still holds "y", so deleting never falls
  // back either.
  EXPECT_EQ(reg_DeleteValue(HKEY_LOCAL_MACHINE, kRuntime, "Gone"), 2);
}

TEST_F(AccessValue, NoSecurityAttributesIsAnErrorNeverSuccess) {
  // With an unknown group os_GetSecurityAttributes returns null, and the access has to pass that
  // on as a nonzero code.
  setenv("VTXOS_ADMIN_GROUP", "no-such-group-vtx", 1);
  std::string out;
  const int32_t rc = ReadText(HKEY_LOCAL_MACHINE, kMaker, KEY_QUERY_VALUE, "X", &out);
  EXPECT_NE(rc, 0);
  // The variable belongs to the whole process, so it is removed for whatever runs next.
  unsetenv("VTXOS_ADMIN_GROUP");
}

// The write-filter wrap on an XPAC controller, with a fake marker and a fake
// manager that logs its arguments.
class WriteFilter : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override {
    log_ = env_.path("ewf.log");
    manager_ = env_.path("fake-ewfmgr");
    // The script appends its arguments as one line per run, so the log shows both how often and in
    // which order the manager was called.
    vtxtest::WriteFile(manager_, "#!/bin/sh\necho \"$*\" >> '" + log_ + "'\n");
    chmod(manager_.c_str(), 0755);
    vtxtest::WriteFile(env_.path("xpac-marker"), "");
    setenv("VTXOS_EWFMGR", manager_.c_str(), 1);
  }
  // Kept apart from SetUp so that a test can also run as an ordinary PC. Call it before the first
  // registry write or product-name lookup.
  void OnController() { setenv("VTXOS_XPAC_MARKER", env_.path("xpac-marker").c_str(), 1); }
  // Gives empty text while the manager has not run, because the log file does not exist yet.
  std::string Log() { return vtxtest::ReadFile(log_); }

  std::string log_;
  std::string manager_;
};

TEST_F(WriteFilter, OrdinaryPcAddsNothing) {
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1"), 0);
  EXPECT_EQ(Log(), "");
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\EWF"));
}

TEST_F(WriteFilter, FirstWriteOfABootRunsBothCommandsOnce) {
  OnController();
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1"), 0);
  // The first write runs the commit command and then the enable command. The later writes, from
  // this process and from a child, must add no lines.
  EXPECT_EQ(Log(), "c: -commitanddisable -live\nc: -enable\n");
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A"), "1");
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "B", "2"), 0);
  // Another process of the same boot sees the marker.
  EXPECT_EQ(vtxtest::RunInChild([] {
              return WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "C", "3") == 0 ? 0 : 1;
            }),
            0);
  EXPECT_EQ(Log(), "c: -commitanddisable -live\nc: -enable\n");
}

TEST_F(WriteFilter, ReadingTheProductNameCountsAsFirstWrite) {
  OnController();
  // The lookup creates the maker key when it is absent, so it counts as a write. No name is
  // stored, and "Ambrel" is the default on a controller.
  EXPECT_STREQ(prod_GetProductName(), "Ambrel");
  EXPECT_EQ(Log(), "c: -commitanddisable -live\nc: -enable\n");
}

TEST_F(WriteFilter, ANewBootRunsThemAgain) {
  OnController();
  // Each write in a process of its own, so only the marker carries over.
  EXPECT_EQ(vtxtest::RunInChild([] {
              return WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1") == 0 ? 0 : 1;
            }),
            0);
  // The marker is volatile: it vanishes with the object directory.
  std::filesystem::remove_all(env_.object_dir());
  // The directory has to be there again for the next child, with the group access that its mode
  // gives.
  std::filesystem::create_directories(env_.object_dir());
  chmod(env_.object_dir().c_str(), 0770);
  EXPECT_EQ(vtxtest::RunInChild([] {
              return WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "B", "2") == 0 ? 0 : 1;
            }),
            0);
  // Two lines for each boot: the second pair shows that the new process did not rely on the first
  // one's run.
  EXPECT_EQ(Log(),
            "c: -commitanddisable -live\nc: -enable\nc: -commitanddisable -live\nc: -enable\n");
}

TEST_F(WriteFilter, ManagerThatCannotStartBlocksTheWriteAndIsRetried) {
  OnController();
  setenv("VTXOS_EWFMGR", env_.path("missing-ewfmgr").c_str(), 1);
  // The write is refused rather than made without the commit, and the failed attempt is not
  // recorded as done, so the later write tries again.
  EXPECT_NE(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1"), 0);
  EXPECT_EQ(GetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A"), "<missing>");
  // Once the manager can run, the next write commits first.
  setenv("VTXOS_EWFMGR", manager_.c_str(), 1);
  ASSERT_EQ(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1"), 0);
  EXPECT_EQ(Log(), "c: -commitanddisable -live\nc: -enable\n");
}

TEST_F(WriteFilter, RelativeManagerPathIsNeverSearched) {
  OnController();
  // A name without a directory would normally be looked up along PATH. Here it counts as a manager
  // that cannot start, so the write fails and nothing is logged.
  setenv("VTXOS_EWFMGR", "ewfmgr", 1);
  EXPECT_NE(WriteText(HKEY_LOCAL_MACHINE, "SOFTWARE\\T", "A", "1"), 0);
  EXPECT_EQ(Log(), "");
}

}  // namespace
