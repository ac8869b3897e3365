#include "formats/hosts_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "formats/text.h"

namespace tarvo {
namespace {

constexpr std::string_view kEdited = "marcadores Tarvo modificados: no se sobrescribe hosts";
constexpr std::string_view kIncomplete = "bloque Tarvo incompleto o duplicado";
constexpr std::string_view kOrder = "marcadores Tarvo fuera de orden";

const std::string kBegin(kBeginMarker);
const std::string kEnd(kEndMarker);
const std::string kEntries = "0.0.0.0 ads.example.com\n:: ads.example.com\n";

// "user=<content> found=<flag>", or the error text.
std::string strip(std::string_view content) {
  Result<Stripped> r = stripBlock(content);
  if (!r) return r.error().text;
  return "user=" + std::string(userContent(*r)) + " found=" + (r->found ? "1" : "0");
}

// The new content makeHosts lays out.
Result<std::string> make(const Stripped& cut, const DomainList& domains, std::string_view reachable = {}) {
  Result<LargeString> content = makeHosts(cut, domains, reachable);
  if (!content) return fail(content.error());
  return std::string(*content);
}
Result<std::string> make(std::string_view user, const DomainList& domains, std::string_view reachable = {}) {
  return make(Stripped{.before = user}, domains, reachable);
}

// What the engine does with a hosts content: strip it once, then make the
// new content from the user content.
Result<std::string> remake(std::string_view content, const DomainList& domains) {
  Result<Stripped> stripped = stripBlock(content);
  if (!stripped) return fail(stripped.error());
  return make(*stripped, domains);
}

// A domain list of `names`, which the caller keeps.
DomainList listOf(const std::vector<std::string>& names) {
  return DomainList(DomainList::Names(names.begin(), names.end()));
}
DomainList listOf(std::initializer_list<std::string_view> names) { return DomainList(DomainList::Names(names)); }

TEST(StripBlock, FiveStatesAndMarkerEdges) {
  struct Case {
    std::string name;
    std::string content;
    std::string want;
  } cases[] = {
      {"empty", "", "user= found=0"},
      {"clean", "127.0.0.1 localhost\n", "user=127.0.0.1 localhost\n found=0"},
      {"clean without final LF", "127.0.0.1 localhost", "user=127.0.0.1 localhost found=0"},
      {"lower-case stem is no stem", "# begin tarvo velmar\n", "user=# begin tarvo velmar\n found=0"},
      {"protected", "127.0.0.1 localhost\n" + kBegin + kEntries + kEnd, "user=127.0.0.1 localhost\n found=1"},
      {"protected, user content without LF", "a b" + kBegin + kEntries + kEnd, "user=a b found=1"},
      {"protected, empty block", "x\n" + kBegin + kEnd, "user=x\n found=1"},
      {"block in the middle", "a b\n" + kBegin + kEntries + kEnd + "c d\n", "user=a b\nc d\n found=1"},
      {"block at the very start", kBegin + kEnd + "c d\n", "user=c d\n found=1"},
      // The begin marker's line feed ended the last user line: a line
      // appended after the block must not be joined to it.
      {"user content without LF, a line appended after the block",
       "127.0.0.1\tlocalhost" + kBegin + kEntries + kEnd + "10.0.0.5 myhost",
       "user=127.0.0.1\tlocalhost\n10.0.0.5 myhost found=1"},
      {"doubled begin line", "a b\n" + kBegin + kBegin.substr(1) + kEntries + kEnd, "user=a b\n found=1"},
      // Of three in a row, the first and the third have line feeds of their own.
      {"tripled begin line", "a\n" + kBegin + kBegin.substr(1) + kBegin.substr(1) + kEnd,
       std::string(kIncomplete)},
      {"begin line behind other text", "a\nz" + kBegin.substr(1) + kBegin + kEnd,
       "user=a\nz" + kBegin.substr(1) + " found=1"},
      {"end line behind other text", "a\n" + kBegin + "0.0.0.0 x" + kEnd, "user=a\n found=1"},
      {"stem elsewhere with a proper block", "# BEGIN TARVO VELMAR DNS v2\n" + kBegin + kEnd,
       "user=# BEGIN TARVO VELMAR DNS v2\n found=1"},
      {"begin stem, other version", "a\n# BEGIN TARVO VELMAR DNS v2\n", std::string(kEdited)},
      {"end stem only", "a\n# END TARVO VELMAR\n", std::string(kEdited)},
      {"begin line without its leading LF, at the start", kBegin.substr(1) + kEntries + kEnd,
       std::string(kIncomplete)},
      {"end line without its LF", "a\n" + kBegin + kEntries + kEnd.substr(0, kEnd.size() - 1),
       std::string(kIncomplete)},
      {"only a begin marker", "a\n" + kBegin, std::string(kIncomplete)},
      {"two blocks", "a\n" + kBegin + kEnd + "b\n" + kBegin + kEnd, std::string(kIncomplete)},
      {"two end markers", "a\n" + kBegin + kEnd + kEnd, std::string(kIncomplete)},
      {"end before begin", "a\n" + kEnd + "b" + kBegin, std::string(kOrder)},
      {"end marker directly behind begin", "a\n" + kBegin.substr(1) + kEnd, "user=a found=1"},
      {"end before begin, even with the begin line after it", "x\n" + kEnd + kBegin, std::string(kOrder)},
  };
  for (const Case& c : cases) EXPECT_EQ(strip(c.content), c.want) << c.name;
}

// The markers are found in one search for the text both end with: every
// content made of marker lines, their stems, their parts and other text is
// judged as counting each marker with its own search would judge it.
TEST(StripBlock, OneSearchJudgesAsASearchPerMarker) {
  auto reference = [](std::string_view c) -> std::string {
    auto count = [c](std::string_view marker, std::size_t& first) {
      std::size_t n = 0;
      for (std::size_t at = c.find(marker); at != std::string_view::npos; at = c.find(marker, at + marker.size()))
        if (n++ == 0) first = at;
      return n;
    };
    std::size_t b = 0, e = 0;
    const std::size_t begins = count(kBeginMarker, b), ends = count(kEndMarker, e);
    if (begins == 0 && ends == 0) {
      if (c.find(kBeginStem) != std::string_view::npos || c.find(kEndStem) != std::string_view::npos)
        return std::string(kEdited);
      return "user=" + std::string(c) + " found=0";
    }
    if (begins != 1 || ends != 1) return std::string(kIncomplete);
    if (e < b + kBeginMarker.size()) return std::string(kOrder);
    const std::string before(c.substr(0, b)), after(c.substr(e + kEndMarker.size()));
    const bool seam = !before.empty() && !before.ends_with('\n') && !after.empty();
    return "user=" + before + (seam ? "\n" : "") + after + " found=1";
  };
  const std::string pieces[] = {"\n", "a", "0.0.0.0 x\n", kBegin, kBegin.substr(1), kEnd,
                                kEnd.substr(0, kEnd.size() - 1), "# BEGIN", "# END", " TARVO VELMAR DNS v1\n",
                                std::string(kBeginStem)};
  unsigned state = 20270101;
  for (int i = 0; i < 20000; ++i) {
    std::string content;
    for (int k = 0; k < 1 + i % 7; ++k) {
      state = state * 1103515245u + 12345u;
      content += pieces[(state >> 8) % std::size(pieces)];
    }
    ASSERT_EQ(strip(content), reference(content)) << testing::PrintToString(content);
  }
}

TEST(MakeHosts, WorkedExampleByteForByte) {
  const DomainList domains = listOf({"ads.example.com", "cdn.example.org"});
  Result<std::string> r = make("127.0.0.1 localhost\n", domains);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r,
            "127.0.0.1 localhost\n"
            "\n"
            "# BEGIN TARVO VELMAR DNS v1\n"
            "0.0.0.0 ads.example.com\n"
            ":: ads.example.com\n"
            "0.0.0.0 cdn.example.org\n"
            ":: cdn.example.org\n"
            "# END TARVO VELMAR DNS v1\n");
  r = make("127.0.0.1 localhost", domains);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("127.0.0.1 localhost\n# BEGIN TARVO VELMAR DNS v1\n0.0.0.0 ads"));
}

