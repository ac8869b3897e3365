#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "formats/blocklist.h"
#include "formats/text.h"

namespace tarvo {
namespace {

TEST(BuiltinList, PassesTheReaderAndDeclaresItsOwnSize) {
  std::string_view list = builtinList();
  Result<DomainList> r = parseList(list);
  ASSERT_TRUE(r) << r.error().text;

  // Layout of the shipped file: title, generation time, count, then one
  // "0.0.0.0 name" line per domain in the order of the result; LF only.
  LineScanner lines(list, kMaxListLine);
  std::string_view line;
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "# Tarvo Velmar DNS");
  ASSERT_TRUE(lines.next(line));
  EXPECT_TRUE(line.starts_with(kGeneratedPrefix) && line.ends_with("+00:00")) << line;
  ASSERT_TRUE(lines.next(line));
  EXPECT_EQ(line, "# Domains: " + std::to_string(r->size()));
  std::size_t i = 0;
  while (lines.next(line)) {
    ASSERT_LT(i, r->size());
    ASSERT_EQ(line, "0.0.0.0 " + std::string((*r)[i]));
    ++i;
  }
  EXPECT_EQ(i, r->size());
  EXPECT_EQ(builtinListSize(), r->size());
  EXPECT_EQ(builtinDomains(), *r);
  EXPECT_TRUE(list.ends_with("\n"));
  EXPECT_EQ(list.find('\r'), std::string_view::npos);
}

TEST(BuiltinList, IsTheRealAdvertisingAndTrackingList) {
  Result<DomainList> r = parseList(builtinList());
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_GE(r->size(), 80000u);
  for (const char* known : {"ad.doubleclick.net", "pagead2.googlesyndication.com", "amazon-adsystem.com"})
    EXPECT_TRUE(std::binary_search(r->begin(), r->end(), known)) << known;
}

}  // namespace
}  // namespace tarvo
