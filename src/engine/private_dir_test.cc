#include "engine/private_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/profile.h"
#include "platform/root_only.h"
#include "testutil/engine_fixture.h"
#include "testutil/faulty_file_system.h"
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

  ScratchDir dir_{testutil::makeSafeDir()};
  FileSystem& fs_ = realFileSystem();
};

// Whatever the mask, every user can reach the files in a directory the tool
// created; an existing directory keeps its mode.
TEST_F(PrivateDirTest, CreatedDirectoriesAreExactly755) {
  ASSERT_EQ(::mkdir(path("closed").c_str(), 0700), 0);
  const mode_t old = ::umask(077);
  const Status made = ensurePrivateDir(path("closed/Tarvo Velmar/Data"));
  ::umask(old);
  ASSERT_TRUE(made) << errorText(made);
  EXPECT_EQ(statOf(path("closed")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(path("closed/Tarvo Velmar")).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(path("closed/Tarvo Velmar/Data")).st_mode & 07777, 0755u);
  EXPECT_TRUE(ensurePrivateDir(path("closed/Tarvo Velmar/Data")));
}

// A failed step names the directory it was at: the access list of the walk's
// first directory, or the one being made.
TEST_F(PrivateDirTest, CreationErrorsNameTheDirectory) {
  using Call = testutil::FaultyFileSystem::Call;
  const struct {
    Call call;
    int err;
    std::string error;
  } cases[] = {
      {Call::accessListGrantsWrite, EIO, "acl_get_link_np " + dir_.root + ": input/output error"},
      {Call::mkdir, EACCES, "mkdir " + path("new") + ": permission denied"},
      {Call::open, EMFILE, "open " + path("new") + ": too many open files"},
      {Call::fchmod, EPERM, "chmod " + path("new") + ": operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    testutil::FaultyFileSystem fs;
    fs.failCall(c.call, 1, c.err);
    EXPECT_EQ(errorText(tarvo::ensurePrivateDir(fs, path("new/Data"))), c.error);
    EXPECT_FALSE(testutil::exists(path("new/Data")));
    EXPECT_EQ(fs.openDescriptors(), 0u);
    ::rmdir(path("new").c_str());
  }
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
  // Nothing is created inside a refused directory.
  EXPECT_EQ(errorText(ensurePrivateDir(support + "/Other/Data")),
            "directorio escribible por terceros: " + support);
  EXPECT_FALSE(testutil::exists(support + "/Other"));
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

  // A symbolic link to a safe directory is refused, also when written with
  // a trailing slash, and nothing is created in its target.
  ASSERT_TRUE(ensurePrivateDir(path("real")));
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(path("link"))), "directorio no seguro: " + path("link"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("link") + "/")), "directorio no seguro: " + path("link"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("link/Data"))), "directorio no seguro: " + path("link"));
  EXPECT_EQ(errorText(ensurePrivateDir(path("link/Data/Deeper"))), "directorio no seguro: " + path("link"));
  EXPECT_FALSE(testutil::exists(path("real/Data")));
  // A dangling one too.
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_EQ(errorText(ensurePrivateDir(path("dangling/Data"))), "directorio no seguro: " + path("dangling"));
  EXPECT_FALSE(testutil::exists(path("nowhere")));
}

// Above the tool's own directories (the data directory and its parent), the
// macOS profile accepts a directory of root's that group admin may write, as
// /Library is on some releases; nothing else is relaxed, and the Linux
// profile relaxes nothing.
TEST_F(PrivateDirTest, AncestorsAboveTheToolsOwnMayBelongToTheProfilesGroup) {
  const std::optional<gid_t> macGroup = macosProfile("h").ancestorWriterGroup;
  const std::optional<gid_t> linuxGroup = linuxProfile("h", "/").ancestorWriterGroup;
  ASSERT_EQ(macGroup, gid_t{80});  // admin
  ASSERT_FALSE(linuxGroup.has_value());
  const gid_t admin = *macGroup;
  const std::string library = path("Library");
  const std::string shared = library + "/Application Support";
  const std::string support = shared + "/Tarvo Velmar";
  const std::string data = support + "/Data";
  const struct {
    std::string dir;
    mode_t mode;
    uid_t owner;
    gid_t group;
    std::optional<gid_t> profileGroup;
    std::string error;  // empty: accepted
  } cases[] = {
      {library, 0775, 0, admin, macGroup, ""},
      {library, 01775, 0, admin, macGroup, ""},
      {shared, 0775, 0, admin, macGroup, ""},
      {library, 0775, 0, admin, linuxGroup, "directorio escribible por terceros: " + library},
      {library, 0775, 0, 0, macGroup, "directorio escribible por terceros: " + library},
      {library, 0777, 0, admin, macGroup, "directorio escribible por terceros: " + library},
      {library, 0775, 501, admin, macGroup, "directorio no pertenece a root: " + library},
      {support, 0775, 0, admin, macGroup, "directorio escribible por terceros: " + support},
      {data, 0775, 0, admin, macGroup, "directorio escribible por terceros: " + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + std::to_string(c.mode) + " " + std::to_string(c.owner) + ":" +
                 std::to_string(c.group) + (c.profileGroup ? " macOS" : " Linux"));
    ASSERT_TRUE(ensurePrivateDir(data));
    ASSERT_EQ(::chown(c.dir.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(c.dir.c_str(), c.mode), 0);
    EXPECT_EQ(errorText(tarvo::ensurePrivateDir(fs_, data, c.profileGroup)), c.error);
    // The tool's own directories, made afresh below it.
    if (c.dir != support && c.dir != data) {
      std::filesystem::remove_all(support);
      EXPECT_EQ(errorText(tarvo::ensurePrivateDir(fs_, data, c.profileGroup)), c.error);
      EXPECT_EQ(testutil::exists(data), c.error.empty());
    }
    ASSERT_EQ(::chown(c.dir.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.dir.c_str(), 0755), 0);
  }
}

// An access list that lets another user add entries is refused as the mode
// bits are: on Linux its write right shows in the group bits of the mode,
// and on macOS the walk reads the extended list itself.
TEST_F(PrivateDirTest, AccessListsThatLetOthersWriteAreRefused) {
  const std::string data = path("listed/Data");
  ASSERT_TRUE(ensurePrivateDir(data));
#ifdef __APPLE__
  const std::string grant = "/bin/chmod +a 'everyone allow add_file' '" + data + "'";
#else
  const std::string grant = "setfacl -m u:65534:rwx '" + data + "' 2>/dev/null";
#endif
  if (std::system(grant.c_str()) != 0) GTEST_SKIP() << "no access list could be set: " << grant;
  EXPECT_EQ(errorText(ensurePrivateDir(data)), "directorio escribible por terceros: " + data);
}

}  // namespace
}  // namespace tarvo