TEST(MakeHosts, EdgeContents) {
  const DomainList one = listOf({"ads.example.com"});
  struct Case {
    std::string name;
    std::string content;
    DomainList domains;
    std::string want;
  } cases[] = {
      {"empty content", "", one, kBegin + kEntries + kEnd},
      {"empty list", "a b\n", {}, "a b\n" + kBegin + kEnd},
      {"old block replaced, moved to the end", "a b\n" + kBegin + "0.0.0.0 old.example\n" + kEnd + "c d\n", one,
       "a b\nc d\n" + kBegin + kEntries + kEnd},
      {"old block's entries suppress nothing", "a b\n" + kBegin + kEntries + kEnd, one,
       "a b\n" + kBegin + kEntries + kEnd},
      {"user names suppress entries",
       "10.0.0.1 Tracker.Example.COM other # ads.example.com\n"
       "# 1.1.1.1 c.example.com\n"
       "d.example.com\n"
       "1.1.1.1\te.example.com\xC2\xA0" "f.example.com#g.example.com\n"
       "x \xE2\x84\xAA.example.com",
       listOf({"ads.example.com", "c.example.com", "d.example.com", "e.example.com", "example.com", "f.example.com",
               "g.example.com", "k.example.com", "other", "tracker.example.com"}),
       "10.0.0.1 Tracker.Example.COM other # ads.example.com\n"
       "# 1.1.1.1 c.example.com\n"
       "d.example.com\n"
       "1.1.1.1\te.example.com\xC2\xA0" "f.example.com#g.example.com\n"
       "x \xE2\x84\xAA.example.com" +
           kBegin +
           "0.0.0.0 ads.example.com\n:: ads.example.com\n"
           "0.0.0.0 c.example.com\n:: c.example.com\n"
           "0.0.0.0 d.example.com\n:: d.example.com\n"
           "0.0.0.0 example.com\n:: example.com\n"
           "0.0.0.0 g.example.com\n:: g.example.com\n" +
           kEnd},
      {"every domain named", "::1 ads.example.com\n", one, "::1 ads.example.com\n" + kBegin + kEnd},
      {"a name after the old block suppresses its entry", "a b" + kBegin + kEntries + kEnd + "10.0.0.9 ads.example.com\n",
       one, "a b\n10.0.0.9 ads.example.com\n" + kBegin + kEnd},
  };
  for (const Case& c : cases) {
    Result<std::string> r = remake(c.content, c.domains);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(MakeHosts, UserNamesSuppressEntriesOfALargeList) {
  // Enough user names for the lookup to move from searching the list to an
  // index of it, and for the index to probe past taken slots and wrap around.
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("d" + std::to_string(i) + ".example.com");
  std::sort(names.begin(), names.end());
  const DomainList domains = listOf(names);
  std::string user, want;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 3 == 0) user += "10.0.0.1 " + names[i] + " not-listed-" + std::to_string(i) + ".example\n";
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i % 3 != 0) want += "0.0.0.0 " + names[i] + "\n:: " + names[i] + "\n";
  }
  Result<std::string> r = make(user, domains);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(*r == user + kBegin + want + kEnd);
}

