#include "platform/os_url.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/os_error.h"

namespace {

// All parts copied into buffers of their own.
struct Copied {
  char scheme[32], host[256], user[64], password[64], path[256], extra[256];
  OsUrlComponents c{};
  Copied() {
    std::memset(this, '#', offsetof(Copied, c));
    c.struct_size = sizeof(c);
    c.scheme = scheme;
    c.scheme_length = sizeof(scheme);
    c.host_name = host;
    c.host_name_length = sizeof(host);
    c.user_name = user;
    c.user_name_length = sizeof(user);
    c.password = password;
    c.password_length = sizeof(password);
    c.url_path = path;
    c.url_path_length = sizeof(path);
    c.extra_info = extra;
    c.extra_info_length = sizeof(extra);
  }
};

// Every part as a view into the URL.
OsUrlComponents Viewed() {
  OsUrlComponents c{};
  c.struct_size = sizeof(c);
  c.scheme_length = c.host_name_length = c.user_name_length = c.password_length =
      c.url_path_length = c.extra_info_length = 1;
  return c;
}

std::string View(const char* p, uint32_t len) {
  return p == nullptr ? "(null)" : std::string(p, len);
}

TEST(OsUrl, CracksIntoBuffersAndViews) {
  const char url[] = "http://user:secret@host.example:8080/dir/file.txt?x=1#top";
  Copied k;
  ASSERT_EQ(os_CrackUrl(url, 0, 0, &k.c), 1);
  EXPECT_STREQ(k.scheme, "http");
  EXPECT_EQ(k.c.scheme_length, 4u);
  EXPECT_EQ(k.c.scheme_number, kOsUrlSchemeHttp);
  EXPECT_STREQ(k.host, "host.example");
  EXPECT_EQ(k.c.host_name_length, 12u);
  EXPECT_EQ(k.c.port, 8080);
  EXPECT_STREQ(k.user, "user");
  EXPECT_STREQ(k.password, "secret");
  EXPECT_STREQ(k.path, "/dir/file.txt");
  EXPECT_STREQ(k.extra, "?x=1#top");
  EXPECT_EQ(k.c.extra_info_length, 8u);

  OsUrlComponents v = Viewed();
  ASSERT_EQ(os_CrackUrl(url, 0, 0, &v), 1);
  EXPECT_EQ(v.scheme, url);
  EXPECT_EQ(v.scheme_length, 4u);
  EXPECT_EQ(v.user_name, url + 7);
  EXPECT_EQ(View(v.user_name, v.user_name_length), "user");
  EXPECT_EQ(View(v.password, v.password_length), "secret");
  EXPECT_EQ(v.host_name, url + 19);
  EXPECT_EQ(View(v.host_name, v.host_name_length), "host.example");
  EXPECT_EQ(View(v.url_path, v.url_path_length), "/dir/file.txt");
  EXPECT_EQ(View(v.extra_info, v.extra_info_length), "?x=1#top");
}

TEST(OsUrl, UnwantedPartsAreLeftAlone) {
  char host[64];
  char marker[] = "untouched";
  OsUrlComponents c{};
  c.struct_size = sizeof(c);
  c.host_name = host;
  c.host_name_length = sizeof(host);
  c.url_path = marker;  // length 0: not wanted
  ASSERT_EQ(os_CrackUrl("https://h.example/p", 0, 0, &c), 1);
  EXPECT_STREQ(host, "h.example");
  EXPECT_EQ(c.url_path, marker);
  EXPECT_EQ(c.url_path_length, 0u);
  EXPECT_STREQ(marker, "untouched");
  EXPECT_EQ(c.scheme, nullptr);
  EXPECT_EQ(c.port, 443);
}

TEST(OsUrl, UserInformationEndsAtTheLastAt) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"http://user:p@ss@host/x", "user", "p@ss", "host", "/x"},
      {"http://user:@@@host/", "user", "@@", "host", "/"},
      {"ftp://a@b:c@d@host:21/", "a@b", "c@d", "host", "/"},
      {"http://a@b@host/", "a@b", "", "host", "/"},
      {"http://u:pa:ss@host", "u", "pa:ss", "host", ""},
      {"http://host/a@b", "", "", "host", "/a@b"},
      {"http://localhost@remote/", "localhost", "", "remote", "/"},
  };
  for (const Case& c : cases) {
    Copied k;
    ASSERT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 1) << c.url;
    EXPECT_STREQ(k.user, c.user) << c.url;
    EXPECT_STREQ(k.password, c.password) << c.url;
    EXPECT_STREQ(k.host, c.host) << c.url;
    EXPECT_STREQ(k.path, c.path) << c.url;
  }
}

