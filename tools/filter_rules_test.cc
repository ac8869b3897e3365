#include "tools/filter_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include "formats/rfc3339.h"
#include "formats/text.h"

namespace tarvo {
namespace {

// What a hosts file can follow: a block for every request, or for every
// third-party request; an exception that lets some request to the host go.
// The rest is sorted by what it says of a host.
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
      {"||ads.example.com^$~third-party", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$first-party", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$1p", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$third-party,important", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$important", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$3p,domain=news.example", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$script,third-party", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$image", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$ping", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$popup", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$~script,third-party", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$third-party-x", RuleKind::BlockHostFor, "ads.example.com"},
      {"||ads.example.com^$", RuleKind::Other, ""},
      {"||ads.example.com^$third-party,", RuleKind::Other, ""},
      {"||ads.example.com^$,script", RuleKind::Other, ""},
      // A cancellation names the rule it voids; one for a path voids nothing
      // a hosts file holds.
      {"||ads.example.com^$badfilter", RuleKind::Cancel, "ads.example.com"},
      {"||ads.example.com^$3p,badfilter", RuleKind::Cancel, "ads.example.com"},
      {"||ads.example.com/banner/$badfilter", RuleKind::Other, ""},
      // Some addresses on a named host.
      {"||ads.example.com/banner/", RuleKind::BlockOnHost, "ads.example.com"},
      {"||ads.example.com/banner/$third-party", RuleKind::BlockOnHost, "ads.example.com"},
      {"||ads.example.com^*/pixel", RuleKind::BlockOnHost, "ads.example.com"},
      {"||ads.example.com^|", RuleKind::BlockOnHost, "ads.example.com"},
      {"|https://ads.example.com^", RuleKind::BlockOnHost, "ads.example.com"},
      {"|http://ads.example.com/x.js", RuleKind::BlockOnHost, "ads.example.com"},
      // No host, or the start of one only.
      {"||*.ads.example.com^", RuleKind::Other, ""},
      {"||ads.example.co*", RuleKind::Other, ""},
      {"||ads.example.com:8080^", RuleKind::Other, ""},
      {"||ads.example.com", RuleKind::Other, ""},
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
      // or what another rule does to the requests it lets go, nor one for a
      // path, which a hosts file could not block anyway.
      {"@@||cdn.example.com^$generichide", RuleKind::Other, ""},
      {"@@||cdn.example.com^$elemhide", RuleKind::Other, ""},
      {"@@||cdn.example.com^$ghide,specifichide", RuleKind::Other, ""},
      {"@@||cdn.example.com^$removeparam", RuleKind::Other, ""},
      {"@@||cdn.example.com^$cname", RuleKind::Other, ""},
      {"@@||cdn.example.com^$csp=default-src 'self'", RuleKind::Other, ""},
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
  const SourceList lists[] = {{easylist}, {easyprivacy}};
  const HostSelection s = selectHosts(lists);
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
  const SourceList lists[] = {{list}};
  const HostSelection s = selectHosts(lists);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"analytics.social.example", "cdn.example.org",
                                                 "player.site.example", "site.example", "xcdn.example"}));
  EXPECT_EQ(s.allowedNames, 3u);
  EXPECT_EQ(s.invalidNames, 1u);  // "example" has no dot
}

// A kept name's browser rule covers every name below it: those that other
// rules block for what pages load from them are kept too, but not those
// named only for a page, a popup, a ping or an image, by a rule that
// changes a request rather than blocks it, or by an exception.
TEST(FilterRules, NamesBelowAKeptNameComeFromRulesThatBlockWhatPagesLoad) {
  const std::string list =
      "||tracker.example^$third-party\n"
      "||static.tracker.example/tag.js\n"                   // a path
      "||cdn.tracker.example^$script,domain=a.example\n"    // scripts on some sites
      "||deep.x.tracker.example^$xhr,redirect=noop.js\n"   // requests, with a stand-in
      "||img.tracker.example^$image\n"                     // images alone
      "||go.tracker.example^$doc\n||pop.tracker.example^$popup,3p\n"
      "||link.tracker.example/*^url=$doc,urlskip=?url\n"   // a skipped link
      "||own.tracker.example^$script,1p\n||most.tracker.example^$~script\n"
      "@@||widget.tracker.example/w.js$script,domain=shop.example\n"
      "@@||free.tracker.example^\n||free.tracker.example/x.js\n"
      "||narrow.example^$script\n||cdn.narrow.example/x.js\n";  // below no kept name
  const SourceList lists[] = {{list}};
  const HostSelection s = selectHosts(lists);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"cdn.tracker.example", "deep.x.tracker.example",
                                                 "static.tracker.example", "tracker.example"}));
  EXPECT_EQ(s.namesBelow, 3u);
}

