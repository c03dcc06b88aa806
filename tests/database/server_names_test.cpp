#include "database/server_names.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "platform/os_error.h"
#include "platform/os_process.h"
#include "support/test_env.h"

namespace {

constexpr int kSkip = 77;

std::string OwnName() {
  char buf[256] = {};
  uint32_t size = sizeof(buf);
  EXPECT_EQ(os_GetComputerName(buf, &size), 1);
  return buf;
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// The host name set in a UTS namespace of its own (root or user namespaces,
// else skipped): its first label is the own name; a name that does not fit
// the computer-name buffer is not taken as the own name. First in this file:
// the child inherits the own name once a test has fetched it.
TEST(ServerNames, OwnNameFromTheHostName) {
  struct Case {
    const char* host;
    const char* asked;
    int local;
  };
  const Case cases[] = {
      {"alpha.example.org", "ALPHA", 1},
      {"alpha.example.org", "alpha.example.org", 0},
      {"a-very-long-hostname", "a-very-long-hostname", 0},
      {"a-very-long-hostname", "localhost", 1},
  };
  for (const Case& c : cases) {
    const int rc = vtxtest::RunInChild([&] {
      if (unshare(CLONE_NEWUTS) != 0) return kSkip;
      if (sethostname(c.host, std::strlen(c.host)) != 0) return kSkip;
      return net_IsLocalServer(c.asked);
    });
    if (rc == kSkip) GTEST_SKIP() << "no UTS namespace";
    EXPECT_EQ(rc, c.local) << c.host << " " << c.asked;
  }
}

TEST(ServerNames, Classification) {
  const std::string own = OwnName();
  ASSERT_FALSE(own.empty());
  ASSERT_LT(own.size(), 16u);
  const std::string own_lower = Lower(own);
  const std::string own_upper = Upper(own);
  const std::string own_url = "http://" + own_lower + ":81/x";
  const std::string long_text = "http://remote/" + std::string(1284 - 14, 'a');
  const std::string just_short = "http://remote/" + std::string(1283 - 14, 'a');
  struct Case {
    const char* name;
    int local;
    int klass;
  };
  const Case cases[] = {
      {nullptr, 1, 1},
      {"", 1, 1},
      {".", 1, 1},
      {"LOCALHOST", 1, 1},
      {"localhost", 1, 1},
      {"127.0.0.1", 1, 1},
      {own_lower.c_str(), 1, 1},
      {own_upper.c_str(), 1, 1},
      {"otherpc", 0, 1},
      {"PROVIDER=SQLOLEDB;Data Source=x:1433", 0, 1},
      {"provider=msdasql", 0, 1},
      {"C:\\data\\config", 0, 1},
      {"\\\\server\\share", 0, 1},
      {"http://localhost:8080/", 1, 1},
      {"http://127.0.0.1/", 1, 1},
      {"HTTP://LocalHost", 1, 1},
      {own_url.c_str(), 1, 1},
      {"https://host/", 0, 4},
      {"http://otherhost:81/x", 0, 4},
      {"file:///x", 0, 3},
      {"file://server/share", 0, 3},
      {"ftp://x", 0, 2},
      {"http://user:p@ss@localhost/", 1, 1},
      {"http://user:p@ss@otherhost/", 0, 4},
      {"http://localhost@otherhost/", 0, 4},
      {"http://otherhost/@localhost", 0, 4},
      {long_text.c_str(), 0, 1},
      {just_short.c_str(), 0, 4},
  };
  for (const Case& c : cases) {
    const std::string shown = c.name == nullptr ? "(null)" : std::string(c.name).substr(0, 40);
    EXPECT_EQ(net_IsLocalServer(c.name), c.local) << shown;
    EXPECT_EQ(net_ClassifyServer(c.name), c.klass) << shown;
  }
}

// Only the host decides whether a URL names this machine: an '@' in the
// path, query or fragment never makes what follows it the host.
struct UrlCase {
  const char* name;
  const char* url;
  const char* host;
  int local;
  int klass;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class ServerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrl, HostAndClass) {
  const UrlCase& tc = GetParam();
  char host[256] = {};
  OsUrlComponents k{};
  k.struct_size = sizeof(k);
  k.host_name = host;
  k.host_name_length = sizeof(host);
  ASSERT_EQ(net_CrackUrl(tc.url, 0, 0, &k), 1) << tc.url;
  EXPECT_STREQ(host, tc.host) << tc.url;
  EXPECT_EQ(net_IsLocalServer(tc.url), tc.local) << tc.url;
  EXPECT_EQ(net_ClassifyServer(tc.url), tc.klass) << tc.url;
}

const UrlCase kUrlCases[] = {
    {"AtInQuery", "http://remote.example?x=@localhost", "remote.example", 0, 4},
    {"AtInFragment", "https://remote.example#@127.0.0.1", "remote.example", 0, 4},
    {"AtInPath", "http://remote.example/@localhost", "remote.example", 0, 4},
    {"AtInQueryThenSlash", "http://remote.example?a=@localhost/x", "remote.example", 0, 4},
    {"PortThenAtInQuery", "http://remote.example:8080?u=@localhost", "remote.example", 0, 4},
    {"ColonAtInQuery", "http://remote.example?x=:1@localhost", "remote.example", 0, 4},
    {"LocalWithAtInQuery", "http://localhost?next=@remote.example", "localhost", 1, 1},
    {"UserInfoLocal", "http://admin:p@ss@localhost:81?x=@remote", "localhost", 1, 1},
    {"UserInfoRemote", "https://me@remote.example#@localhost", "remote.example", 0, 4},
    {"FileAtInQuery", "file://server?x=@localhost", "server", 0, 3},
    {"FtpAtInFragment", "ftp://remote.example#a@localhost", "remote.example", 0, 2},
    {"Ipv6AtInQuery", "http://[fe80::1]:81?x=@localhost", "fe80::1", 0, 4},
};
INSTANTIATE_TEST_SUITE_P(Cases, ServerUrl, ::testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerNames, PasswordWithAtComesBackWhole) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* host;
  };
  const Case cases[] = {
      {"http://admin:p@ss@server.example:8080/cfg", "admin", "p@ss", "server.example"},
      {"ftp://admin:a@b@c@server/", "admin", "a@b@c", "server"},
      // No password: the user keeps its '@' unchanged.
      {"http://a@b@server/", "a@b", "", "server"},
  };
  for (const Case& c : cases) {
    char user[64] = {}, password[64] = {}, host[256] = {};
    OsUrlComponents k{};
    k.struct_size = sizeof(k);
    k.user_name = user;
    k.user_name_length = sizeof(user);
    k.password = password;
    k.password_length = sizeof(password);
    k.host_name = host;
    k.host_name_length = sizeof(host);
    ASSERT_EQ(net_CrackUrl(c.url, 0, 0, &k), 1) << c.url;
    EXPECT_STREQ(user, c.user) << c.url;
    EXPECT_STREQ(password, c.password) << c.url;
    EXPECT_STREQ(host, c.host) << c.url;
  }
}

