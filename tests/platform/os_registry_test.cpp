/*
 * Exercises a registry API whose persistent keys are directories and whose values sit in a text
 * file named values.reg inside each key's directory. The fixture creates keys and maps a key to
 * its directory, while free helpers set, read and enumerate through the same public calls, so a
 * check can compare what the API reports with what lies on disk. Sharing between processes is
 * tested with forked children that report through their exit codes, either one at a time or
 * released together from a barrier. Change notifications are observed through event handles, and
 * the volatile key test deletes the object directory to act out a restart.
 */
#include "platform/os_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_event.h"
#include "platform/os_security.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// Upper limit for waits that are expected to succeed. A signalled event ends the wait early, so
// the large value only costs time when a notification fails to arrive.
constexpr uint32_t kLongWaitMs = 20000;

// Keeps embedded NULs, which a plain literal conversion would cut at the first one. The count may
// include the literal's own terminator: Bytes("abc", 4) is the three letters plus a NUL, the usual
// stored form of a REG_SZ.
std::string Bytes(const char* s, size_t n) { return std::string(s, n); }

// The tests reach keys through the process-wide HKEY_LOCAL_MACHINE root, and env_ supplies the
// directories behind it. Paths checked on disk must therefore be built from env_ and not from a
// fixed location.
class Registry : public vtxtest::IsolatedTest {
 protected:
  // Opens the key if it already exists, and the disposition tells which case occurred. A failure
  // is recorded with EXPECT because ASSERT cannot be used in a function that returns a value, so
  // the caller then receives a null handle and continues. The caller must close the handle.
  HKEY Create(const char* path, uint32_t options = REG_OPTION_NON_VOLATILE,
              uint32_t* disposition = nullptr, HKEY parent = HKEY_LOCAL_MACHINE) {
    HKEY key = nullptr;
    uint32_t disp = 0;
    EXPECT_EQ(os_RegCreateKeyEx(parent, path, 0, "", options, KEY_ALL_ACCESS, nullptr, &key, &disp),
              0)
        << path;
    if (disposition != nullptr) *disposition = disp;
    return key;
  }

  // Takes forward slashes and the exact spelling on disk, because it bypasses the API and its
  // case-insensitive lookup.
  std::string KeyDir(const std::string& rel) {
    return env_.registry_root() + "/HKEY_LOCAL_MACHINE/" + rel;
  }
};

// Stores exactly data.size() bytes and adds no terminator. A caller that wants a terminated string
// must include the NUL in the data.
int32_t Set(HKEY key, const char* name, uint32_t type, const std::string& data) {
  return os_RegSetValueEx(key, name, 0, type, reinterpret_cast<const uint8_t*>(data.data()),
                          static_cast<uint32_t>(data.size()));
}

// The value's data, or the error code in *rc.
std::string Get(HKEY key, const char* name, uint32_t* type = nullptr, int32_t* rc = nullptr) {
  // The first call passes no buffer and only learns the size, the second fetches the bytes. A
  // missing value or a missing right already fails in the first call, which skips the second.
  uint32_t size = 0;
  int32_t r = os_RegQueryValueEx(key, name, nullptr, type, nullptr, &size);
  std::string data(size, '\0');
  if (r == 0)
    r = os_RegQueryValueEx(key, name, nullptr, type, reinterpret_cast<uint8_t*>(data.data()),
                           &size);
  if (rc != nullptr) *rc = r;
  // Failure gives an empty string, which looks the same as a stored value of length zero. Callers
  // that must tell them apart pass rc.
  data.resize(r == 0 ? size : 0);
  return data;
}

// Walks indexes from 0 until the call reports 259, the end of the list. Any other error is
// recorded as a failure but also ends the loop, so a broken key cannot make it run forever.
std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    // Reset on each round, because the call replaces the capacity with the length of the name it
    // returned. Without this, a short name would leave too little room for a longer one after it.
    uint32_t len = sizeof(name);
    const int32_t rc = os_RegEnumKeyEx(key, i, name, &len);
    if (rc != 0) {
      EXPECT_EQ(rc, 259);
      break;
    }
    names.emplace_back(name, len);
  }
  return names;
}

// Same walk as SubkeyNames, over values. The null type and data pointers ask for names only, so
// the size of a value's data cannot stop the enumeration.
std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (uint32_t i = 0;; ++i) {
    char name[256];
    uint32_t len = sizeof(name);
    const int32_t rc = os_RegEnumValue(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
      EXPECT_EQ(rc, 259);
      break;
    }
    names.emplace_back(name, len);
  }
  return names;
}

// Starts `n` children that run fn(i) together once all exist; their exit codes.
std::vector<int> RaceChildren(int n, const std::function<int(int)>& fn) {
  int barrier[2];
  // An empty result means that no child was started, so callers must check the number of codes or
  // the effects of the children.
  if (pipe2(barrier, O_CLOEXEC) != 0) return {};
  std::vector<pid_t> pids;
  // Empties the stdio buffers before forking, so that no child inherits pending output that could
  // be written twice.
  fflush(nullptr);
  for (int i = 0; i < n; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child holds an inherited copy of the write end. If it kept that copy open, its own
      // read below would never see end of file and it would block forever.
      close(barrier[1]);
      char c;
      // Nothing is ever written to the pipe, so the read returns 0 once the last write end is
      // closed. Only an interruption by a signal is retried.
      while (read(barrier[0], &c, 1) < 0 && errno == EINTR) {
      }
      // Leaves without running the parent's exit handlers or the destructors of the fixture, which
      // belong to the parent. Only the low 8 bits of the result reach the parent, so fn should
      // return small codes.
      _exit(fn(i));
    }
    pids.push_back(pid);
  }
  close(barrier[0]);
  close(barrier[1]);  // end of file for every child: go
  std::vector<int> codes;
  for (const pid_t pid : pids) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal counts as -1, which no normal exit can produce since exit codes
    // run from 0 to 255.
    codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return codes;
}

