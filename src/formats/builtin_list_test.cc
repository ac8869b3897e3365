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
  // The title, the generation time in UTC written with "+00:00", the count.
  const std::string_view list = builtinList();
  const std::string_view stamp = list.substr(0, list.find("\n# Domains: "));
  EXPECT_TRUE(stamp.starts_with("# Tarvo Velmar DNS\n" + std::string(kGeneratedPrefix))) << stamp;
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  EXPECT_GE(domains.size(), 80000u);
  const auto listed = [&](const char* name) { return std::binary_search(domains.begin(), domains.end(), name); };
  // Blocked for every request, and the trackers that EasyList and EasyPrivacy
  // block for every third-party request: what a user checks first.
  for (const char* known : {"ad.doubleclick.net", "pagead2.googlesyndication.com", "amazon-adsystem.com",
                            "criteo.com", "hotjar.com", "scorecardresearch.com", "googleadservices.com",
                            "mixpanel.com", "taboola.com", "outbrain.com"})
    EXPECT_TRUE(listed(known)) << known;
  // Blocked there only for some kinds of request (websockets, images,
  // pings): home servers, mail links and cloud functions that must resolve.
  for (const char* restricted : {"duckdns.org", "urldefense.com", "lambda-url.eu-west-1.on.aws"})
    EXPECT_FALSE(listed(restricted)) << restricted;
}

}  // namespace
}  // namespace tarvo
