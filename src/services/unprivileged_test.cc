#include "services/unprivileged.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

// After setgroups(0), Linux lists no group and Darwin the effective one.
TEST(UnprivilegedTest, OnlyTheAccountsOwnGroupMayRemainListed) {
  constexpr gid_t own = 65534, other = 20;
  struct Case {
    std::vector<gid_t> groups;
    bool want;
  } cases[] = {
      {{}, true},
      {{own}, true},
      {{other}, false},
      {{0}, false},
      {{own, other}, false},
      {{other, own}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noSupplementaryGroups(c.groups, own), c.want) << ::testing::PrintToString(c.groups);
  }
}

}  // namespace
}  // namespace tarvo
