#include "tools/filter_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarvo {
namespace {

TEST(FilterRules, OnlyUnconditionalWholeHostRulesNameAHost) {
  const struct {
    const char* line;
    RuleKind kind;
    const char* name;
  } cases[] = {
      {"||ads.example.com^", RuleKind::BlockHost, "ads.example.com"},
      {"  ||Ads.Example.com^\r", RuleKind::BlockHost, "Ads.Example.com"},
      {"@@||cdn.example.com^", RuleKind::AllowHost, "cdn.example.com"},
      {"||ads.example.com^$third-party", RuleKind::Other, ""},
      {"||ads.example.com^$script,domain=news.example", RuleKind::Other, ""},
      {"||ads.example.com/banner/", RuleKind::Other, ""},
      {"||ads.example.com^*/pixel", RuleKind::Other, ""},
      {"||*.ads.example.com^", RuleKind::Other, ""},
      {"||ads.example.com^|", RuleKind::Other, ""},
      {"||ads.example.com:8080^", RuleKind::Other, ""},
      {"|https://ads.example.com^", RuleKind::Other, ""},
      {"||^", RuleKind::Other, ""},
      {"ads.example.com", RuleKind::Other, ""},
      {"/banner/*/ad_", RuleKind::Other, ""},
      {"example.com##.advert", RuleKind::Other, ""},
      {"@@||cdn.example.com^$script", RuleKind::Other, ""},
      {"@@||cdn.example.com^$document", RuleKind::Other, ""},
      {"! Title: EasyList", RuleKind::Comment, ""},
      {"[Adblock Plus 2.0]", RuleKind::Comment, ""},
      {"", RuleKind::Comment, ""},
      {" \r", RuleKind::Comment, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const Rule rule = classifyRule(c.line);
    EXPECT_EQ(rule.kind, c.kind);
    EXPECT_EQ(rule.name, c.name);
  }
}

TEST(FilterRules, SelectionKeepsValidBlockedNamesLessExceptions) {
  const std::string easylist =
      "[Adblock Plus 2.0]\n! Title: EasyList\n"
      "||zeta.example^\n||Ads.Example.COM^\r\n||ads.example.com^\n"
      "||cdn.example.net^\n||tracker.\xE2\x84\xAA" "example.org^\n"  // KELVIN SIGN lower-cases to k
      "||192.168.1.1^\n||under_score.example^\n||-bad.example^\n||localhost^\n"
      "||ads.example.com^$third-party\nexample.com##.advert\n";
  const std::string easyprivacy = "@@||CDN.example.net^\n||pixel.example.io^";  // no final line feed
  const HostSelection s = selectHosts({easylist, easyprivacy});
  EXPECT_EQ(s.domains, (std::vector<std::string>{"ads.example.com", "pixel.example.io", "tracker.kexample.org",
                                                 "zeta.example"}));
  EXPECT_EQ(s.blockRules, 10u);
  EXPECT_EQ(s.allowedNames, 1u);
  EXPECT_EQ(s.invalidNames, 4u);
  EXPECT_EQ(s.otherRules, 2u);
}

std::vector<std::string> manyDomains(std::size_t n) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < n; ++i) domains.push_back("host" + std::to_string(100000 + i) + ".example");
  return domains;
}

TEST(FilterRules, TheListIsWrittenInTheToolsFormat) {
  EXPECT_EQ(formatList({"a.example", "b.example"}, 1741944413),
            "# Tarvo Velmar DNS\n# Generated UTC: 2025-03-14T09:26:53Z\n# Domains: 2\n"
            "0.0.0.0 a.example\n0.0.0.0 b.example\n");
}

TEST(FilterRules, OnlyAListTheReaderAcceptsIsBuilt) {
  const std::vector<std::string> enough = manyDomains(kMinListDomains);
  const Result<std::string> built = buildList(enough, 0);
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_TRUE(std::ranges::equal(parseList(*built).value(), enough));

  const Result<std::string> few = buildList(manyDomains(kMinListDomains - 1), 0);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text, parseList(formatList(manyDomains(kMinListDomains - 1), 0)).error().text);

  std::vector<std::string> unsorted = enough;
  std::swap(unsorted.front(), unsorted.back());
  EXPECT_FALSE(buildList(unsorted, 0));
  std::vector<std::string> repeated = enough;
  repeated.back() = repeated.front();
  EXPECT_FALSE(buildList(repeated, 0));
}

}  // namespace
}  // namespace tarvo
