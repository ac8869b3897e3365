#include "formats/blocklist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/text.h"

namespace tarvo {
namespace {

// These must equal the messages of blocklist.cc byte for byte, since the tests compare whole
// strings: rewording one there means rewording it here.
constexpr std::string_view kFormat = "formato de lista inválido";
constexpr std::string_view kDomain = "dominio inválido";
constexpr std::string_view kCounter = "contador inválido";
// One message for four causes found after the last line: too few distinct names, no count line, a
// negative count, or a count that differs from the number of names.
constexpr std::string_view kIncomplete = "lista incompleta o contador incorrecto";

// The five padded digits make numeric order and byte order the same up to 99999, so entries(n) is
// already sorted: d00009 comes before d00010. The canonical-form tests depend on that.
std::string filler(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "d%05d.example.net", i);
  return name;
}

// `n` distinct entry lines, without a count line.
std::string entries(int n) {
  // Numbering restarts at 0 on each call, so two calls in one list overlap: entries(5000) and
  // entries(10000) together hold 10,000 distinct names, not 15,000.
  std::string out;
  for (int i = 0; i < n; ++i) out += "0.0.0.0 " + filler(i) + "\n";
  return out;
}

std::string countLine(long long n) { return "# Domains: " + std::to_string(n) + "\n"; }

// The error text, or "ok" with the number of domains.
std::string outcome(std::string_view list) {
  Result<DomainList> r = parseList(list);
  return r ? "ok " + std::to_string(r->size()) : r.error().text;
}

TEST(ParseList, WorkedExampleRowByRow) {
  // 9,999 fillers, ads.example.com and a matching count line; each row is
  // added as one more line.
  const std::string base = countLine(10000) + entries(9999) + "0.0.0.0 ads.example.com\n";
  // The base already declares and holds 10,000 names. A row that repeats ads.example.com in any
  // accepted spelling therefore stays at 10,000 after merging, and a line that is only a near miss
  // of the count prefix, such as "# Domains:10000", is skipped as a comment instead of counting as
  // a second declaration.
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {"0.0.0.0 ads.example.com", "ok 10000"},
      {"0.0.0.0\tAds.Example.COM", "ok 10000"},
      {"  0.0.0.0 ads.example.com\r", "ok 10000"},
      {"# Domains:10000", "ok 10000"},
      {"#Domains: 10000", "ok 10000"},
      {"# domains: 10000", "ok 10000"},
      {"0.0.0.0 ads.example.com # note", std::string(kFormat)},
      {"127.0.0.1 ads.example.com", std::string(kFormat)},
      {"0.0.0.0 alone", std::string(kDomain)},
      {"0.0.0.0", std::string(kFormat)},
      {"0.0.0.0 localhost", std::string(kDomain)},
      {"0.0.0.0 0.0.0.0", std::string(kDomain)},
      {"0.0.0.0 ads_1.example.com", std::string(kDomain)},
      {"0.0.0.0 ads.example.com.", std::string(kDomain)},
      {"# Domains: 10000", std::string(kCounter)},
      {"# Domains: 10000 dominios", std::string(kCounter)},
      {"0.0.0.0 a.example.com\rb.example.com", std::string(kFormat)},  // lone CR is white space
      {"0.0.0.00 ads.example.com", std::string(kFormat)},
      {"0.0.0.0 ads.\xE2\x84\xAA" "ELVIN.com", "ok 10001"},
      {"0.0.0.0 \xC4\xB0" "ads.example.com", "ok 10001"},
      {"0.0.0.0 caf\xC3\xA9.example.com", std::string(kDomain)},
      {"0.0.0.0 ads.ex\xFF" "ample.com", std::string(kDomain)},
      {std::string("0.0.0.0 ads.ex\0ample.com", 24), std::string(kDomain)},
      {"0.0.0.0\xC2\xA0" "ads.example.com", "ok 10000"},
      {"0.0.0.0\xEF\xBB\xBF" "ads.example.com", std::string(kFormat)},
  };
  for (const Case& c : cases) {
    std::string list = base + c.line + "\n";
    std::string want = c.want;
    // The two rows that add a domain need the count to say so.
    if (want == "ok 10001") {
      // Swaps the count line at the front instead of adding another, because a second count line
      // is itself an error and would hide the result of the row.
      list = countLine(10001) + list.substr(countLine(10000).size());
    }
    EXPECT_EQ(outcome(list), want) << testing::PrintToString(c.line);
  }
}