// The host the list comes from stays out of the block, whatever its letter
// case; a host the list does not name changes nothing.
TEST(MakeHosts, TheReachableHostIsLeftOut) {
  const DomainList domains = listOf({"ads.example.com", "lists.example.org"});
  const std::string both = kBegin + kEntries + "0.0.0.0 lists.example.org\n:: lists.example.org\n" + kEnd;
  const struct {
    std::string_view reachable;
    std::string want;
  } cases[] = {
      {"lists.example.org", "a b\n" + kBegin + kEntries + kEnd},
      {"Lists.Example.ORG", "a b\n" + kBegin + kEntries + kEnd},
      {"other.example.org", "a b\n" + both},
      {"", "a b\n" + both},
  };
  for (const auto& c : cases) {
    Result<std::string> r = make("a b\n", domains, c.reachable);
    ASSERT_TRUE(r) << c.reachable << ": " << r.error().text;
    EXPECT_EQ(*r, c.want) << c.reachable;
  }
}

TEST(MakeHosts, DamagedContentsStopAtTheStrip) {
  for (const std::string& content : std::vector<std::string>{"# BEGIN TARVO VELMAR x\n", "a\n" + kBegin, "a\n" + kEnd + "b" + kBegin}) {
    Result<std::string> r = remake(content, listOf({"ads.example.com"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, strip(content));
  }
}

TEST(MakeHosts, SizeLimit) {
  // 55 bytes of markers plus one pair for "ab.cd" (24 bytes); the user
  // content fills the rest up to exactly 32 MiB.
  const DomainList domains = listOf({"ab.cd"});
  std::size_t fixed = kBeginMarker.size() + kEndMarker.size() + 2 * 6 + 8 + 3;
  std::string user(kMaxHostsBytes - fixed - 1, 'x');
  user += '\n';
  Result<std::string> r = make(user, domains);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->size(), kMaxHostsBytes);
  user.insert(0, "y");
  r = make(user, domains);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "hosts demasiado grande");
  // A user line that names the domain keeps the result within the limit.
  user.insert(0, "1 ab.cd\n");
  r = make(user, domains);
  ASSERT_TRUE(r) << r.error().text;
}