// Each value is queried for its size alone, for its mere existence, into a buffer one byte too
// small, and into one with room to spare. The cases include data that does not fit its type, such
// as a two-byte REG_DWORD and a REG_SZ without a NUL, since the store must return what it was
// given.
TEST_F(Registry, QueryFollowsTheSizeContract) {
  struct Case {
    const char* name;
    uint32_t type;
    std::string data;
  };
  const Case cases[] = {
      {"Text", REG_SZ, Bytes("abc", 4)},
      {"Expand", REG_EXPAND_SZ, Bytes("%ROOT%\\x", 9)},
      {"Number", REG_DWORD, Bytes("\x0a\0\0\0", 4)},
      {"Blob", REG_BINARY, Bytes("\x01\x00\xff", 3)},
      {"ShortDword", REG_DWORD, Bytes("\x01\x02", 2)},
      {"Unterminated", REG_SZ, "abc"},
      {"Empty", REG_SZ, ""},
      {"Nothing", REG_NONE, ""},
      {"Multi", REG_MULTI_SZ, Bytes("a\0b\0\0", 5)},
      {"Big", REG_QWORD, Bytes("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  HKEY key = Create("SOFTWARE\\Sizes");
  for (const Case& c : cases) ASSERT_EQ(Set(key, c.name, c.type, c.data), 0) << c.name;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = static_cast<uint32_t>(c.data.size());
    // The starting values 99 and 12345 match none of the cases, so the checks prove that the call
    // really wrote both outputs.
    uint32_t type = 99;
    uint32_t size = 12345;
    EXPECT_EQ(os_RegQueryValueEx(key, c.name, nullptr, &type, nullptr, &size), 0);
    EXPECT_EQ(size, want);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(os_RegQueryValueEx(key, c.name, nullptr, nullptr, nullptr, nullptr), 0);
    // Four extra bytes filled with 0xEE reveal a write past the data. For "Unterminated" want is
    // 3, so buf[3] must still be 0xEE after the successful read.
    std::vector<uint8_t> buf(want + 4, 0xEE);
    // A value of length zero has no buffer that is too small, and want - 1 would wrap around to a
    // huge unsigned size.
    if (want > 0) {
      size = want - 1;
      type = 99;
      // A short buffer gives 234 and still reports the full size and the type, so a caller can
      // allocate and ask again.
      EXPECT_EQ(os_RegQueryValueEx(key, c.name, nullptr, &type, buf.data(), &size), 234);
      EXPECT_EQ(size, want);
      EXPECT_EQ(type, c.type);
    }
    size = static_cast<uint32_t>(buf.size());
    EXPECT_EQ(os_RegQueryValueEx(key, c.name, nullptr, &type, buf.data(), &size), 0);
    EXPECT_EQ(size, want);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + want), c.data);
    EXPECT_EQ(buf[want], 0xEE) << "no terminator is added";
  }
  uint32_t size = 8;
  uint8_t buf[8];
  EXPECT_EQ(os_RegQueryValueEx(key, "Missing", nullptr, nullptr, buf, &size), 2);
  // A data buffer without a size pointer gives 87, since its capacity would be unknown. A non-null
  // reserved argument gets the same code below.
  EXPECT_EQ(os_RegQueryValueEx(key, "Text", nullptr, nullptr, buf, nullptr), 87);
  uint32_t reserved = 0;
  EXPECT_EQ(os_RegQueryValueEx(key, "Text", &reserved, nullptr, nullptr, &size), 87);
  EXPECT_EQ(os_RegCloseKey(key), 0);
}

// Lookup ignores case, while the spelling used at creation is the one that stays. The second write
// through "MYVALUE" replaces the data of "MyValue" and neither adds a value nor renames it, and
// the directories keep the names Foo and Bar.
TEST_F(Registry, NamesIgnoreCaseAndKeepTheirCase) {
  uint32_t disp = 0;
  HKEY made = Create("Foo\\Bar", 0, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Set(made, "MyValue", REG_SZ, Bytes("one", 4)), 0);
  HKEY again = Create("FOO\\BAR", 0, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  ASSERT_EQ(Set(again, "MYVALUE", REG_SZ, Bytes("two", 4)), 0);

  HKEY opened = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "foo\\bar", 0, KEY_READ, &opened), 0);
  EXPECT_EQ(Get(opened, "myvalue"), Bytes("two", 4));
  EXPECT_EQ(ValueNames(opened), std::vector<std::string>{"MyValue"});
  EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::string>{"Foo"});
  HKEY foo = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "fOO", 0, KEY_READ, &foo), 0);
  EXPECT_EQ(SubkeyNames(foo), std::vector<std::string>{"Bar"});
  EXPECT_TRUE(fs::is_directory(KeyDir("Foo/Bar")));
  for (HKEY k : {made, again, opened, foo}) EXPECT_EQ(os_RegCloseKey(k), 0);
}