// An '@' after the first '/', '?' or '#' belongs to the path, query or
// fragment; the host is what comes before it.
TEST(OsUrl, AuthorityEndsAtPathQueryOrFragment) {
  struct Case {
    const char* url;
    const char* user;
    const char* host;  // nullptr: refused
    int port;
    const char* path;
    const char* extra;
  };
  const Case cases[] = {
      {"http://remote?x=@localhost", "", "remote", 80, "", "?x=@localhost"},
      {"http://remote#@localhost", "", "remote", 80, "", "#@localhost"},
      {"http://remote?a=@localhost/x", "", "remote", 80, "", "?a=@localhost/x"},
      {"http://remote:81?x=:1@localhost", "", "remote", 81, "", "?x=:1@localhost"},
      {"http://u@remote?x=@localhost", "u", "remote", 80, "", "?x=@localhost"},
      {"http://u@remote/p@q?r=@s#@t", "u", "remote", 80, "/p@q", "?r=@s#@t"},
      {"http://[fe80::1]?x=@localhost", "", "fe80::1", 80, "", "?x=@localhost"},
      {"http://remote?x=[::1]@h", "", "remote", 80, "", "?x=[::1]@h"},
      {"http://u:pa?ss@host/", "", nullptr, 0, "", ""},
      {"http://u:pa#ss@host/", "", nullptr, 0, "", ""},
  };
  for (const Case& c : cases) {
    Copied k;
    if (c.host == nullptr) {
      errno = 0;
      EXPECT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 0) << c.url;
      EXPECT_EQ(errno, kOsErrorInternetInvalidUrl) << c.url;
      continue;
    }
    ASSERT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 1) << c.url;
    EXPECT_STREQ(k.user, c.user) << c.url;
    EXPECT_STREQ(k.password, "") << c.url;
    EXPECT_STREQ(k.host, c.host) << c.url;
    EXPECT_EQ(k.c.port, c.port) << c.url;
    EXPECT_STREQ(k.path, c.path) << c.url;
    EXPECT_STREQ(k.extra, c.extra) << c.url;
  }
}

TEST(OsUrl, Ports) {
  struct Case {
    const char* url;
    int port;  // -1: refused
  };
  const Case cases[] = {
      {"http://h/", 80},         {"https://h/", 443},      {"ftp://h/", 21},
      {"file:///x", 0},          {"foo://h/", 0},          {"http://h:0/", 0},
      {"http://h:65535", 65535}, {"http://h:", 80},        {"http://h:8080?q", 8080},
      {"http://h:65536/", -1},   {"http://h:123456/", -1}, {"http://h:80a/", -1},
      {"http://h:-1/", -1},      {"http://h:+80/", -1},    {"http://h:1:2/", -1},
  };
  for (const Case& c : cases) {
    Copied k;
    if (c.port < 0) {
      errno = 0;
      EXPECT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 0) << c.url;
      EXPECT_EQ(errno, kOsErrorInternetInvalidUrl) << c.url;
      EXPECT_EQ(os_GetLastError(), kOsErrorInternetInvalidUrl) << c.url;
    } else {
      ASSERT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 1) << c.url;
      EXPECT_EQ(k.c.port, c.port) << c.url;
      EXPECT_STREQ(k.host, std::strcmp(c.url, "file:///x") == 0 ? "" : "h") << c.url;
    }
  }
}

TEST(OsUrl, Ipv6Hosts) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    int port;
  };
  const Case cases[] = {
      {"http://[::1]:8080/x", "::1", 8080},
      {"https://[fe80::1:2]/", "fe80::1:2", 443},
      {"http://u:p@[::ffff:127.0.0.1]/", "::ffff:127.0.0.1", 80},
      {"http://[::1/", nullptr, 0},
      {"http://[::1]x/", nullptr, 0},
      {"http://[zz]/", nullptr, 0},
      {"http://[]/", nullptr, 0},
      {"http://a[::1]/", nullptr, 0},
  };
  for (const Case& c : cases) {
    Copied k;
    if (c.host == nullptr) {
      EXPECT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 0) << c.url;
      EXPECT_EQ(errno, kOsErrorInternetInvalidUrl) << c.url;
      continue;
    }
    ASSERT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 1) << c.url;
    EXPECT_STREQ(k.host, c.host);
    EXPECT_EQ(k.c.port, c.port);
  }
}

