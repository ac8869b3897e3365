#include "platform/root_only.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testutil/error_text.h"
#include "testutil/faulty_file_system.h"
#include "testutil/files.h"

namespace tarvo {
namespace {

using testutil::errorText;
using Call = testutil::FaultyFileSystem::Call;

// The program and its directory in a scratch directory. The file system
// reports every path root's and closed to group and others, as a real
// install has them, and then what one case changes of one path.
TEST(RootOnlyProgramTest, EachPartOfTheRuleRefusesOnItsOwn) {
  testutil::ScratchDir scratch;
  const std::string& top = scratch.root;
  const std::string helpers = scratch.path("helpers"), program = helpers + "/tarvo-velmar";
  ASSERT_EQ(::mkdir(helpers.c_str(), 0755), 0);
  ASSERT_TRUE(testutil::put(program, "#!/bin/sh\n", 0755));
  constexpr gid_t admin = 80;
  const std::string untrusted = "ejecutable no fiable: ";
  struct Case {
    std::string name, path;
    uid_t owner = 0;
    mode_t addMode = 0;
    gid_t group = 0;
    bool listed = false;  // an access list lets others write
    std::optional<gid_t> sharedGroup;
    std::string error;  // empty: accepted
  } cases[] = {
      {"root's, closed to others", program, 0, 0, 0, false, {}, ""},
      {"the program another user's", program, 501, 0, 0, false, {}, untrusted + program},
      {"the program writable by its group", program, 0, S_IWGRP, 0, false, {}, untrusted + program},
      {"the program writable by every user", program, 0, S_IWOTH, 0, false, {}, untrusted + program},
      {"the program's access list lets others write", program, 0, 0, 0, true, {}, untrusted + program},
      {"its directory writable by its group", helpers, 0, S_IWGRP, 0, false, {},
       untrusted + "directorio escribible por terceros: " + helpers},
      {"its directory's access list lets others write", helpers, 0, 0, 0, true, {},
       untrusted + "directorio escribible por terceros: " + helpers},
      {"its directory another user's", helpers, 501, 0, 0, false, {},
       untrusted + "directorio no pertenece a root: " + helpers},
      {"its directory writable by the shared group", helpers, 0, S_IWGRP, admin, false, admin,
       untrusted + "directorio escribible por terceros: " + helpers},
      {"a directory above writable by the shared group", top, 0, S_IWGRP, admin, false, admin, ""},
      {"a directory above writable by another group", top, 0, S_IWGRP, 20, false, admin,
       untrusted + "directorio escribible por terceros: " + top},
      {"a directory above writable by a group, none shared", top, 0, S_IWGRP, admin, false, {},
       untrusted + "directorio escribible por terceros: " + top},
      {"a directory above another user's", top, 501, 0, 0, false, admin,
       untrusted + "directorio no pertenece a root: " + top},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FaultyFileSystem fs;
    fs.editStatus([&](const std::string& path, struct stat& st) {
      st.st_uid = 0;
      st.st_gid = 0;
      st.st_mode &= ~mode_t{S_IWGRP | S_IWOTH};
      if (path != c.path) return;
      st.st_uid = c.owner;
      st.st_gid = c.group;
      st.st_mode |= c.addMode;
    });
    if (c.listed) fs.grantWriteByAccessList(c.path);
    EXPECT_EQ(errorText(checkRootOnlyProgram(fs, program, c.sharedGroup)), c.error);
  }
  // Not a regular file: a link to the program, a directory.
  const std::string link = scratch.path("link");
  ASSERT_EQ(::symlink(program.c_str(), link.c_str()), 0);
  for (const std::string& path : {link, helpers}) {
    testutil::FaultyFileSystem fs;
    fs.editStatus([](const std::string&, struct stat& st) {
      st.st_uid = 0;
      st.st_mode &= ~mode_t{S_IWGRP | S_IWOTH};
    });
    EXPECT_EQ(errorText(checkRootOnlyProgram(fs, path, {})), untrusted + path);
  }
  // What cannot be read is not trusted either.
  for (const auto& [call, error] : {std::pair{Call::lstat, "lstat " + program + ": permission denied"},
                                    std::pair{Call::accessListGrantsWrite, "acl_get_link_np " + program +
                                                                               ": permission denied"}}) {
    testutil::FaultyFileSystem fs;
    fs.failCall(call, 1, EACCES);
    EXPECT_EQ(errorText(checkRootOnlyProgram(fs, program, {})), error);
  }
}

}  // namespace
}  // namespace tarvo