TEST(ParseList, KelvinAndDottedIAreStoredInAsciiForm) {
  // Five-digit arithmetic behind the count: 9,999 fillers, plus k.example.com, plus
  // ids.example.com, makes 10,001. The Kelvin sign (U+212A) and the capital K both lower-case to
  // "k", so the first and third added lines merge into one name; U+0130 becomes a plain "i".
  std::string list = countLine(10001) + entries(9999) + "0.0.0.0 \xE2\x84\xAA.example.com\n" +
                     "0.0.0.0 \xC4\xB0" "ds.example.com\n" + "0.0.0.0 K.EXAMPLE.COM\n";
  Result<DomainList> r = parseList(list);
  ASSERT_TRUE(r) << r.error().text;
  // The binary search relies on the sorted order parseList guarantees, and compares bytes, so it
  // succeeds only if the stored name is the ASCII one.
  EXPECT_TRUE(std::binary_search(r->begin(), r->end(), "k.example.com"));
  EXPECT_TRUE(std::binary_search(r->begin(), r->end(), "ids.example.com"));
}

TEST(ParseList, CountLineForms) {
  // Two kinds of refusal meet here. Text that is not a whole signed 64-bit number stops the reader
  // at that line with kCounter, while a number that parses but is wrong or negative is noticed
  // only after the last line, with kIncomplete. Hence 9223372036854775807 gives kIncomplete and
  // one more, which overflows, gives kCounter.
  struct Case {
    std::string count;  // the text after "# Domains: "
    std::string_view want;
  } cases[] = {
      {"10000", "ok 10000"},
      {"+10000", "ok 10000"},
      {"010000", "ok 10000"},
      {"0000000000000000000000010000", "ok 10000"},
      {"10000  \t", "ok 10000"},
      {" 10000", "ok 10000"},  // the rest is trimmed
      {"-10000", kIncomplete},
      {"-9223372036854775808", kIncomplete},
      {"9223372036854775807", kIncomplete},
      {"9223372036854775808", kCounter},
      {"-9223372036854775809", kCounter},
      {"10 000", kCounter},
      {"10,000", kCounter},
      {"0x2710", kCounter},
      {"1e4", kCounter},
      {"+-10000", kCounter},
      {"++10000", kCounter},
      {"+", kCounter},
      {"-", kCounter},
      {"\xD9\xA1\xD9\xA0\xD9\xA0\xD9\xA0\xD9\xA0", kCounter},  // Arabic-Indic digits
      {"", kIncomplete},  // "# Domains:" after trimming: a comment, so no count
  };
  for (const Case& c : cases) {
    // The list holds exactly 10,000 names and the count line comes last, so the text of the count
    // alone decides the outcome.
    std::string list = entries(10000) + "# Domains: " + c.count + "\n";
    EXPECT_EQ(outcome(list), c.want) << testing::PrintToString(c.count);
  }
}