TEST(MakeHosts, UserContentOfOneHugeLineStopsTheScanner) {
  std::string user(kMaxHostsBytes, 'x');
  Result<std::string> r = make(user, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, kLineTooLong);
}

TEST(MakeHosts, StrippingTheResultGivesBackTheUserContent) {
  const std::vector<std::string> users = {
      "",
      "\n",
      "127.0.0.1 localhost\n",
      "127.0.0.1 localhost",
      "127.0.0.1 localhost\r\n::1 localhost\r\n",
      "\n\n\n",
      "# comment only",
      "a b\n\n",
      "0.0.0.0 ads.example.com\n",
      std::string("bin\0ary\xFF\xFE bytes\n", 16),
      "# END TARVO VELMAR DNS v0 is not our marker\n",  // a stem but no full marker
      "\xEF\xBB\xBF" "127.0.0.1 localhost\n",
  };
  const std::vector<DomainList> lists = {{}, listOf({"ads.example.com"}),
                                         listOf({"a.example", "ads.example.com", "z.example"})};
  for (const std::string& user : users) {
    Result<Stripped> base = stripBlock(user);
    if (!base) continue;  // a stem: refused before anything is written
    ASSERT_EQ(std::string(userContent(*base)), user);
    for (const DomainList& domains : lists) {
      Result<std::string> made = make(user, domains);
      ASSERT_TRUE(made) << made.error().text;
      EXPECT_TRUE(made->starts_with(user));
      EXPECT_TRUE(made->ends_with(kEndMarker));
      EXPECT_EQ(strip(*made), "user=" + user + " found=1") << testing::PrintToString(user);
      // Making again from the protected content gives the same bytes.
      Result<std::string> again = remake(*made, domains);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *made);
    }
  }
}

// The user content is the input's own bytes, not a copy of them; the seam's
// line feed is the one byte that is not.
TEST(StripBlock, PointsIntoTheInputAndNeverChangesIt) {
  std::string content = "a b" + kBegin + kEntries + kEnd + "c d\n";
  const std::string before = content;
  Result<Stripped> r = stripBlock(content);
  ASSERT_TRUE(r);
  EXPECT_EQ(content, before);
  EXPECT_EQ(r->before.data(), content.data());
  EXPECT_EQ(r->seam, "\n");
  EXPECT_EQ(r->after.data(), content.data() + content.size() - 4);
  Result<std::string> made = remake(content, listOf({"x.example"}));
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, "a b\nc d\n" + kBegin + "0.0.0.0 x.example\n:: x.example\n" + kEnd);
  EXPECT_EQ(content, before);
}

// A large content, made in place at the size worked out beforehand, holds
// exactly what is laid out: the user content, with the seam, then every
// pair in list order, then the end marker.
TEST(MakeHosts, ALargeContentIsMadeWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 20000; ++i) names.push_back("d" + std::to_string(100000 + i) + ".example.com");
  std::string user;
  while (user.size() < (1u << 20)) user += "10.0.0.1 host" + std::to_string(user.size()) + ".lan\n";
  const std::string content = user.substr(0, user.size() - 1) + kBegin + kEntries + kEnd + "c d\n";
  std::string expected = user + "c d\n" + kBegin;
  for (const std::string& name : names) expected += "0.0.0.0 " + name + "\n:: " + name + "\n";
  expected += kEnd;
  Result<std::string> made = remake(content, listOf(names));
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(*made == expected);
}

}  // namespace
}  // namespace tarvo