// The ad-server and tracking-server sections, which the combined lists mark
// with the files they were made of, give the hosts whose scripts and
// requests they block; rules for scripts alone, or with images, are of hosts
// whose other use (links, podcasts, fonts) the lists leave open.
TEST(FilterRules, ServerSectionsGiveTheHostsWhoseScriptsAndRequestsTheyBlock) {
  const std::string list =
      "! *** easylist:easyprivacy/easyprivacy_trackingservers_thirdparty.txt ***\n"
      "||collect.example^$script,third-party,xmlhttprequest\n||both.example^$xhr,script\n"
      "||prefix.example^$script,third-party\n||links.example^$image,script,third-party\n"
      "||frames.example^$script,subdocument,xmlhttprequest\n||sites.example^$script,xhr,domain=a.example\n"
      "! *** easylist:easyprivacy/easyprivacy_thirdparty.txt ***\n"
      "||elsewhere.example^$script,xmlhttprequest\n";
  const SourceList filters[] = {{list}};
  const HostSelection s = selectHosts(filters);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"both.example", "collect.example"}));
  EXPECT_EQ(s.serverRules, 2u);
  const SourceList complement[] = {{list, ListKind::Complement}};
  EXPECT_EQ(selectHosts(complement).domains, std::vector<std::string>{});
}

// uBlock Origin's lists complement EasyList: only their rules that block a
// host for every request count, their exceptions for some sites mend one
// site and free nothing, and their cancellations void the rules of any list
// written the same.
TEST(FilterRules, AComplementListAddsItsUnconditionalRulesAndItsCancellations) {
  const std::string easylist =
      "||vendor.example^\n||other.example^$third-party\n||both.example^\n||both.example^$third-party\n"
      "||sitefix.example^$third-party\n||unbroken.example^\n";
  const std::string complement =
      "||ads.example^\n||news-site.example^$3p\n"
      "||vendor.example^$badfilter\n||other.example^$3p,badfilter\n||both.example^$badfilter\n"
      "@@||sitefix.example^$script,domain=one.example\n@@||unbroken.example^$script,1p\n";
  const SourceList lists[] = {{easylist}, {complement, ListKind::Complement}};
  const HostSelection s = selectHosts(lists);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"ads.example", "both.example", "sitefix.example"}));
  EXPECT_EQ(s.cancelledRules, 3u);
  EXPECT_EQ(s.allowedNames, 1u);
}

// A hosts-format list passes the filter lists' exceptions and partial
// blocks, as their own names do.
TEST(FilterRules, HostsFormatListsPassTheSameExceptionsAndGuards) {
  const std::string filters = "||home.example^$third-party,websocket\n@@||freed.example^\n||partly.example^$ping\n";
  const std::string hosts =
      "# Title: Mis hosts\n0.0.0.0 a.example b.example\n127.0.0.1\tc.example # a comment\n:: d.example\n"
      "::1 e.example\nbare.example\n  UPPER.Example  \n192.168.1.1 router.example\n"
      "localhost.localdomain\n0.0.0.0 printer.local\n0.0.0.0 0.0.0.0\n"
      "home.example\nfreed.example\nsub.freed.example\n";
  const SourceList lists[] = {{filters}, {hosts, ListKind::Hosts}};
  const HostSelection s = selectHosts(lists);
  EXPECT_EQ(s.domains, (std::vector<std::string>{"a.example", "b.example", "bare.example", "c.example",
                                                 "d.example", "e.example", "upper.example"}));
  EXPECT_EQ(s.listedNames, 7u);
  EXPECT_EQ(s.partialNames, 1u);
  EXPECT_EQ(s.allowedNames, 2u);
  EXPECT_EQ(s.invalidNames, 3u);
  EXPECT_EQ(s.otherRules, 3u);  // the router's line, and the two rules for some requests

}