TEST(OsUrl, Schemes) {
  struct Case {
    const char* url;
    int32_t number;
    const char* scheme;
    const char* host;
    const char* path;
  };
  const Case cases[] = {
      {"HTTP://Host/", kOsUrlSchemeHttp, "HTTP", "Host", "/"},
      {"https://h", kOsUrlSchemeHttps, "https", "h", ""},
      {"ftp://h/pub", kOsUrlSchemeFtp, "ftp", "h", "/pub"},
      {"file:///x", kOsUrlSchemeFile, "file", "", "/x"},
      {"file://server/share/f", kOsUrlSchemeFile, "file", "server", "/share/f"},
      {"mailto:x@y", kOsUrlSchemeUnknown, "mailto", "", "x@y"},
      {"a1+b.c-d://h/p", kOsUrlSchemeUnknown, "a1+b.c-d", "h", "/p"},
      {"http://h?x=1", kOsUrlSchemeHttp, "http", "h", ""},
  };
  for (const Case& c : cases) {
    Copied k;
    ASSERT_EQ(os_CrackUrl(c.url, 0, 0, &k.c), 1) << c.url;
    EXPECT_EQ(k.c.scheme_number, c.number) << c.url;
    EXPECT_STREQ(k.scheme, c.scheme) << c.url;
    EXPECT_STREQ(k.host, c.host) << c.url;
    EXPECT_STREQ(k.path, c.path) << c.url;
  }
}

TEST(OsUrl, RefusesWhatIsNoUrl) {
  struct Case {
    const char* text;
    int32_t error;
  };
  const Case cases[] = {
      {"", kOsErrorInternetUnrecognizedScheme},
      {"plainname", kOsErrorInternetUnrecognizedScheme},
      {"C:\\dir\\file", kOsErrorInternetUnrecognizedScheme},
      {"\\\\server\\share", kOsErrorInternetUnrecognizedScheme},
      {"1http://h/", kOsErrorInternetUnrecognizedScheme},
      {"ht tp://h/", kOsErrorInternetUnrecognizedScheme},
      {"://h/", kOsErrorInternetUnrecognizedScheme},
      {"PROVIDER=SQLOLEDB;Data Source=x:1433", kOsErrorInternetUnrecognizedScheme},
      {"http:///x", kOsErrorInternetInvalidUrl},
      {"http:h/x", kOsErrorInternetInvalidUrl},
      {"http://h o/", kOsErrorInternetInvalidUrl},
  };
  for (const Case& c : cases) {
    Copied k;
    errno = 0;
    EXPECT_EQ(os_CrackUrl(c.text, 0, 0, &k.c), 0) << c.text;
    EXPECT_EQ(errno, c.error) << c.text;
    EXPECT_EQ(os_GetLastError(), c.error) << c.text;
  }
}

TEST(OsUrl, BufferTooSmallWritesNothing) {
  const char url[] = "http://hostname/p";  // host of 8 characters
  Copied k;
  k.c.host_name_length = 8;
  errno = 0;
  EXPECT_EQ(os_CrackUrl(url, 0, 0, &k.c), 0);
  EXPECT_EQ(errno, oserr::kInsufficientBuffer);
  EXPECT_EQ(os_GetLastError(), oserr::kInsufficientBuffer);
  EXPECT_EQ(k.c.host_name_length, 9u);
  EXPECT_EQ(k.host[0], '#');
  EXPECT_EQ(k.scheme[0], '#');
  EXPECT_EQ(k.c.scheme_length, sizeof(k.scheme));

  Copied exact;
  exact.c.host_name_length = 9;
  ASSERT_EQ(os_CrackUrl(url, 0, 0, &exact.c), 1);
  EXPECT_STREQ(exact.host, "hostname");
  EXPECT_EQ(exact.c.host_name_length, 8u);
}

TEST(OsUrl, LengthBoundsTheText) {
  const char url[] = "http://host/more";
  Copied k;
  ASSERT_EQ(os_CrackUrl(url, 11, 0, &k.c), 1);
  EXPECT_STREQ(k.host, "host");
  EXPECT_STREQ(k.path, "");
  const char with_nul[] = "http://ho\0st/";
  Copied n;
  EXPECT_EQ(os_CrackUrl(with_nul, sizeof(with_nul) - 1, 0, &n.c), 0);
  EXPECT_EQ(errno, kOsErrorInternetInvalidUrl);
}

TEST(OsUrl, BadArguments) {
  Copied k;
  EXPECT_EQ(os_CrackUrl(nullptr, 0, 0, &k.c), 0);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_CrackUrl("http://h/", 0, 0, nullptr), 0);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_CrackUrl("http://h/", 0, 0x10000000, &k.c), 0);
  EXPECT_EQ(errno, 87);
  k.c.struct_size = sizeof(k.c) - 4;
  EXPECT_EQ(os_CrackUrl("http://h/", 0, 0, &k.c), 0);
  EXPECT_EQ(errno, 87);
}

}  // namespace