// Key names become directory names, so parts that would climb out of the tree or contain a slash
// are refused with 123. The name values.reg is refused in either case because it would collide
// with the file holding a key's values. An empty part in the middle of a path gives 87 instead.
TEST_F(Registry, PathsAndNamesOutsideTheStoreAreRefused) {
  struct Case {
    const char* path;
    int32_t rc;
  };
  const Case cases[] = {
      {"..", 123},  {"a\\..", 123},      {"a\\..\\..\\x", 123},  {".", 123},
      {"a/b", 123}, {"values.reg", 123}, {"a\\VALUES.REG", 123}, {"a\\\\b", 87},
  };
  for (const Case& c : cases) {
    HKEY key = nullptr;
    uint32_t disp = 0;
    EXPECT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, c.path, 0, "", 0, KEY_ALL_ACCESS, nullptr, &key,
                                &disp),
              c.rc)
        << c.path;
    EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, c.path, 0, KEY_READ, &key), c.rc) << c.path;
  }
  // In "a\\.." the first part is valid by itself. The directory must still be absent, which shows
  // that the whole path is checked before anything is created.
  EXPECT_FALSE(fs::exists(env_.registry_root() + "/HKEY_LOCAL_MACHINE/a"));
  // One leading and one trailing separator are allowed.
  HKEY key = Create("\\Ok\\");
  EXPECT_TRUE(fs::is_directory(KeyDir("Ok")));
  EXPECT_EQ(os_RegCloseKey(key), 0);
}

TEST_F(Registry, MissingKeysAndBadHandles) {
  HKEY key = nullptr;
  // An arbitrary marker value. The failed open below goes through system calls that would normally
  // overwrite errno.
  errno = 4711;
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "No\\Such", 0, KEY_READ, &key), 2);
  EXPECT_EQ(errno, 4711) << "errno is never touched";
  EXPECT_EQ(key, nullptr);
  HKEY made = Create("Here");
  EXPECT_EQ(os_RegOpenKeyEx(made, "Below", 0, KEY_READ, &key), 2);
  EXPECT_EQ(os_RegCloseKey(made), 0);
  // A closed handle is recognised and answered with 6, as are a null handle and a pointer that
  // never was a key. The predefined root differs: closing it succeeds.
  EXPECT_EQ(os_RegCloseKey(made), 6);
  EXPECT_EQ(Set(made, "x", REG_SZ, Bytes("", 1)), 6);
  int not_a_key = 0;
  EXPECT_EQ(os_RegCloseKey(reinterpret_cast<HKEY>(&not_a_key)), 6);
  EXPECT_EQ(os_RegQueryValueEx(nullptr, "x", nullptr, nullptr, nullptr, nullptr), 6);
  EXPECT_EQ(os_RegCloseKey(HKEY_LOCAL_MACHINE), 0);
}

// Rights are fixed when a handle is opened and checked on each call, although the same process
// could open the key with more. A handle with only KEY_QUERY_VALUE can read but is refused with 5
// when it sets, deletes, enumerates subkeys, registers a notification or creates a subkey.
TEST_F(Registry, HandlesKeepTheirAccessRights) {
  HKEY made = Create("Rights");
  ASSERT_EQ(Set(made, "v", REG_DWORD, Bytes("\1\0\0\0", 4)), 0);
  HKEY ro = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Rights", 0, KEY_QUERY_VALUE, &ro), 0);
  EXPECT_EQ(Get(ro, "v").size(), 4u);
  EXPECT_EQ(Set(ro, "v", REG_DWORD, Bytes("\2\0\0\0", 4)), 5);
  EXPECT_EQ(os_RegDeleteValue(ro, "v"), 5);
  char name[16];
  uint32_t len = sizeof(name);
  EXPECT_EQ(os_RegEnumKeyEx(ro, 0, name, &len), 5);
  const int ev = os_CreateEvent(true, false);
  EXPECT_EQ(os_RegNotifyChangeKeyValue(ro, 0, REG_NOTIFY_CHANGE_LAST_SET, ev, 1), 5);
  HKEY sub = nullptr;
  uint32_t disp = 0;
  // The new key is requested with KEY_READ only, so the refusal comes from the rights of the
  // parent handle.
  EXPECT_EQ(os_RegCreateKeyEx(ro, "Sub", 0, "", 0, KEY_READ, nullptr, &sub, &disp), 5);
  HKEY wo = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Rights", 0, KEY_SET_VALUE, &wo), 0);
  int32_t rc = 0;
  // The right to set does not include the right to query, so even the handle that may change "v"
  // cannot read it back.
  Get(wo, "v", nullptr, &rc);
  EXPECT_EQ(rc, 5);
  for (HKEY k : {made, ro, wo}) os_RegCloseKey(k);
  os_CloseHandle(ev);
}

TEST_F(Registry, TheStoreFilesDecideWhoMayOpen) {
  HKEY made = Create("Private");
  os_RegCloseKey(made);
  // Mode 0 removes access for the owner too, so an ordinary user gets the expected refusal without
  // changing identity.
  ASSERT_EQ(chmod(KeyDir("Private").c_str(), 0), 0);
  const bool root = geteuid() == 0;
  if (root) {
    // root passes every check: look as an ordinary user instead.
    for (const std::string& d : {env_.root(), env_.registry_root(), KeyDir("")})
      ASSERT_EQ(chmod(d.c_str(), 0711), 0);
  }
  // Runs in a child because giving up root cannot be undone and would affect the tests that
  // follow.
  const int rc = vtxtest::RunInChild([&] {
    // The group must change first: after setuid the process no longer has the privilege to call
    // setgid. Code 90 separates a failed switch from a wrong access result, which is 1.
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) return 90;
    HKEY key = nullptr;
    const int32_t read = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Private", 0, KEY_READ, &key);
    const int32_t write = os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Private", 0, KEY_SET_VALUE, &key);
    return read == 5 && write == 5 ? 0 : 1;
  });
  // Puts back the mode that key directories have by default, so the directory can be entered again
  // afterwards.
  chmod(KeyDir("Private").c_str(), 0770);
  EXPECT_EQ(rc, 0);
}

