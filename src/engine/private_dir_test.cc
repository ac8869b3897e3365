#include "engine/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testutil/engine_fixture.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using testutil::errorText;
using testutil::ScratchDir;
using testutil::statOf;

class PrivateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = testutil::whyNoSafeDir(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(dir_.root.empty());
  }
  std::string path(const std::string& name) const { return dir_.path(name); }
  Status ensurePrivateDir(const std::string& p) { return tarvo::ensurePrivateDir(fs_, p); }

  ScratchDir dir_{true};
  FileSystem& fs_ = realFileSystem();
};

TEST_F(PrivateDirTest, CreatesMissingDirectoriesWithTheMaskApplied) {
  const mode_t old = ::umask(027);
  const Status made = ensurePrivateDir(path("Tarvo Velmar/Data"));
  ::umask(old);
  ASSERT_TRUE(made) << errorText(made);
  EXPECT_EQ(statOf(path("Tarvo Velmar")).st_mode & 07777, 0750u);
  EXPECT_EQ(statOf(path("Tarvo Velmar/Data")).st_mode & 07777, 0750u);
  // Existing directories are accepted as they are.
  EXPECT_TRUE(ensurePrivateDir(path("Tarvo Velmar/Data")));
}

TEST_F(PrivateDirTest, MkdirErrorsPassUnchanged) {
  ASSERT_TRUE(testutil::put(path("file"), "x"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("file"))), "mkdir " + path("file") + ": not a directory");
  EXPECT_EQ(errorText(ensurePrivateDir(path("file/Data"))),
            "mkdir " + path("file") + ": not a directory");
  EXPECT_EQ(errorText(ensurePrivateDir("relative/Data")), "directorio no seguro: relative/Data");
}

// Each directory from the data directory upward is tested for kind, then
// write access by others, then owner; the first refusal names its path.
TEST_F(PrivateDirTest, WalkRefusesUnsafeDirectories) {
  const std::string support = path("support");
  const std::string data = support + "/Data";
  ASSERT_TRUE(ensurePrivateDir(data));

  ASSERT_EQ(::chmod(support.c_str(), 0775), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(data)), "directorio escribible por terceros: " + support);
  ASSERT_EQ(::chmod(support.c_str(), 01777), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(data)), "directorio escribible por terceros: " + support);
  ASSERT_EQ(::chmod(support.c_str(), 0755), 0);

  ASSERT_EQ(::chown(data.c_str(), 501, 0), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(data)), "directorio no pertenece a root: " + data);
  // Write access for others is tested before the owner.
  ASSERT_EQ(::chmod(data.c_str(), 0757), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(data)), "directorio escribible por terceros: " + data);
  ASSERT_EQ(::chown(data.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0700), 0);
  EXPECT_TRUE(ensurePrivateDir(data));

  // A symbolic link to a safe directory passes creation but not the walk,
  // also when written with a trailing slash.
  ASSERT_TRUE(ensurePrivateDir(path("real")));
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(path("link"))), "directorio no seguro: " + path("link"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("link") + "/")), "directorio no seguro: " + path("link"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("link/Data"))), "directorio no seguro: " + path("link"));
}

}  // namespace
}  // namespace tarvo
