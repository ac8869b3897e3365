#include "formats/list_stamp.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "formats/blocklist.h"
#include "testutil/lists.h"
#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::kMarch14;

TEST(ListStamp, ReadsTheFirstStampInEitherFormOrNone) {
  const std::string entries = testutil::makeList(3, "e.example");
  const struct {
    const char* what;
    std::string list;
    std::optional<Instant> want;
  } cases[] = {
      {"the published form", "# Tarvo Velmar DNS\n# Generated UTC: 2025-03-14T09:26:53+00:00\n" + entries,
       Instant{kMarch14, 0}},
      {"Z, a fraction, CR LF and spaces about it",
       entries + "  # Generated UTC: 2025-03-14T09:26:53.5Z \r\n", Instant{kMarch14, 500000000}},
      {"the first of two", "# Generated UTC: 2025-03-14T09:26:53Z\n# Generated UTC: 2026-01-01T00:00:00Z\n",
       Instant{kMarch14, 0}},
      {"none", entries, std::nullopt},
      {"a first stamp that does not parse", "# Generated UTC: ayer\n# Generated UTC: 2025-03-14T09:26:53Z\n",
       std::nullopt},
      {"no space after the colon", "# Generated UTC:2025-03-14T09:26:53Z\n", std::nullopt},
      {"behind an over-long line", std::string(kMaxListLine, '#') + "\n# Generated UTC: 2025-03-14T09:26:53Z\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(listStamp(c.list), c.want) << c.what;
}

}  // namespace
}  // namespace tarvo