// The modes in the attributes apply to the created key and also to the parent created on the way,
// here "Sec". Without attributes, directories get 0770 and values files 0660.
TEST_F(Registry, SecurityAttributesGiveTheModes) {
  OsSecurityAttributes sa{};
  sa.length = sizeof(sa);
  sa.file_mode = 0640;
  sa.dir_mode = 0750;
  // The process's own group, which an unprivileged process may give to files it owns.
  sa.admin_gid = getgid();
  HKEY key = nullptr;
  uint32_t disp = 0;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Sec\\Deep", 0, "", 0, KEY_ALL_ACCESS, &sa, &key,
                              &disp),
            0);
  ASSERT_EQ(Set(key, "v", REG_SZ, Bytes("x", 2)), 0);
  struct stat st {};
  ASSERT_EQ(stat(KeyDir("Sec").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves only the permission
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(KeyDir("Sec/Deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(KeyDir("Sec/Deep/values.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u) << "a rewrite keeps the file's security";
  os_RegCloseKey(key);

  // Applied to new files, this umask would cut 0770 to 0700 and 0660 to 0600. The full modes
  // expected below show that the store does not depend on the umask of its caller.
  const mode_t old = umask(077);
  key = Create("Plain");
  umask(old);
  ASSERT_EQ(stat(KeyDir("Plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ASSERT_EQ(stat(KeyDir("Plain/values.reg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  os_RegCloseKey(key);
}

// Awkward data that must come back byte for byte, also in another process.
struct Awkward {
  // The empty name stands for the default value of a key. A value literally named "@" is a
  // different one, although the text file writes the default value as a bare @.
  const char* name;
  uint32_t type;
  std::string data;
};
const std::vector<Awkward>& AwkwardValues() {
  static const std::vector<Awkward> values = {
      {"empty", REG_SZ, ""},
      {"only-nul", REG_SZ, Bytes("", 1)},
      {"embedded-nul", REG_SZ, Bytes("a\0b", 4)},
      {"two-nuls", REG_SZ, Bytes("ab\0", 4)},
      {"no-terminator", REG_SZ, "abc"},
      {"quotes", REG_SZ, Bytes("say \"hi\"", 9)},
      {"backslashes", REG_SZ, Bytes("C:\\dir\\\\x\\", 11)},
      {"high-bytes", REG_SZ, Bytes("\xe4\xf6\xfc\x80\xff", 6)},
      {"newlines", REG_SZ, Bytes("line1\nline2\r\n", 14)},
      {"controls", REG_EXPAND_SZ, Bytes("\t\x01\x7f", 4)},
      {"binary-empty", REG_BINARY, ""},
      {"dword-odd", REG_DWORD, Bytes("\1\2\3", 3)},
      {"dword", REG_DWORD, Bytes("\x78\x56\x34\x12", 4)},
      {"odd-type", 0x12345678u, Bytes("\0\n\"", 3)},
      {"na\"me\\with\xe9", REG_SZ, Bytes("v", 2)},
      {"@", REG_SZ, Bytes("at", 3)},
      {"", REG_SZ, Bytes("default", 8)},
  };
  return values;
}

// Returns the number of values that differ in type, data or result code. The count cannot exceed
// the 17 entries, so it works as an exit code and stays distinct from the 100 used for a failed
// open.
int CheckAwkward(HKEY key) {
  int bad = 0;
  for (const Awkward& a : AwkwardValues()) {
    uint32_t type = 0;
    int32_t rc = -1;
    const std::string got = Get(key, a.name, &type, &rc);
    if (rc != 0 || type != a.type || got != a.data) ++bad;
  }
  return bad;
}

TEST_F(Registry, ValuesSurviveByteForByte) {
  HKEY key = Create("SOFTWARE\\Awkward");
  for (const Awkward& a : AwkwardValues()) ASSERT_EQ(Set(key, a.name, a.type, a.data), 0) << a.name;
  EXPECT_EQ(os_RegCloseKey(key), 0);
  const int rc = vtxtest::RunInChild([] {
    HKEY k = nullptr;
    if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Awkward", 0, KEY_READ, &k) != 0) return 100;
    const int bad = CheckAwkward(k);
    os_RegCloseKey(k);
    return bad;
  });
  EXPECT_EQ(rc, 0) << "values that differ in a fresh process";
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "software\\awkward", 0, KEY_READ, &key), 0);
  EXPECT_EQ(CheckAwkward(key), 0);
  // Enumeration keeps the order of writing.
  std::vector<std::string> names;
  // The list order is also the order in which the values were set, so entries in AwkwardValues may
  // be added but must not be written in another order.
  for (const Awkward& a : AwkwardValues()) names.emplace_back(a.name);
  EXPECT_EQ(ValueNames(key), names);
  os_RegCloseKey(key);
}

// Pins the exact text, since other programs and people may read the file. A null name is written
// as @, and quotes and backslashes are escaped. Number bytes are little-endian, so 0a 00 00 00
// becomes dword:0000000a, and types without a notation of their own appear as hex with the type
// number in hexadecimal, such as b for REG_QWORD.
TEST_F(Registry, ValuesFileIsRegistryExportText) {
  HKEY key = Create("Text");
  ASSERT_EQ(Set(key, nullptr, REG_SZ, Bytes("C:\\Vantorix \"x\"", 16)), 0);
  ASSERT_EQ(Set(key, "Size", REG_DWORD, Bytes("\x0a\0\0\0", 4)), 0);
  ASSERT_EQ(Set(key, "Blob", REG_BINARY, Bytes("\x01\xab", 2)), 0);
  ASSERT_EQ(Set(key, "Path", REG_EXPAND_SZ, Bytes("%A%", 4)), 0);
  // The quoted form implies a closing NUL. This string has none, so it must be written as hex(1)
  // or it would come back one byte longer.
  ASSERT_EQ(Set(key, "Raw", REG_SZ, "no"), 0);
  ASSERT_EQ(Set(key, "Q", REG_QWORD, Bytes("\1\0\0\0\0\0\0\0", 8)), 0);
  os_RegCloseKey(key);
  EXPECT_EQ(vtxtest::ReadFile(KeyDir("Text/values.reg")),
            "@=\"C:\\\\Vantorix \\\"x\\\"\"\n"
            "\"Size\"=dword:0000000a\n"
            "\"Blob\"=hex:01,ab\n"
            "\"Path\"=hex(2):25,41,25,00\n"
            "\"Raw\"=hex(1):6e,6f\n"
            "\"Q\"=hex(b):01,00,00,00,00,00,00,00\n");
}

// Accepts what an editor or an export tool may leave: a header and section line, CRLF endings, an
// upper-case DWORD and hex data continued after a backslash. Lines that cannot be parsed are
// skipped, and of two values with the same name the first one wins.
TEST_F(Registry, ValuesFileWrittenByHandIsRead) {
  HKEY key = Create("Hand");
  vtxtest::WriteFile(KeyDir("Hand/values.reg"),
                     "Windows Registry Editor Version 5.00\r\n"
                     "[HKEY_LOCAL_MACHINE\\Hand]\r\n"
                     "\"Name\"=\"Value\"\r\n"
                     "\"Num\"=DWORD:0000FFFF\r\n"
                     "\"Long\"=hex:01,02,\\\r\n"
                     "  03,04\r\n"
                     "\"broken\"=hex:zz\n"
                     "\"unterminated=\"x\n"
                     "\"name\"=\"second, ignored\"\n"
                     "\"Empty\"=hex(0):\n");
  EXPECT_EQ(Get(key, "name"), Bytes("Value", 6));
  EXPECT_EQ(Get(key, "Num"), Bytes("\xff\xff\0\0", 4));
  EXPECT_EQ(Get(key, "Long"), Bytes("\1\2\3\4", 4));
  uint32_t type = 99;
  int32_t rc = -1;
  EXPECT_EQ(Get(key, "Empty", &type, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(type, REG_NONE);
  Get(key, "broken", nullptr, &rc);
  // With other lines readable, a broken line just makes its value missing. Code 1015 is kept for a
  // file in which nothing can be read, as the next test shows.
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(ValueNames(key), (std::vector<std::string>{"Name", "Num", "Long", "Empty"}));
  // A write keeps the lines it cannot read.
  ASSERT_EQ(Set(key, "New", REG_SZ, Bytes("n", 2)), 0);
  const std::string text = vtxtest::ReadFile(KeyDir("Hand/values.reg"));
  EXPECT_NE(text.find("\"broken\"=hex:zz\n"), std::string::npos);
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\Hand]"), std::string::npos);
  // The rewrite must also carry over a value that was spread over two lines in the original text.
  EXPECT_EQ(Get(key, "Long"), Bytes("\1\2\3\4", 4));
  os_RegCloseKey(key);
}

TEST_F(Registry, UnreadableValuesFilesNeverCrash) {
  HKEY key = Create("Junk");
  std::string junk;
  // Reproducible junk: 7919 is 239 modulo 256, which is odd, so the bytes run through all 256
  // values (0, 239, 222 and so on) before repeating. That includes newlines, quotes and NULs.
  for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919) & 0xFF));
  const std::string lines[] = {
      junk,
      "\"a\"=hex(",
      "\"a\"=hex(123456789):00",
      "\"a\"=dword:123456789",
      "\"a\"=\"\\q\"",
      std::string("\"a\0b\"=\"x\"", 9),
      "@",
      "\"",
      "=\"x\"",
      ",\\",
  };
  for (const std::string& l : lines) {
    // Overwrites the file behind the open handle. Each following read has to see the new content,
    // so the handle must not keep serving older values.
    vtxtest::WriteFile(KeyDir("Junk/values.reg"), l + "\n");
    int32_t rc = -1;
    Get(key, "a", nullptr, &rc);
    EXPECT_EQ(rc, 1015) << "nothing readable: " << l.substr(0, 30);
    char name[8];
    uint32_t len = sizeof(name);
    EXPECT_EQ(os_RegEnumValue(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr), 1015);
  }
  // One readable line is enough to make the file usable again, whatever stands before it.
  vtxtest::WriteFile(KeyDir("Junk/values.reg"), junk + "\n\"ok\"=dword:00000001\n");
  EXPECT_EQ(Get(key, "ok").size(), 4u);
  os_RegCloseKey(key);
}

// Name and data have separate capacities, and either one being too small gives 234. On success the
// name length excludes the terminator: "Second" reports 6, although it needs 7 bytes of room.
TEST_F(Registry, EnumValueFollowsTheBufferContract) {
  HKEY key = Create("Enum");
  ASSERT_EQ(Set(key, "First", REG_SZ, Bytes("12345", 6)), 0);
  ASSERT_EQ(Set(key, "Second", REG_DWORD, Bytes("\1\0\0\0", 4)), 0);
  char name[16];
  uint32_t len = 5;  // "First" needs 6 with its terminator
  EXPECT_EQ(os_RegEnumValue(key, 0, name, &len, nullptr, nullptr, nullptr, nullptr), 234);
  len = sizeof(name);
  uint32_t type = 0;
  uint8_t data[4];
  uint32_t size = sizeof(data);
  EXPECT_EQ(os_RegEnumValue(key, 0, name, &len, nullptr, &type, data, &size), 234);
  EXPECT_EQ(size, 6u);
  len = sizeof(name);
  // Must be reset: size now holds 6 from the failed call, more than the 4 bytes that data really
  // has.
  size = sizeof(data);
  EXPECT_EQ(os_RegEnumValue(key, 1, name, &len, nullptr, &type, data, &size), 0);
  EXPECT_EQ(std::string(name), "Second");
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(size, 4u);
  len = sizeof(name);
  EXPECT_EQ(os_RegEnumValue(key, 2, name, &len, nullptr, nullptr, nullptr, nullptr), 259);
  EXPECT_EQ(os_RegDeleteValue(key, "FIRST"), 0);
  EXPECT_EQ(os_RegDeleteValue(key, "First"), 2);
  EXPECT_EQ(ValueNames(key), std::vector<std::string>{"Second"});
  // Three bytes are too few for "Longer", but with no subkey at index 0 the answer is 259. The end
  // of the list is reported before the capacity matters.
  len = 3;
  EXPECT_EQ(os_RegEnumKeyEx(key, 0, name, &len), 259);
  os_RegCloseKey(Create("Enum\\Longer"));
  EXPECT_EQ(os_RegEnumKeyEx(key, 0, name, &len), 234);
  os_RegCloseKey(key);
}

// Creation must be atomic across processes and blind to case. Of eight children released together,
// exactly one may report a new key and the other seven must report an opened one. The first round
// also races on the missing parent "Race".
TEST_F(Registry, OneOfRacingCreatorsCreates) {
  for (int round = 0; round < 5; ++round) {
    const std::string path = "Race\\Key" + std::to_string(round);
    const std::vector<int> codes = RaceChildren(8, [&](int i) {
      // Different spellings of one key.
      std::string p = path;
      if (i % 2 == 1)
        for (char& c : p) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
      HKEY key = nullptr;
      uint32_t disp = 0;
      const int32_t rc = os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, p.c_str(), 0, "", 0, KEY_ALL_ACCESS,
                                           nullptr, &key, &disp);
      // Outside the two dispositions 1 and 2 that a successful child returns, so the range check
      // below catches it.
      if (rc != 0) return 100;
      os_RegCloseKey(key);
      return static_cast<int>(disp);
    });
    ASSERT_EQ(codes.size(), 8u);
    int created = 0;
    for (const int c : codes) {
      EXPECT_TRUE(c == 1 || c == 2) << c;
      created += c == 1;
    }
    EXPECT_EQ(created, 1) << path;
  }
  HKEY race = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Race", 0, KEY_READ, &race), 0);
  // One subkey per round. A spelling that had slipped through as a second directory would raise
  // the count.
  EXPECT_EQ(SubkeyNames(race).size(), 5u);
  os_RegCloseKey(race);
}

