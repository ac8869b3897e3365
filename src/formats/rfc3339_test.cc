#include "formats/rfc3339.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::kMarch14;
using testutil::ZoneForTest;

TEST(ParseRfc3339, AcceptsOffsetsAndAnyNumberOfFractionDigits) {
  const struct {
    const char* text;
    Instant want;
  } good[] = {
      {"2025-03-14T09:26:53Z", {kMarch14, 0}},
      {"2025-03-14T09:26:53.5Z", {kMarch14, 500000000}},
      {"2025-03-14T09:26:53.000000001Z", {kMarch14, 1}},
      // Digits past the nanoseconds are dropped, not rounded.
      {"2025-03-14T09:26:53.1234567899Z", {kMarch14, 123456789}},
      {"2025-03-14T10:26:53.000000000999999999999+01:00", {kMarch14, 0}},
      {"2025-03-14T10:26:53+01:00", {kMarch14, 0}},
      {"2025-03-14T03:56:53.25-05:30", {kMarch14, 250000000}},
      {"2025-03-14t09:26:53z", {kMarch14, 0}},
      {"0001-01-01T00:00:00Z", {}},
      {"2024-02-29T00:00:00Z", {1709164800, 0}},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    Result<Instant> t = parseRfc3339(g.text);
    ASSERT_TRUE(t) << t.error().text;
    EXPECT_EQ(*t, g.want);
  }
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:26:53", "2025-03-14 09:26:53Z",
                          "2025-03-14T09:26:53.Z", "2025-03-14T09:26:53.1234567891",
                          "2025-02-29T00:00:00Z", "2025-13-01T00:00:00Z", "2025-03-14T24:00:00Z",
                          "2025-03-14T09:60:00Z", "2025-03-14T09:26:60Z", "2025-03-14T09:26:53+0100",
                          "2025-03-14T09:26:53+24:00", "2025-03-14T09:26:53Z ", "25-03-14T09:26:53Z",
                          "+2025-03-14T09:26:53Z"}) {
    EXPECT_FALSE(parseRfc3339(bad)) << bad;
  }
}

TEST(FormatRfc3339Local, EndsInZOrTheOffset) {
  {
    ZoneForTest zone("UTC0");
    EXPECT_EQ(formatRfc3339Local(kMarch14), "2025-03-14T09:26:53Z");
  }
  {
    ZoneForTest zone("CET-1");
    EXPECT_EQ(formatRfc3339Local(kMarch14), "2025-03-14T10:26:53+01:00");
    EXPECT_EQ(formatRfc3339Local(1767223800), "2026-01-01T00:30:00+01:00");
  }
  {
    ZoneForTest zone("<-0330>3:30");
    EXPECT_EQ(formatRfc3339Local(kMarch14), "2025-03-14T05:56:53-03:30");
  }
}

}  // namespace
}  // namespace tarvo
