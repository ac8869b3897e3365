#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/blocklist.h"

namespace tarvo {
namespace {

// The build has read data/hosts.txt with the list reader
// (builtin_list_check.cc); what the program holds must be that file whole,
// with the size the build counted.
TEST(BuiltinList, IsTheFileTheBuildChecked) {
  std::ifstream in(TARVO_SOURCE_DIR "/data/hosts.txt", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(builtinList() == file);
  EXPECT_EQ(builtinDomains().size(), builtinListSize());
}

TEST(BuiltinList, IsTheRealAdvertisingAndTrackingList) {
  const DomainList domains = builtinDomains();
  EXPECT_TRUE(builtinList().starts_with("# Tarvo Velmar DNS\n# Generated UTC: "));
  EXPECT_GE(domains.size(), 85000u);
  for (const char* known : {"doubleclick.net", "google-analytics.com", "criteo.com"})
    EXPECT_TRUE(std::binary_search(domains.begin(), domains.end(), known)) << known;
}

}  // namespace
}  // namespace tarvo