// The values of a key share one file, so setting one value means rewriting that file. If two
// writers could overlap between reading and replacing it, one would erase the other's value and
// fewer than 6 * 25 = 150 names would remain.
TEST_F(Registry, ConcurrentWritersLoseNoValue) {
  os_RegCloseKey(Create("Shared"));
  constexpr int kWriters = 6;
  constexpr int kEach = 25;
  const std::vector<int> codes = RaceChildren(kWriters, [](int i) {
    HKEY key = nullptr;
    if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_SET_VALUE, &key) != 0) return 100;
    int failed = 0;
    for (int j = 0; j < kEach; ++j) {
      const std::string name = "w" + std::to_string(i) + "_" + std::to_string(j);
      failed += Set(key, name.c_str(), REG_SZ, name + std::string(1, '\0')) != 0;
    }
    os_RegCloseKey(key);
    return failed;
  });
  for (const int c : codes) EXPECT_EQ(c, 0);
  HKEY key = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_READ, &key), 0);
  EXPECT_EQ(ValueNames(key).size(), static_cast<size_t>(kWriters * kEach));
  for (int i = 0; i < kWriters; ++i)
    for (int j = 0; j < kEach; ++j) {
      const std::string name = "w" + std::to_string(i) + "_" + std::to_string(j);
      EXPECT_EQ(Get(key, name.c_str()), name + std::string(1, '\0'));
    }
  os_RegCloseKey(key);
}

