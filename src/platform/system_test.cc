#include "platform/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// macOS's extended access lists, set with chmod +a as an administrator
// would: which entries let others write into a directory. A system whose
// chmod has no +a (Linux) has no such lists, and the test ends there.
TEST(SystemTest, WhichAccessListEntriesLetOthersWrite) {
  const struct {
    const char* entry;  // "" for none
    bool grants;
  } cases[] = {
      {"", false},
      {"everyone allow add_file", true},
      {"everyone allow add_subdirectory", true},
      {"everyone allow delete_child", true},
      {"everyone allow writesecurity", true},
      {"everyone allow chown", true},
      {"everyone allow list,search,readattr,readextattr,readsecurity", false},
      {"everyone deny add_file,add_subdirectory,delete_child", false},
      // For new entries only: the directory itself grants nothing.
      {"everyone allow add_file,directory_inherit,only_inherit", false},
  };
  char base[] = "/tmp/tarvo-acl-XXXXXX";
  ASSERT_NE(::mkdtemp(base), nullptr);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const std::string dir = std::string(base) + "/" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    if (*c.entry != '\0' &&
        std::system(("/bin/chmod +a '" + std::string(c.entry) + "' " + dir + " 2>/dev/null").c_str()) != 0) {
      std::filesystem::remove_all(base);
      GTEST_SKIP() << "no extended access lists here (chmod +a)";
    }
    EXPECT_EQ(sys::accessListGrantsWrite(dir.c_str()), c.grants ? 1 : 0);
  }
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tarvo