TEST(ParseList, CountAndSizeChecksComeAfterTheWholeList) {
  // Repeats are merged before the count is compared, so the declared number is that of distinct
  // names: 10,000 fillers and D00042.Example.NET must declare 10000, and 10001 is refused.
  struct Case {
    std::string name;
    std::string list;
    std::string_view want;
  } cases[] = {
      {"empty", "", kIncomplete},
      {"comments only", "# Tarvo Velmar DNS\n\n# hello\n", kIncomplete},
      {"9,999 declared 9999", countLine(9999) + entries(9999), kIncomplete},
      {"10,000 declared 10000", countLine(10000) + entries(10000), "ok 10000"},
      {"no count line", entries(10000), kIncomplete},
      {"count too high", countLine(10001) + entries(10000), kIncomplete},
      {"count at the end without LF", entries(10000) + "# Domains: 10000", "ok 10000"},
      {"count in the middle", entries(5000) + countLine(10000) + entries(10000), "ok 10000"},
      {"duplicate in other case, 10000", entries(10000) + "0.0.0.0 D00042.Example.NET\n" + countLine(10000),
       "ok 10000"},
      {"duplicate in other case, 10001", entries(10000) + "0.0.0.0 D00042.Example.NET\n" + countLine(10001),
       kIncomplete},
      {"two correct count lines", countLine(10000) + entries(10000) + countLine(10000), kCounter},
      {"CRLF endings", [] {
         // Puts a CR before each LF, the count line's included, so trimming has to remove it from
         // the number as well as from the names.
         std::string s;
         for (char c : countLine(10000) + entries(10000)) {
           if (c == '\n') s += '\r';
           s += c;
         }
         return s;
       }(),
       "ok 10000"},
      {"byte-order mark", "\xEF\xBB\xBF" + countLine(10000) + entries(10000), kFormat},
      {"blank and indented lines", "\n \t\n" + countLine(10000) + "\n\t# c\n" + entries(10000), "ok 10000"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.list), c.want) << c.name;
}

TEST(ParseList, FirstDefectInLineOrderDecides) {
  const std::string valid = countLine(10000) + entries(10000);
  const std::string longLine = "#" + std::string(4095, 'x') + "\n";  // 4,096 bytes before its LF
  // Each list holds two defects, or one defect and a shortfall of names. The reader returns at the
  // first bad line, and the minimum is tested only after the loop, so even a list of five names
  // reports its bad domain. In the second-count row the 1 parses well; the line fails because a
  // count was already declared.
  struct Case {
    std::string name;
    std::string list;
    std::string_view want;
  } cases[] = {
      {"domain before format", "0.0.0.0 bad_name.com\n127.0.0.1 a.example.com\n" + valid, kDomain},
      {"format before domain", "127.0.0.1 a.example.com\n0.0.0.0 bad_name.com\n" + valid, kFormat},
      {"count before domain", "# Domains: x\n0.0.0.0 bad_name.com\n" + valid, kCounter},
      {"second count before format", valid + countLine(1) + "1.1.1.1 a.example.com\n", kCounter},
      {"bad line before long line", "0.0.0.0 localhost\n" + longLine + valid, kDomain},
      {"long line before bad line", longLine + "0.0.0.0 localhost\n" + valid, kLineTooLong},
      {"bad line before too few domains", countLine(5) + entries(5) + "0.0.0.0 x\n", kDomain},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.list), c.want) << c.name;
}

TEST(ParseList, LineLengthLimit) {
  const std::string valid = countLine(10000) + entries(10000);
  // With its line feed this comment takes 4,096 bytes, exactly kMaxListLine; the next one is a
  // byte longer.
  std::string comment4095 = "#" + std::string(4094, 'x');
  std::string comment4096 = comment4095 + "x";
  EXPECT_EQ(outcome(valid + comment4095 + "\n"), "ok 10000");
  EXPECT_EQ(outcome(valid + comment4095), "ok 10000");
  EXPECT_EQ(outcome(valid + comment4096 + "\n"), kLineTooLong);
  // A last line without a line feed gets no extra byte: 4,096 bytes of content are refused here
  // too, so the limit on content is 4,095 either way.
  EXPECT_EQ(outcome(valid + comment4096), kLineTooLong);
  // The CR of a CR LF ending is part of the line's length.
  EXPECT_EQ(outcome(valid + comment4095.substr(0, 4094) + "\r\n"), "ok 10000");
  // 4,095 bytes, the CR and the LF make 4,097, one over the limit.
  EXPECT_EQ(outcome(valid + comment4095 + "\r\n"), kLineTooLong);
}