// Uses a separate process so that the change has to be noticed through the store itself. Returns 0
// on success, 100 if the key cannot be opened, and otherwise the error of the write.
int WriteInChild(const char* path, const char* name) {
  return vtxtest::RunInChild([=] {
    HKEY key = nullptr;
    if (os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_SET_VALUE, &key) != 0) return 100;
    const int32_t rc = Set(key, name, REG_SZ, Bytes("x", 2));
    os_RegCloseKey(key);
    return rc;
  });
}

// A registration is used up by the first change. The event is reset after that, so the writes "b"
// and "c" would set it again if the old registration were still active.
TEST_F(Registry, NotificationFiresOnceOnAWriteByAnotherProcess) {
  HKEY key = Create("Watched");
  const int first = os_CreateEvent(true, false);
  const int second = os_CreateEvent(true, false);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 0, REG_NOTIFY_CHANGE_LAST_SET, first, 1), 0);
  ASSERT_EQ(WriteInChild("Watched", "a"), 0);
  EXPECT_EQ(os_WaitForEvent(first, kLongWaitMs), kOsWaitObject0);
  ASSERT_EQ(os_ResetEvent(first), 0);
  // One-shot: the next write signals only a new registration.
  ASSERT_EQ(WriteInChild("Watched", "b"), 0);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 0, REG_NOTIFY_CHANGE_LAST_SET, second, 1), 0);
  ASSERT_EQ(WriteInChild("Watched", "c"), 0);
  EXPECT_EQ(os_WaitForEvent(second, kLongWaitMs), kOsWaitObject0);
  // Checked only after the second event has arrived, when a wrong signal for the earlier write has
  // had time to show.
  EXPECT_EQ(os_WaitForEvent(first, 0), kOsWaitTimeout);
  os_RegCloseKey(key);
  os_CloseHandle(first);
  os_CloseHandle(second);
}