TEST(ServerNames, ViewsPointIntoTheCallersText) {
  const char url[] = "http://admin:p@ss@server/cfg";
  OsUrlComponents k{};
  k.struct_size = sizeof(k);
  k.password_length = 1;
  k.host_name_length = 1;
  ASSERT_EQ(net_CrackUrl(url, 0, 0, &k), 1);
  EXPECT_EQ(k.password, url + 13);
  EXPECT_EQ(std::string(k.password, k.password_length), "p@ss");
  EXPECT_EQ(k.host_name, url + 18);
}

TEST(ServerNames, RefusesLongTexts) {
  const std::string text = "http://remote/" + std::string(1284 - 14, 'a');
  OsUrlComponents k{};
  k.struct_size = sizeof(k);
  errno = 0;
  EXPECT_EQ(net_CrackUrl(text.c_str(), 0, 0, &k), 0);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(net_CrackUrl(text.c_str(), static_cast<uint32_t>(text.size()), 0, &k), 0);
  EXPECT_EQ(net_CrackUrl(text.c_str(), 1283, 0, &k), 1);
  EXPECT_EQ(net_CrackUrl(nullptr, 0, 0, &k), 0);
}

TEST(ServerNames, MailslotPath) {
  EXPECT_STREQ(net_MailslotPath("xalarms"), "\\\\.\\mailslot\\xalarms");
  const char* first = net_MailslotPath("tarnvikr");
  EXPECT_STREQ(first, "\\\\.\\mailslot\\tarnvikr");
  EXPECT_EQ(net_MailslotPath("process\\1A2B"), first);  // one shared buffer
  EXPECT_STREQ(first, "\\\\.\\mailslot\\process\\1A2B");

  const std::string longest(38, 'n');
  const char* path = net_MailslotPath(longest.c_str());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::strlen(path), 51u);
  const std::string too_long(39, 'n');
  errno = 0;
  EXPECT_EQ(net_MailslotPath(too_long.c_str()), nullptr);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_GetLastError(), 87);
  EXPECT_EQ(net_MailslotPath(nullptr), nullptr);
  EXPECT_EQ(errno, 87);
}

}  // namespace
