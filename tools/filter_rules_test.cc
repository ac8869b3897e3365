#include "tools/filter_rules.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "formats/rfc3339.h"

namespace tarvo {
namespace {

// What a hosts file can follow: a block for every request, or for every
// third-party request; an exception that lets some request to the host go.
TEST(FilterRules, RulesAreKeptByWhatTheyBlock) {
  const struct {
    const char* line;
    RuleKind kind;
    const char* name;
  } cases[] = {
      {"||ads.example.com^", RuleKind::BlockHost, "ads.example.com"},
      {"  ||Ads.Example.com^\r", RuleKind::BlockHost, "Ads.Example.com"},
      {"||ads.example.com^$third-party", RuleKind::BlockHost, "ads.example.com"},
      {"||ads.example.com^$3p", RuleKind::BlockHost, "ads.example.com"},
      {"||ads.example.com^$Third-Party", RuleKind::BlockHost, "ads.example.com"},
      // Any other option, with or without third-party, restricts the rule.
      {"||ads.example.com^$~third-party", RuleKind::Other, ""},
      {"||ads.example.com^$first-party", RuleKind::Other, ""},
      {"||ads.example.com^$1p", RuleKind::Other, ""},
      {"||ads.example.com^$third-party,important", RuleKind::Other, ""},
      {"||ads.example.com^$important", RuleKind::Other, ""},
      {"||ads.example.com^$3p,domain=news.example", RuleKind::Other, ""},
      {"||ads.example.com^$domain=news.example", RuleKind::Other, ""},
      {"||ads.example.com^$script,third-party", RuleKind::Other, ""},
      {"||ads.example.com^$script", RuleKind::Other, ""},
      {"||ads.example.com^$image", RuleKind::Other, ""},
      {"||ads.example.com^$ping", RuleKind::Other, ""},
      {"||ads.example.com^$subdocument,~third-party", RuleKind::Other, ""},
      {"||ads.example.com^$popup", RuleKind::Other, ""},
      {"||ads.example.com^$document", RuleKind::Other, ""},
      {"||ads.example.com^$~script,third-party", RuleKind::Other, ""},
      {"||ads.example.com^$", RuleKind::Other, ""},
      {"||ads.example.com^$third-party,", RuleKind::Other, ""},
      {"||ads.example.com^$third-party-x", RuleKind::Other, ""},
      // Not a whole host.
      {"||ads.example.com/banner/", RuleKind::Other, ""},
      {"||ads.example.com/banner/$third-party", RuleKind::Other, ""},
      {"||ads.example.com^*/pixel", RuleKind::Other, ""},
      {"||*.ads.example.com^", RuleKind::Other, ""},
      {"||ads.example.com^|", RuleKind::Other, ""},
      {"||ads.example.com:8080^", RuleKind::Other, ""},
      {"||ads.example.com", RuleKind::Other, ""},
      {"|https://ads.example.com^", RuleKind::Other, ""},
      {"||^", RuleKind::Other, ""},
      {"ads.example.com", RuleKind::Other, ""},
      {"/banner/*/ad_", RuleKind::Other, ""},
      {"example.com##.advert", RuleKind::Other, ""},
      // Exceptions for the whole host free it, whatever requests they allow.
      {"@@||cdn.example.com^", RuleKind::AllowHost, "cdn.example.com"},
      {"@@||cdn.example.com^$script", RuleKind::AllowHost, "cdn.example.com"},
      {"@@||cdn.example.com^$document", RuleKind::AllowHost, "cdn.example.com"},
      {"@@||cdn.example.com^$~third-party,domain=news.example", RuleKind::AllowHost, "cdn.example.com"},
      {"@@||cdn.example.com^$generichide,script", RuleKind::AllowHost, "cdn.example.com"},
      // ...but not one that only changes how the host's pages are filtered,
      // nor one for a path, which a hosts file could not block anyway.
      {"@@||cdn.example.com^$generichide", RuleKind::Other, ""},
      {"@@||cdn.example.com^$elemhide", RuleKind::Other, ""},
      {"@@||cdn.example.com^$ghide,specifichide", RuleKind::Other, ""},
      {"@@||cdn.example.com/player/", RuleKind::Other, ""},
      {"@@||cdn.example.com/player/$script", RuleKind::Other, ""},
      {"@@||cdn.example.com^*.js", RuleKind::Other, ""},
      {"@@||cdn.example.com^$", RuleKind::Other, ""},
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
      "||pixel.example.com^$third-party\n||ads.example.com^$script\nexample.com##.advert\n";
  const std::string easyprivacy = "@@||CDN.example.net^$script\n||pixel.example.io^";  // no final line feed
  const HostSelection s = selectHosts({easylist, easyprivacy});
  EXPECT_EQ(s.domains, (std::vector<std::string>{"ads.example.com", "pixel.example.com", "pixel.example.io",
                                                 "tracker.kexample.org", "zeta.example"}));
  EXPECT_EQ(s.blockRules, 11u);
  EXPECT_EQ(s.allowedNames, 1u);
  EXPECT_EQ(s.invalidNames, 4u);
  EXPECT_EQ(s.otherRules, 2u);
}

TEST(FilterRules, AnExceptionFreesItsHostAndTheNamesBelowIt) {
  const std::string list =
      "||cdn.example^\n||img.cdn.example^$3p\n||a.b.img.cdn.example^\n"  // below the exception
      "||xcdn.example^\n||cdn.example.org^\n||example^\n"                // beside or above it
      "||player.site.example^\n||site.example^\n"                        // an exception for a path only
      "||analytics.social.example^\n"                                    // one for the pages' hiding only
      "@@||cdn.example^$image,domain=news.example\n@@||site.example/player/\n"
      "@@||social.example^$generichide\n";
  const HostSelection s = selectHosts({list});
  EXPECT_EQ(s.domains, (std::vector<std::string>{"analytics.social.example", "cdn.example.org",
                                                 "player.site.example", "site.example", "xcdn.example"}));
  EXPECT_EQ(s.allowedNames, 3u);
  EXPECT_EQ(s.invalidNames, 1u);  // "example" has no dot
}

std::vector<std::string> manyDomains(std::size_t n) {
  std::vector<std::string> domains;
  for (std::size_t i = 0; i < n; ++i) domains.push_back("host" + std::to_string(100000 + i) + ".example");
  return domains;
}

TEST(FilterRules, AFilterListIsCreditedAsItsHeaderNamesIt) {
  const std::string longTitle(300, 'x');
  const struct {
    const char* what;
    std::string list;
    FilterListSource source;
  } cases[] = {
      {"EasyList's own header",
       "[Adblock Plus 2.0]\r\n! Title: EasyList\r\n! Expires: 6 days (update frequency)\r\n!\r\n"
       "! Homepage: https://easylist.to/\r\n! Licence: https://easylist.to/pages/licence.html\r\n"
       "! Homepage: https://example.org/\r\n||ads.example.com^\r\n",
       {"EasyList", "https://easylist.to/", "https://easylist.to/pages/licence.html"}},
      {"the American spelling", "!Title:Privacy\n! License: GPL-3.0-or-later\n||a.example^\n",
       {"Privacy", "", "GPL-3.0-or-later"}},
      {"no header: the file's name", "||ads.example.com^\n", {"lista.txt", "", ""}},
      {"an empty title", "! Title:   \n", {"lista.txt", "", ""}},
      {"the header ends at the first rule", "! Homepage: https://a.example/\n||ads.example.com^\n! Title: Late\n",
       {"lista.txt", "https://a.example/", ""}},
      {"control characters", "! Title: Easy\x1b[31mList\x7f\n", {"Easy [31mList", "", ""}},
      {"a long title", "! Title: " + longTitle + "\n", {longTitle.substr(0, kMaxSourceValue), "", ""}},
      {"cut between characters", "! Title: " + std::string(kMaxSourceValue - 1, 'x') + "\xC3\xA9\n",
       {std::string(kMaxSourceValue - 1, 'x'), "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FilterListSource source = describeSource(c.list, "lista.txt");
    EXPECT_EQ(source.title, c.source.title);
    EXPECT_EQ(source.homepage, c.source.homepage);
    EXPECT_EQ(source.licence, c.source.licence);
  }
}

TEST(FilterRules, TheListIsWrittenInTheToolsFormat) {
  // The built-in list's form: title, generation time, count, entries.
  EXPECT_EQ(formatList({"a.example", "b.example"}, 1741944413, {}),
            "# Tarvo Velmar DNS\n# Generated UTC: 2025-03-14T09:26:53+00:00\n# Domains: 2\n"
            "0.0.0.0 a.example\n0.0.0.0 b.example\n");
  // A published list also names its sources, each as it names itself.
  EXPECT_EQ(formatList({"a.example"}, 1741944413,
                       {{"EasyList", "https://easylist.to/", "https://easylist.to/pages/licence.html"},
                        {"Privacidad", "", "GPL-3.0-or-later"},
                        {"propia.txt", "", ""}}),
            "# Tarvo Velmar DNS\n# Generated UTC: 2025-03-14T09:26:53+00:00\n# Domains: 1\n"
            "# Source: EasyList (https://easylist.to/), licence: https://easylist.to/pages/licence.html\n"
            "# Source: Privacidad, licence: GPL-3.0-or-later\n"
            "# Source: propia.txt\n"
            "0.0.0.0 a.example\n");
}

TEST(FilterRules, TheGenerationTimeReadsBackAsWritten) {
  const std::vector<FilterListSource> sources = {{"EasyList", "", ""}};
  for (std::time_t generated : {std::time_t{0}, std::time_t{1741944413}, std::time_t{253402300799}}) {
    SCOPED_TRACE(generated);
    const Result<std::string> built = buildList(manyDomains(kMinListDomains), generated, sources);
    ASSERT_TRUE(built) << built.error().text;
    const std::size_t start = built->find(kGeneratedPrefix) + kGeneratedPrefix.size();
    const std::string_view stamp = std::string_view(*built).substr(start, built->find('\n', start) - start);
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    EXPECT_EQ(parseRfc3339(stamp).value(), (Instant{generated, 0})) << stamp;
  }
  // A time past the year 9999 has no RFC 3339 form: no list is built with a
  // stamp the tool could not read.
  EXPECT_FALSE(buildList(manyDomains(kMinListDomains), 253402300800, sources));
}

TEST(FilterRules, OnlyAListTheReaderAcceptsIsBuilt) {
  const std::vector<std::string> enough = manyDomains(kMinListDomains);
  const Result<std::string> built = buildList(enough, 0, {{"EasyList", "", ""}});
  ASSERT_TRUE(built) << built.error().text;
  EXPECT_TRUE(std::ranges::equal(parseList(*built).value(), enough));

  const Result<std::string> few = buildList(manyDomains(kMinListDomains - 1), 0, {});
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().text, parseList(formatList(manyDomains(kMinListDomains - 1), 0, {})).error().text);

  std::vector<std::string> unsorted = enough;
  std::swap(unsorted.front(), unsorted.back());
  EXPECT_FALSE(buildList(unsorted, 0, {}));
  std::vector<std::string> repeated = enough;
  repeated.back() = repeated.front();
  EXPECT_FALSE(buildList(repeated, 0, {}));
}

}  // namespace
}  // namespace tarvo