TEST(ParseList, SizeLimit) {
  std::string list = countLine(10000) + entries(10000);
  // Pad with comment lines to exactly 16 MiB.
  std::string pad = "#" + std::string(4000, 'p') + "\n";
  while (list.size() + pad.size() <= kMaxListBytes) list += pad;
  // Fills the rest exactly: "#" and the line feed take the 2 bytes subtracted. The list starts at
  // 270,017 bytes and 4,124 pads of 4,002 leave 2,951, so this line has 2,949 "p" and stays under
  // the line limit. If the filler sizes change, the remainder must still be at least 2, or the
  // unsigned subtraction wraps.
  list += "#" + std::string(kMaxListBytes - list.size() - 2, 'p') + "\n";
  ASSERT_EQ(list.size(), kMaxListBytes);
  EXPECT_EQ(outcome(list), "ok 10000");
  // The extra byte is a blank line, which the reader would skip, so only the size check can refuse
  // the list.
  list += "\n";
  EXPECT_EQ(outcome(list), "lista demasiado grande");
  // Also for a list whose content would fail otherwise.
  EXPECT_EQ(outcome(std::string(kMaxListBytes + 1, '\0')), "lista demasiado grande");
}

TEST(ParseList, SortsByByteValueAndMergesRepeats) {
  std::string list = countLine(10003) + "0.0.0.0 aa.example.com\n0.0.0.0 a0.example.com\n" +
                     "0.0.0.0 AA.example.com\n0.0.0.0 a.example.com\n0.0.0.0 a-b.example.com\n" + entries(9999) +
                     "0.0.0.0 aa.example.com\n";
  Result<DomainList> r = parseList(list);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(r->size(), 10003u);
  // The second byte decides the order: "-" (0x2D), "." (0x2E), "0" (0x30), "a" (0x61). Fillers
  // begin with "d", so these four names come first.
  EXPECT_EQ((std::vector<std::string_view>(r->begin(), r->begin() + 4)),
            (std::vector<std::string_view>{"a-b.example.com", "a.example.com", "a0.example.com", "aa.example.com"}));
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
  // In a sorted list equal names are neighbours, so finding no equal pair proves that none is
  // repeated.
  EXPECT_EQ(std::adjacent_find(r->begin(), r->end()), r->end());
}

TEST(ParseList, LargeListOfManyDomains) {
  // Close to the size cap, with many distinct names out of order: the sort
  // and the merge of repeats on the sizes the reader must take.
  std::string list;
  int n = 0;
  while (list.size() < kMaxListBytes - 64) {
    char line[48];
    // The product wraps as unsigned, and an odd multiplier modulo a power of two gives different
    // values for different n below 2^28, so no name repeats and n is the exact count. The order is
    // scattered: h0000000, he3779b1, hc6ef362. Each line takes 29 bytes, and the 64 bytes kept
    // free in the loop condition leave room for the last one and the count line.
    int len = std::snprintf(line, sizeof line, "0.0.0.0 h%07x.example.org\n", n * 2654435761u % 0x10000000u);
    list.append(line, len);
    ++n;
  }
  list += countLine(n);
  ASSERT_LE(list.size(), kMaxListBytes);
  Result<DomainList> r = parseList(list);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->size(), static_cast<std::size_t>(n));
  EXPECT_TRUE(std::is_sorted(r->begin(), r->end()));
}

// The same names in byte order (repeats side by side) and scrambled (the
// repeats apart) give the same list: the one in order without a sort.
TEST(ParseList, InOrderAndScrambledListsGiveTheSameDomains) {
  std::vector<std::string> lines;
  for (int i = 0; i < 10000; ++i) lines.push_back("0.0.0.0 " + filler(i));
  lines.insert(lines.begin() + 5000, lines[5000]);
  std::string upper = filler(6999);
  upper[0] = 'D';
  lines.insert(lines.begin() + 7000, "0.0.0.0 " + upper);
  std::string inOrder = countLine(10000);
  for (const std::string& line : lines) inOrder += line + "\n";
  std::vector<std::string> shuffled = lines;
  for (std::size_t i = 0; i < shuffled.size(); ++i) std::swap(shuffled[i], shuffled[i * 7919 % shuffled.size()]);
  std::string scrambled = countLine(10000);
  for (const std::string& line : shuffled) scrambled += line + "\n";
  // In order but for the last line.
  const std::string lateStep = countLine(10001) + entries(10000) + "0.0.0.0 a.example.com\n";

  const Result<DomainList> a = parseList(inOrder), b = parseList(scrambled), c = parseList(lateStep);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->size(), 10000u);
  EXPECT_TRUE(std::is_sorted(c->begin(), c->end()));
  EXPECT_EQ((*c)[0], "a.example.com");
}