// Closing the key releases whoever waits on it, though nothing changed. The wait of 0 ms requires
// the event to be set by the time the close returns.
TEST_F(Registry, ClosingTheKeySignalsItsRegistrations) {
  HKEY key = Create("Closing");
  const int ev = os_CreateEvent(true, false);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 1, REG_NOTIFY_CHANGE_NAME, ev, 1), 0);
  EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitTimeout);
  EXPECT_EQ(os_RegCloseKey(key), 0);
  EXPECT_EQ(os_WaitForEvent(ev, 0), kOsWaitObject0);
  os_CloseHandle(ev);
}

TEST_F(Registry, ReadersAndSubkeyValuesAreNoValueChange) {
  HKEY key = Create("Quiet");
  ASSERT_EQ(Set(key, "v", REG_SZ, Bytes("x", 2)), 0);
  const int last_set = os_CreateEvent(true, false);
  const int name = os_CreateEvent(true, false);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 0, REG_NOTIFY_CHANGE_LAST_SET, last_set, 1), 0);
  // This registration serves as a marker and must come after the one for last_set. Creating the
  // subkey signals it, and that shows the watcher has worked through the earlier activity, so the
  // check on last_set needs no guessed delay.
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 0, REG_NOTIFY_CHANGE_NAME, name, 1), 0);
  Get(key, "v");
  ValueNames(key);
  HKEY sub = Create("Quiet\\Sub");  // its own values file is not this key's
  ASSERT_EQ(Set(sub, "w", REG_SZ, Bytes("y", 2)), 0);
  EXPECT_EQ(os_WaitForEvent(name, kLongWaitMs), kOsWaitObject0);
  // The watcher takes earlier events of earlier registrations first.
  EXPECT_EQ(os_WaitForEvent(last_set, 0), kOsWaitTimeout);
  os_RegCloseKey(sub);
  os_RegCloseKey(key);
  os_CloseHandle(last_set);
  os_CloseHandle(name);
}

// The counterpart of the previous test: with the subtree flag set, a value written in a subkey
// counts as a change of the watched key. A handle opened with only KEY_NOTIFY is enough to
// register.
TEST_F(Registry, SubtreeNotificationSeesSubkeyValues) {
  HKEY sub = Create("Tree\\Sub");
  HKEY key = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Tree", 0, KEY_NOTIFY, &key), 0);
  const int ev = os_CreateEvent(true, false);
  ASSERT_EQ(os_RegNotifyChangeKeyValue(key, 1, REG_NOTIFY_CHANGE_LAST_SET, ev, 1), 0);
  ASSERT_EQ(WriteInChild("Tree\\Sub", "deep"), 0);
  EXPECT_EQ(os_WaitForEvent(ev, kLongWaitMs), kOsWaitObject0);
  os_RegCloseKey(key);
  os_RegCloseKey(sub);
  os_CloseHandle(ev);
}

TEST_F(Registry, SynchronousNotificationWaitsForTheChange) {
  HKEY key = Create("Sync");
  const int done = os_CreateEvent(true, false);
  std::atomic<int32_t> result{-1};
  std::thread waiter([&] {
    // With no event and the last argument 0, the call blocks until a change occurs and returns its
    // result directly.
    result = os_RegNotifyChangeKeyValue(key, 0, REG_NOTIFY_CHANGE_LAST_SET, -1, 0);
    os_SetEvent(done);
  });
  // The waiter's registration may come after any one write: write until it
  // has seen one.
  int writes = 0;
  // Each round waits up to 5 ms for the waiter to finish, so 4000 rounds allow about 20 seconds,
  // in line with kLongWaitMs.
  while (os_WaitForEvent(done, 5) == kOsWaitTimeout && writes < 4000) {
    ASSERT_EQ(Set(key, "v", REG_DWORD, Bytes("\1\0\0\0", 4)), 0);
    ++writes;
  }
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  os_RegCloseKey(key);
  os_CloseHandle(done);
}

// Volatile keys live under the object directory and persistent ones under the registry root, yet
// enumeration and lookup present them as one tree. Removing the object directory acts as a
// restart: volatile keys are gone and persistent keys remain.
TEST_F(Registry, VolatileKeysVanishWithTheObjectDirectory) {
  HKEY software = Create("SOFTWARE\\Quenvald");
  os_RegCloseKey(software);
  uint32_t disp = 0;
  HKEY ewf = Create("SOFTWARE\\EWF", REG_OPTION_VOLATILE, &disp);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  ASSERT_EQ(Set(ewf, "mark", REG_DWORD, Bytes("\1\0\0\0", 4)), 0);
  EXPECT_EQ(Get(ewf, "mark").size(), 4u);
  HKEY again = Create("software\\ewf", REG_OPTION_VOLATILE, &disp);
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  // Below a volatile key, keys can only be volatile.
  HKEY child = nullptr;
  // A persistent child would outlive its volatile parent, so the request is refused with 1021.
  EXPECT_EQ(os_RegCreateKeyEx(ewf, "Child", 0, "", 0, KEY_ALL_ACCESS, nullptr, &child, &disp),
            1021);
  // The missing parents of a volatile key are persistent, so persistent
  // keys can still be made beside it.
  os_RegCloseKey(Create("Fresh\\Chain", REG_OPTION_VOLATILE));
  os_RegCloseKey(Create("Fresh\\Kept"));
  // Asking for a volatile key that exists persistently opens that one.
  os_RegCloseKey(Create("SOFTWARE\\Quenvald", REG_OPTION_VOLATILE, &disp));
  EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
  HKEY sw = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &sw), 0);
  // One key comes from each of the two places, and the caller sees a single list. The checks below
  // confirm that the volatile ones left no directory in the persistent tree.
  EXPECT_EQ(SubkeyNames(sw), (std::vector<std::string>{"EWF", "Quenvald"}));
  EXPECT_FALSE(fs::exists(KeyDir("SOFTWARE/EWF")));
  EXPECT_FALSE(fs::exists(KeyDir("Fresh/Chain")));

  fs::remove_all(env_.object_dir());
  HKEY key = nullptr;
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\EWF", 0, KEY_READ, &key), 2);
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Fresh\\Chain", 0, KEY_READ, &key), 2);
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Fresh\\Kept", 0, KEY_READ, &key), 0);
  os_RegCloseKey(key);
  int32_t rc = 0;
  Get(ewf, "mark", nullptr, &rc);
  EXPECT_EQ(rc, 2) << "an open handle on a vanished key finds nothing";
  // This handle was opened before the removal and keeps working, since SOFTWARE itself is
  // persistent. Only its volatile subkey has dropped out.
  EXPECT_EQ(SubkeyNames(sw), std::vector<std::string>{"Quenvald"});
  ASSERT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Quenvald", 0, KEY_READ, &key), 0);
  os_RegCloseKey(key);
  // And a new boot makes it anew.
  ASSERT_EQ(mkdir(env_.object_dir().c_str(), 0770), 0);
  os_RegCloseKey(Create("SOFTWARE\\EWF", REG_OPTION_VOLATILE, &disp));
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  for (HKEY k : {ewf, again, sw}) os_RegCloseKey(k);
}