// Starting at 100000 gives every number six digits for n up to 900000, so counting order is also
// byte order. The names come out sorted and distinct, as buildList requires.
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
    ListKind kind = ListKind::Filters;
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
      {"a hosts list's header", "# Title: Mis hosts\n#\n# License: CC0-1.0\n0.0.0.0 a.example\n# Title: Late\n",
       {"Mis hosts", "", "CC0-1.0"}, ListKind::Hosts},
      {"a filter list's comment mark in a hosts list", "! Title: No\n", {"lista.txt", "", ""}, ListKind::Hosts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const FilterListSource source = describeSource(c.list, "lista.txt", c.kind);
    EXPECT_EQ(source.title, c.source.title);
    EXPECT_EQ(source.homepage, c.source.homepage);
    EXPECT_EQ(source.licence, c.source.licence);
  }
}

// formatList does not consult the reader, so lists of one or two names can be compared as whole
// texts here.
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
  // The epoch, an ordinary time, and 9999-12-31T23:59:59, the last second that has a four-digit
  // year.
  for (std::time_t generated : {std::time_t{0}, std::time_t{1741944413}, std::time_t{253402300799}}) {
    SCOPED_TRACE(generated);
    const Result<std::string> built = buildList(manyDomains(kMinListDomains), generated, sources);
    ASSERT_TRUE(built) << built.error().text;
    const std::size_t start = built->find(kGeneratedPrefix) + kGeneratedPrefix.size();
    // A view into the text held by `built`, valid only within this pass of the loop.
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
  // buildList must hand on the reader's own reason unchanged, so the same text is given to
  // parseList directly and the two messages compared.
  EXPECT_EQ(few.error().text, parseList(formatList(manyDomains(kMinListDomains - 1), 0, {})).error().text);

  std::vector<std::string> unsorted = enough;
  // The names and their count stay the same; only the order differs from what the reader returns.
  std::swap(unsorted.front(), unsorted.back());
  EXPECT_FALSE(buildList(unsorted, 0, {}));
  std::vector<std::string> repeated = enough;
  // The vector keeps its length but now names one host fewer, so the count line would be one too
  // high.
  repeated.back() = repeated.front();
  EXPECT_FALSE(buildList(repeated, 0, {}));
}

std::string sourceFile(const char* path) {
  std::ifstream in(std::string(TARVO_SOURCE_DIR) + "/" + path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The host lines of a table in the format of tools/guard_hosts.txt and
// data/vendor-hosts.txt: one name a line, "#" lines and blank lines aside.
std::vector<std::string> tableNames(const std::string& table) {
  std::vector<std::string> names;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.front() != '#') names.push_back(line);
  }
  return names;
}

bool builtinListed(std::string_view name) {
  const DomainList domains = builtinDomains();
  return std::binary_search(domains.begin(), domains.end(), name);
}

// What the converter made of the filter lists (make builtin-list): none of
// the hosts whose blocking breaks what people use the machine for.
TEST(BuiltInList, BlocksNoGuardHost) {
  const std::vector<std::string> guards = tableNames(sourceFile("tools/guard_hosts.txt"));
  ASSERT_FALSE(guards.empty());
  for (const std::string& name : guards) EXPECT_FALSE(builtinListed(name)) << name;
}

// The vendors' tracker hosts: each vendor with the one source its names come
// from, every name a valid one, and every name in the built-in list, which
// is made again after each change of the file.
TEST(BuiltInList, HoldsEveryVendorHost) {
  const std::string file = sourceFile("data/vendor-hosts.txt");
  const FilterListSource source = describeSource(file, "", ListKind::Hosts);
  EXPECT_FALSE(source.title.empty());
  EXPECT_FALSE(source.licence.empty());
  std::istringstream lines(file);
  std::string vendor;
  int sources = 0;
  int names = 0;
  auto vendorDone = [&] {
    if (vendor.empty()) return;
    EXPECT_EQ(sources, 1) << vendor;
    EXPECT_GT(names, 0) << vendor;
  };
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("## ")) {
      vendorDone();
      vendor = line.substr(3);
      sources = names = 0;
    } else if (line.starts_with("# Source: ")) {
      ++sources;
      EXPECT_FALSE(vendor.empty()) << line;
    } else if (!line.empty() && line.front() != '#') {
      ++names;
      EXPECT_TRUE(validDomain(line) && lowerCase(line) == line) << vendor << ": " << line;
      EXPECT_TRUE(builtinListed(line)) << vendor << ": " << line << " (make builtin-list)";
    }
  }
  vendorDone();
}

}  // namespace
}  // namespace tarvo