// Entry lines are judged sixteen bytes at a time where the list goes on for
// a while after them, and by the domain rule alone near its end: each name
// gets the domain rule's verdict either way, at every length and with its
// dots and hyphens at every offset. The names are drawn from labels of
// letters, digits and hyphens, and from bytes at random.
TEST(ParseList, EntryLinesGetTheDomainRulesVerdict) {
  const std::string head = countLine(10001) + entries(10000);
  const std::string after = "# " + std::string(120, '-') + "\n";
  unsigned state = 20261215;
  auto next = [&state](unsigned n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  std::vector<std::string> names = {"a.b", "1.2.3.4", "0.0.0.0", "1.2.3", "255.255.255.255", "a-.b", "-a.b",
                                    "a.-b", "a..b", ".a.b", "a.b.", "a.b-", std::string(60, 'a') + ".com",
                                    std::string(59, 'a') + ".com", std::string(15, 'a') + "-.b",
                                    std::string(15, 'a') + ".-b", std::string(16, 'a') + ".-b",
                                    std::string(63, 'a') + ".b", std::string(64, 'a') + ".b"};
  for (int i = 0; i < 1500; ++i) {
    std::string name;
    if (i % 2 == 0) {
      static constexpr std::string_view kLabel = "abz09-";
      do {
        if (!name.empty()) name += '.';
        for (unsigned k = next(20) + 1; k > 0; --k) name += kLabel[next(i % 4 == 0 ? 2 : 6) + (i % 8 == 0 ? 3 : 0)];
      } while (next(3) != 0);
    } else {
      static constexpr std::string_view kBytes = "aaz09.-.-A_:\xC4\x80\x7F";
      for (unsigned k = next(70) + 1; k > 0; --k) name += kBytes[next(kBytes.size())];
    }
    names.push_back(name);
  }
  for (const std::string& name : names) {
    const std::string line = "0.0.0.0 " + name + "\n";
    const bool valid = validDomain(lowerCase(name));
    for (const std::string& list : {head + line + after, head + line}) {
      const Result<DomainList> r = parseList(list);
      ASSERT_EQ(r.has_value(), valid) << testing::PrintToString(name) << (r ? "" : r.error().text);
      if (valid) {
        EXPECT_EQ(r->size(), 10001u);
        EXPECT_TRUE(std::binary_search(r->begin(), r->end(), lowerCase(name))) << name;
      } else {
        EXPECT_EQ(r.error().text, kDomain) << testing::PrintToString(name);
      }
    }
  }
}

// The update stores what validateList kept: the body byte for byte as
// received, with exactly the domains parseList gives for it. A body it
// refuses never reaches the update, with parseList's own error.
TEST(ValidateList, KeepsTheBodyWithItsDomainsOrRefusesIt) {
  // Mixes a CR LF ending, an upper-case name and a last line without a line feed, so any
  // normalising of the body would show in text().
  std::string body = "# Lista\r\n" + countLine(10001) + entries(10000) + "0.0.0.0 ADS.example.com\n# fin";
  // Taken before the move, which gives the body away; it also has to outlive the views of the
  // parseList call below.
  const std::string copy = body;
  Result<DomainList> valid = validateList(std::move(body));
  ASSERT_TRUE(valid) << valid.error().text;
  // The domains point into the body and into the store of lower-cased names,
  // which the list holds: they stay valid when the list moves.
  const DomainList moved = std::move(*valid);
  EXPECT_EQ(moved.text(), copy);
  EXPECT_EQ(moved, parseList(copy).value());
  // One name from each place: this one was lower-cased and lives in the separate store, while
  // d00000.example.net points into the body itself.
  EXPECT_TRUE(std::binary_search(moved.begin(), moved.end(), "ads.example.com"));
  EXPECT_TRUE(std::binary_search(moved.begin(), moved.end(), "d00000.example.net"));

  // The count is right for 9,999 names, so the minimum alone refuses this list.
  Result<DomainList> refused = validateList(countLine(9999) + entries(9999));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kIncomplete);
}

