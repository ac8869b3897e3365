#include "platform/error.h"

#include <cerrno>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(ErrorTest, SystemErrorsReadOpPathReasonInLowerCase) {
  EXPECT_EQ(systemError("lstat", "/x/y", ENOENT).text, "lstat /x/y: no such file or directory");
  EXPECT_EQ(systemError("open", "/l", ELOOP).text, "open /l: too many levels of symbolic links");
  EXPECT_EQ(systemError("rename", "/d/.tmp", "/d/f", EISDIR).text,
            "rename /d/.tmp /d/f: is a directory");
  EXPECT_EQ(errnoText(ENOTDIR), "not a directory");
}

TEST(ErrorTest, WrappedErrorKeepsItsCause) {
  Error inner("exit status 1");
  Error outer("hosts aplicado; no se pudo vaciar la caché DNS: " + inner.text, inner);
  ASSERT_NE(outer.unwrap(), nullptr);
  EXPECT_EQ(outer.unwrap()->text, "exit status 1");
  EXPECT_EQ(outer.unwrap()->unwrap(), nullptr);
  EXPECT_EQ(Error("plain").unwrap(), nullptr);
}

// The check that keeps a Result's flag out of its value's padding sees
// padding at the end, and only there, with this compiler's layout.
struct FlagLast {
  std::string_view text;
  bool flag = false;
};
struct FlagFirst {
  bool flag = false;
  std::string_view text;
};
static_assert(!LeavesNoTailPadding<FlagLast>);
static_assert(LeavesNoTailPadding<FlagFirst>);
static_assert(LeavesNoTailPadding<bool> && LeavesNoTailPadding<std::string>);

}  // namespace
}  // namespace tarvo