// An empty or null name, a dot, localhost and the machine's own name all lead to the predefined
// local root itself. Another machine is represented by a directory below hosts in the registry
// root, and a name without one gives 53.
TEST_F(Registry, RemoteRegistries) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string own(host);
  // Keeps the part before the first dot. Without a dot, find returns npos and the whole name
  // remains.
  own = own.substr(0, own.find('.'));
  std::string own_upper = "\\\\" + own;
  for (char& c : own_upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  for (const char* local : {static_cast<const char*>(nullptr), "", ".", "\\\\.", "localhost",
                            "\\\\LOCALHOST", own.c_str(), own_upper.c_str()}) {
    HKEY root = nullptr;
    EXPECT_EQ(os_RegConnectRegistry(local, HKEY_LOCAL_MACHINE, &root), 0) << local;
    EXPECT_EQ(root, HKEY_LOCAL_MACHINE);
  }
  HKEY root = nullptr;
  EXPECT_EQ(os_RegConnectRegistry("\\\\nosuch", HKEY_LOCAL_MACHINE, &root), 53);
  // The machine name becomes part of a path, so names with separators, blanks or dots that lead
  // elsewhere are turned away like unknown hosts.
  for (const char* bad : {"\\\\..", "\\\\a/b", "\\\\a b", "\\\\a\\b", "..\\x"})
    EXPECT_EQ(os_RegConnectRegistry(bad, HKEY_LOCAL_MACHINE, &root), 53) << bad;
  // The directory for peer does not exist yet, so 87 rather than 53 shows that the root key is
  // checked before the host is looked up.
  EXPECT_EQ(os_RegConnectRegistry("\\\\peer", HKEY_CURRENT_USER, &root), 87);

  vtxtest::WriteFile(env_.registry_root() + "/hosts/peer/HKEY_LOCAL_MACHINE/SOFTWARE/values.reg",
                     "\"Where\"=\"peer\"\n");
  ASSERT_EQ(os_RegConnectRegistry("\\\\peer", HKEY_LOCAL_MACHINE, &root), 0);
  EXPECT_NE(root, HKEY_LOCAL_MACHINE);
  HKEY sw = nullptr;
  ASSERT_EQ(os_RegOpenKeyEx(root, "software", 0, KEY_ALL_ACCESS, &sw), 0);
  EXPECT_EQ(Get(sw, "where"), Bytes("peer", 5));
  ASSERT_EQ(Set(sw, "Back", REG_SZ, Bytes("b", 2)), 0);
  EXPECT_TRUE(fs::exists(env_.registry_root() + "/hosts/peer/HKEY_LOCAL_MACHINE/SOFTWARE"));
  HKEY local = nullptr;
  // The key exists only in the other machine's tree. Neither opening it nor writing "Back" may
  // create it in the local one.
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &local), 2);
  EXPECT_EQ(os_RegCloseKey(sw), 0);
  EXPECT_EQ(os_RegCloseKey(root), 0);
  // A remote root is an ordinary handle that must be closed once, unlike the predefined local
  // root, which can be closed repeatedly.
  EXPECT_EQ(os_RegCloseKey(root), 6);
}

}  // namespace

namespace {

// A key with subkeys is refused with 5, whether they are persistent or volatile. The order of the
// deletions matters: Del can go only after both Leaf and Vol have been removed.
TEST_F(Registry, DeleteKeyTakesOnlyLeaves) {
  HKEY key = nullptr;
  uint32_t disposition = 0;
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Leaf", 0, "", 0, KEY_ALL_ACCESS,
                              nullptr, &key, &disposition),
            0);
  os_RegCloseKey(key);
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Vol", 0, "", REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  os_RegCloseKey(key);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), 5);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "software\\del\\LEAF"), 0);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Vol"), 0);
  EXPECT_EQ(os_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Vol", 0, KEY_READ, &key), 2);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Leaf"), 2);
  EXPECT_EQ(os_RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del"), 0);
  // A volatile key of the same name can be made again afterwards.
  ASSERT_EQ(os_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Del\\Vol", 0, "", REG_OPTION_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition),
            0);
  // The disposition proves that deletion left no trace of the volatile key. Its parent Del was
  // deleted too, so this call also has to create that again.
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  os_RegCloseKey(key);
}

}  // namespace
