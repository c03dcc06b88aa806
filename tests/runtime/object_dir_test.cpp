// vtx-runtime's object directory, and the saved-values directory it makes
// for its scanner, are open to the administrators group whatever umask the
// runtime was started with.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <tuple>

#include "database/process_util.h"
#include "runtime/rt_system.h"
#include "support/test_env.h"

namespace {

// Each run pairs a umask with a choice of directory: true passes a path of the test's own, false
// an empty name.
class ObjectDirModes : public vtxtest::IsolatedTest,
                       public ::testing::WithParamInterface<std::tuple<mode_t, bool>> {
 protected:
  void SetUp() override { setenv("VTXOS_ADMIN_GROUP", "daemon", 1); }
};

TEST_P(ObjectDirModes, FreshDirectoryGetsTheAttributes) {
  const auto [mask, named] = GetParam();
  const OsSecurityAttributes* sa = os_GetSecurityAttributes();
  ASSERT_NE(sa, nullptr);
  // The umask belongs to the whole process, so it is put back before the first assertion on the
  // results: a failed ASSERT leaves the function at once and would hand the mask on to later
  // tests.
  const mode_t old = umask(mask);
  std::string dir;
  const int rc = rt_MakeFreshDir(named ? env_.path("objects-fresh") : "", &dir);
  const int saved_rc = rt_MakeDir(env_.path("SAVED_VALUES"));
  umask(old);
  ASSERT_EQ(rc, 0) << errno;
  ASSERT_EQ(saved_rc, 0) << errno;
  for (const std::string& made : {dir, env_.path("SAVED_VALUES")}) {
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    // A plain mkdir with 0770 would give 0700 under umask 077 and 0750 under 022. The 07777 mask
    // keeps the setuid, setgid and sticky bits in the comparison, so none of them may be set.
    EXPECT_EQ(st.st_mode & 07777, 0770u) << made;
    EXPECT_EQ(st.st_gid, sa->admin_gid) << made;
  }
  EXPECT_EQ(rt_RemoveTree(dir), 0);
}

INSTANTIATE_TEST_SUITE_P(Umask, ObjectDirModes,
                         ::testing::Combine(::testing::Values(077, 022), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == 077 ? "Umask077"
                                                                             : "Umask022") +
                                  (std::get<1>(info.param) ? "Named" : "Temporary");
                         });

}  // namespace