TEST(ValidDomain, Boundaries) {
  std::string l63(63, 'a'), l64(64, 'a');
  // Three labels of 63 bytes, three dots and 61 bytes more: 189 + 3 + 61 = 253, the longest name
  // allowed.
  std::string n253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"ads.example.com", true},
      {"a.b", true},
      {l63 + ".com", true},
      {l64 + ".com", false},
      {"com." + l63, true},
      {n253, true},
      {n253 + "b", false},
      {"x", false},
      {"localhost", false},
      {"", false},
      {".", false},
      {".example.com", false},
      {"example.com.", false},
      {"example..com", false},
      {"-a.example.com", false},
      {"a-.example.com", false},
      {"a.-example.com", false},
      {"a.example-.com", false},
      {"a--b.example.com", true},
      {"xn--bcher-kva.example", true},
      {"123.example.456", true},
      {"1.2.3.4", false},
      {"0.0.0.0", false},
      {"255.255.255.255", false},
      {"1.2.3", true},
      {"1.2.3.04", true},
      {"01.2.3.4", true},
      {"256.1.1.1", true},
      {"1.2.3.4.5", true},
      {"1.2.3.4a", true},
      {"1.2.3.-4", false},
      {"::1", false},
      {"::ffff:1.2.3.4", false},
      {"Ads.example.com", false},
      {"ads_1.example.com", false},
      {"ads example.com", false},
      {"caf\xC3\xA9.com", false},
      {std::string("a\0.com", 6), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validDomain(c.name), c.valid) << testing::PrintToString(c.name);
}

// entryNames reads a list's entry lines without a check, which is sound only
// for a list in canonical form; canonicalList tells which lists those are.
TEST(EntryNames, ReadAsParseListOnlyForCanonicalLists) {
  const std::string head = "# Tarvo Velmar DNS\n" + countLine(10002);
  // "a" sorts before the "d" of the fillers and "z" after it, so the list is in byte order, and
  // its 10,002 names match the head.
  const std::string canonical = head + "0.0.0.0 a.example.com\n" + entries(10000) + "0.0.0.0 z.example.com\n";
  EXPECT_TRUE(canonicalList(canonical));
  EXPECT_EQ(entryNames(canonical), parseList(canonical).value());
  EXPECT_TRUE(canonicalList(canonical.substr(0, canonical.size() - 1)));  // without the final line feed

  // parseList refuses only the first list. It accepts the others, so the comparison with
  // entryNames must reject them: that reader keeps the capital, the CR or the trailing space,
  // keeps order and repeats as written (10,002 names against 10,001), and skips the tabbed and
  // indented lines.
  struct Case {
    std::string name;
    std::string list;
  } refused[] = {
      {"refused by the reader", head + entries(10000)},
      {"upper-case name", head + "0.0.0.0 A.example.com\n" + entries(10000) + "0.0.0.0 z.example.com\n"},
      {"out of order", head + "0.0.0.0 z.example.com\n" + entries(10000) + "0.0.0.0 a.example.com\n"},
      {"a repeat", countLine(10001) + "0.0.0.0 a.example.com\n0.0.0.0 a.example.com\n" + entries(10000)},
      {"carriage return", head + "0.0.0.0 a.example.com\r\n" + entries(10000) + "0.0.0.0 z.example.com\n"},
      {"tab", head + "0.0.0.0\ta.example.com\n" + entries(10000) + "0.0.0.0 z.example.com\n"},
      {"indented", head + " 0.0.0.0 a.example.com\n" + entries(10000) + "0.0.0.0 z.example.com\n"},
      {"trailing space", head + "0.0.0.0 a.example.com \n" + entries(10000) + "0.0.0.0 z.example.com\n"},
  };
  for (const Case& c : refused) EXPECT_FALSE(canonicalList(c.list)) << c.name;
}

}  // namespace
}  // namespace tarvo
