/*
 * Checks how os_ObjectPath turns an object type and a Windows name into a path below the object
 * directory. Passing security attributes makes the caller a creator, for whom missing folders are
 * made; a null pointer makes it an opener, for whom nothing is made. Refusals return -1 with the
 * reason in errno, and a bad name also leaves the output string as it was.
 */
#include "platform/os_objdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/os_security.h"
#include "support/test_env.h"

namespace {

class ObjectPath : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0); }
  OsSecurityAttributes sa_{};
};

TEST_F(ObjectPath, MapsWindowsNamesBelowTheirTypeFolder) {
  struct Case {
    OsObjectType type;
    const char* name;
    const char* rel;
  };
  // The type picks the top folder and backslashes become slashes, with a repeated Global kept. The
  // mailslot prefix matches in either case and is dropped, and a host other than "." moves the
  // whole path below hosts/.
  const Case cases[] = {
      {OsObjectType::kSection, "Global\\qv_device", "section/Global/qv_device"},
      {OsObjectType::kMutex, "Global\\Global\\qv_AI.mut", "mutex/Global/Global/qv_AI.mut"},
      {OsObjectType::kMailslot, "\\\\.\\mailslot\\qv_4711.slt", "mailslot/qv_4711.slt"},
      {OsObjectType::kMailslot, "\\\\.\\MAILSLOT\\process\\4D2", "mailslot/process/4D2"},
      {OsObjectType::kPipe, "\\\\.\\pipe\\vantorix", "pipe/vantorix"},
      {OsObjectType::kPipe, "\\\\scada-2\\pipe\\vantorix", "hosts/scada-2/pipe/vantorix"},
  };
  for (const Case& c : cases) {
    std::string path;
    ASSERT_EQ(os_ObjectPath(c.type, c.name, &sa_, &path), 0) << c.name;
    EXPECT_EQ(path, env_.object_dir() + "/" + c.rel);
    // The creator gets the folders above the object, with the attributes.
    struct stat st {};
    const std::string parent = path.substr(0, path.rfind('/'));
    ASSERT_EQ(stat(parent.c_str(), &st), 0) << parent;
    // The mask includes the set-id and sticky bits, so the test also fails if one of those is set.
    EXPECT_EQ(st.st_mode & 07777, 0770u) << parent;
  }
}

TEST_F(ObjectPath, RefusesNamesThatCouldLeaveTheirFolder) {
  struct Case {
    OsObjectType type;
    const char* name;
  };
  // The section and mutex rows cover an empty name, dot components, empty components, a slash, a
  // blank and a byte outside ASCII. The others have a missing or wrong prefix, nothing after it,
  // or a host that is not a plain name.
  const Case cases[] = {
      {OsObjectType::kSection, ""},
      {OsObjectType::kSection, "Global\\..\\..\\etc"},
      {OsObjectType::kSection, "Global\\."},
      {OsObjectType::kSection, "Global\\\\x"},
      {OsObjectType::kSection, "Global\\"},
      {OsObjectType::kSection, "a/b"},
      {OsObjectType::kSection, "qv dev"},
      {OsObjectType::kMutex, "Global\\qv_\xe4"},
      {OsObjectType::kMailslot, "qv_1.slt"},
      {OsObjectType::kMailslot, "\\\\.\\pipe\\qv_1.slt"},
      {OsObjectType::kMailslot, "\\\\.\\mailslot\\"},
      {OsObjectType::kMailslot, "\\\\..\\mailslot\\x"},
      {OsObjectType::kMailslot, "\\\\*\\mailslot\\x"},
      {OsObjectType::kPipe, "\\\\.\\pipe"},
  };
  for (const Case& c : cases) {
    std::string path = "unchanged";
    // Cleared for each row, so that the number left by the row before cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(os_ObjectPath(c.type, c.name, &sa_, &path), -1) << c.name;
    EXPECT_EQ(errno, 123) << c.name;
    EXPECT_EQ(path, "unchanged");
  }
  // The attributes were passed, so a name checked only after its folders were made would have left
  // this one behind.
  EXPECT_FALSE(std::filesystem::exists(env_.object_dir() + "/section"));
}

TEST_F(ObjectPath, OpenersCreateNothing) {
  std::filesystem::remove_all(env_.object_dir());
  std::string path;
  EXPECT_EQ(os_ObjectPath(OsObjectType::kSection, "Global\\x", nullptr, &path), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(std::filesystem::exists(env_.object_dir()));

  // A creator makes the directory with the attributes' mode.
  ASSERT_EQ(os_ObjectPath(OsObjectType::kSection, "Global\\x", &sa_, &path), 0);
  struct stat st {};
  ASSERT_EQ(stat(env_.object_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);

  // Another computer is reachable only where its tree exists.
  EXPECT_EQ(os_ObjectPath(OsObjectType::kPipe, "\\\\far\\pipe\\vantorix", nullptr, &path), -1);
  EXPECT_EQ(errno, 53);
  // The host's own folder is enough: the opener gets its path although neither the pipe folder nor
  // the pipe exists.
  std::filesystem::create_directories(env_.object_dir() + "/hosts/far");
  EXPECT_EQ(os_ObjectPath(OsObjectType::kPipe, "\\\\far\\pipe\\vantorix", nullptr, &path), 0);
  EXPECT_EQ(path, env_.object_dir() + "/hosts/far/pipe/vantorix");
}

TEST_F(ObjectPath, RefusesAWorldWritableDirectory) {
  ASSERT_EQ(chmod(env_.object_dir().c_str(), 0777), 0);
  std::string path;
  EXPECT_EQ(os_ObjectPath(OsObjectType::kSection, "Global\\x", &sa_, &path), -1);
  EXPECT_EQ(errno, 5);
  // The mode of the directory is checked for openers as well as creators.
  EXPECT_EQ(os_ObjectPath(OsObjectType::kSection, "Global\\x", nullptr, &path), -1);
  EXPECT_EQ(errno, 5);
}

}  // namespace
