/*
 * Checks named sections, memory mapped from files below the object directory, through creation,
 * opening, layout and failure. Tests call os_CreateSection or os_OpenSection, compare errno with
 * Windows error numbers, and use a child process to see a section as a second opener would. The
 * fixture builds the security attributes first and derives the path of the file behind the test's
 * section. A parameterised suite then repeats creation on a small tmpfs with too little room, for
 * sections and for a mutex.
 */
#include "platform/os_section.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "platform/os_mutex.h"
#include "platform/os_event.h"
#include "platform/os_security.h"
#include "support/small_tmpfs.h"
#include "support/test_env.h"

namespace {

constexpr const char* kName = "Global\\qv_test";

class Section : public vtxtest::IsolatedTest {
 protected:
  void SetUp() override { ASSERT_EQ(os_BuildSecurityAttributes(&sa_), 0); }
  std::string file() const { return env_.object_dir() + "/section/Global/qv_test"; }
  OsSecurityAttributes sa_{};
};

TEST_F(Section, CreateOnlyAndOpenOnly) {
  OsSection s{};
  EXPECT_EQ(os_OpenSection(kName, &s), -1);
  EXPECT_EQ(errno, 2);
  EXPECT_FALSE(std::filesystem::exists(file()));

  OsSection created{};
  // 5000 is no multiple of a 4096-byte page, so the size read back shows that the exact length is
  // kept, not one rounded up to 8192.
  ASSERT_EQ(os_CreateSection(kName, 5000, &sa_, nullptr, nullptr, &created), 0);
  EXPECT_EQ(created.size, 5000u);
  const auto* bytes = static_cast<const unsigned char*>(created.view);
  for (size_t i = 0; i < created.size; ++i) ASSERT_EQ(bytes[i], 0) << i;
  struct stat st {};
  ASSERT_EQ(stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  OsSection again{};
  EXPECT_EQ(os_CreateSection(kName, 10, &sa_, nullptr, nullptr, &again), -1);
  EXPECT_EQ(errno, 183);

  // Opened elsewhere, the same bytes, whole.
  std::memcpy(created.view, "shared", 6);
  // The child's result tells which step failed. It writes at offset 4990, past the first 4096
  // bytes, so the parent's later comparison also proves that the mapping is shared beyond its
  // first page.
  EXPECT_EQ(vtxtest::RunInChild([] {
              OsSection s{};
              if (os_OpenSection(kName, &s) != 0 || s.size != 5000) return 1;
              if (std::memcmp(s.view, "shared", 6) != 0) return 2;
              std::memcpy(static_cast<char*>(s.view) + 4990, "back", 4);
              return os_CloseSection(&s) == 0 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(std::memcmp(static_cast<char*>(created.view) + 4990, "back", 4), 0);
  EXPECT_EQ(os_CloseSection(&created), 0);
}

struct LayoutProbe {
  // Stays -1 if the layout callback never runs, so the test's comparison with 0 fails then too.
  int child_saw = -1;
};

// While the creator is still laying out, an opener finds nothing.
void layout_and_probe(void* view, size_t size, void* context) {
  auto* probe = static_cast<LayoutProbe*>(context);
  std::memcpy(view, "HALF", 4);
  // Only the head is written at this point. A child that could open the section now would find no
  // tail, so it must get error 2.
  probe->child_saw = vtxtest::RunInChild([] {
    OsSection s{};
    return os_OpenSection(kName, &s) == -1 && errno == 2 ? 0 : 1;
  });
  std::memcpy(static_cast<char*>(view) + size - 4, "DONE", 4);
}

TEST_F(Section, OpenersSeeOnlyAFinishedLayout) {
  LayoutProbe probe;
  OsSection s{};
  ASSERT_EQ(os_CreateSection(kName, 4096, &sa_, layout_and_probe, &probe, &s), 0);
  EXPECT_EQ(probe.child_saw, 0);
  EXPECT_EQ(vtxtest::RunInChild([] {
              OsSection s{};
              if (os_OpenSection(kName, &s) != 0) return 1;
              const char* b = static_cast<const char*>(s.view);
              return std::memcmp(b, "HALF", 4) == 0 && std::memcmp(b + 4092, "DONE", 4) == 0 ? 0
                                                                                             : 2;
            }),
            0);
  // Nothing but the published file is left in the folder.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(env_.object_dir() + "/section/Global")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
  os_CloseSection(&s);
}

TEST_F(Section, RefusesWhatIsNotASection) {
  OsSection s{};
  EXPECT_EQ(os_CreateSection(kName, 0, &sa_, nullptr, nullptr, &s), -1);
  EXPECT_EQ(errno, 87);
  EXPECT_EQ(os_CreateSection("Global\\..", 10, &sa_, nullptr, nullptr, &s), -1);
  EXPECT_EQ(errno, 123);
  vtxtest::WriteFile(file(), "");  // an empty file maps nothing
  EXPECT_EQ(os_OpenSection(kName, &s), -1);
  EXPECT_EQ(errno, 87);
  std::filesystem::create_directories(env_.object_dir() + "/section/Global/dir");
  EXPECT_EQ(os_OpenSection("Global\\dir", &s), -1);
}

// An object made in a full object directory fails with 112 (disk full),
// never with SIGBUS at the first write through its mapping, and leaves no
// file behind.
struct FullDiskCase {
  const char* name;
  bool fill_first;  // take all the room before, or ask for more than there is
  int (*create)(const OsSecurityAttributes* sa);
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

// Touches the whole mapping from the layout callback, where a page without room behind it would
// raise SIGBUS. It closes the section only on success, so after a failure errno still holds what
// os_CreateSection left.
int WriteEveryByte(const OsSecurityAttributes* sa, size_t size) {
  OsSection s{};
  const int rc = os_CreateSection(
      kName, size, sa, [](void* view, size_t n, void*) { std::memset(view, 0xA5, n); }, nullptr,
      &s);
  if (rc == 0) os_CloseSection(&s);
  return rc;
}

const FullDiskCase kFullDiskCases[] = {
    {"SectionLargerThanTheRoom", false,
     [](const OsSecurityAttributes* sa) { return WriteEveryByte(sa, 2u << 20); }},
    {"SectionOnAFullDisk", true,
     [](const OsSecurityAttributes* sa) { return WriteEveryByte(sa, 5000); }},
    {"MutexOnAFullDisk", true,
     [](const OsSecurityAttributes* sa) {
       const int m = os_CreateMutex(sa, "Global\\Global\\qv_test.mut");
       if (m >= 0) os_CloseHandle(m);
       return m < 0 ? -1 : 0;
     }},
};

class SectionFullDisk : public Section, public ::testing::WithParamInterface<FullDiskCase> {};

TEST_P(SectionFullDisk, FailsWith112AndLeavesNothing) {
  vtxtest::SmallTmpfs disk;
  // The room is 1 MiB: the 2 MiB section cannot fit even on an empty disk, while the 5000-byte one
  // needs the disk filled first to fail.
  if (!disk.MountObjectDir(env_.path("small"), 1u << 20)) {
    GTEST_SKIP() << "cannot mount a tmpfs here";
  }
  const std::string objects = disk.objects();
  if (GetParam().fill_first) {
    ASSERT_TRUE(disk.Fill("filler"));
  }
  // Runs in a child so that a SIGBUS would end only that process and still come back as a status.
  const int status = vtxtest::RunInChild([this] {
    const int rc = GetParam().create(&sa_);
    return rc == -1 ? (errno == 112 ? 0 : 1) : 2;
  });
  EXPECT_EQ(status, 0) << "1: another error, 2: made, -1: killed by a signal";
  EXPECT_EQ(vtxtest::FilesBelow(objects), "");
}

// The case name becomes part of the test name, so it must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, SectionFullDisk, ::testing::ValuesIn(kFullDiskCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

