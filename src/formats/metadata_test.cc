#include "formats/metadata.h"

#include <string>

#include <gtest/gtest.h>

#include "testutil/time_zone.h"

namespace tarvo {
namespace {

using testutil::kMarch14;

std::string encoded(Instant t, std::int64_t domains = 80123) {
  Result<std::string> text = encodeMetadata({t, domains});
  return text ? *text : "error: " + text.error().text;
}

TEST(EncodeMetadata, WritesTheRecordWithoutWhiteSpaceInUtc) {
  EXPECT_EQ(encoded({kMarch14, 589700000}), R"({"checked":"2025-03-14T09:26:53.5897Z","domains":80123})");
  EXPECT_EQ(encoded({kMarch14, 0}), R"({"checked":"2025-03-14T09:26:53Z","domains":80123})");
  EXPECT_EQ(encoded({kMarch14, 500000000}, 0), R"({"checked":"2025-03-14T09:26:53.5Z","domains":0})");
  EXPECT_EQ(encoded({kMarch14, 1}, -1), R"({"checked":"2025-03-14T09:26:53.000000001Z","domains":-1})");
  EXPECT_EQ(encoded({}), R"({"checked":"0001-01-01T00:00:00Z","domains":80123})");
  EXPECT_EQ(encoded({-62167219200, 0}), R"({"checked":"0000-01-01T00:00:00Z","domains":80123})");
  EXPECT_EQ(encoded({253402300799, 999999999}),
            R"({"checked":"9999-12-31T23:59:59.999999999Z","domains":80123})");
  EXPECT_TRUE(encoded({253402300800, 0}).starts_with("error: "));
  EXPECT_TRUE(encoded({-62167219201, 0}).starts_with("error: "));
  // Far enough out for calendar arithmetic to wrap back into range.
  EXPECT_TRUE(encoded({2137390000000, 0}).starts_with("error: "));  // year 69,700
  EXPECT_TRUE(encoded({INT64_MAX, 0}).starts_with("error: "));
  EXPECT_TRUE(encoded({INT64_MIN, 0}).starts_with("error: "));
}

TEST(DecodeMetadata, ReadsTheRecordWhateverTheKeyCase) {
  EXPECT_EQ(decodeMetadata(R"({"checked":"2025-03-14T09:26:53.5897Z","domains":80123})").value(),
            (Metadata{{kMarch14, 589700000}, 80123}));
  EXPECT_EQ(decodeMetadata(R"( {"CHECKED" : "2025-03-14T09:26:53Z", "Domains": -3, "x": {}} )").value(),
            (Metadata{{kMarch14, 0}, -3}));
  EXPECT_EQ(decodeMetadata(R"({"checked":null,"domains":null})").value(), Metadata{});
  EXPECT_EQ(decodeMetadata(R"({})").value(), Metadata{});
  EXPECT_EQ(decodeMetadata(R"({"domains":9223372036854775807})").value().domains,
            9223372036854775807);
  EXPECT_EQ(decodeMetadata(R"({"domains":-9223372036854775808})").value().domains,
            -9223372036854775807 - 1);
  for (const char* bad : {R"({"domains":9223372036854775808})", R"({"domains":1e3})",
                          R"({"domains":"1"})", R"({"domains":true})", R"({"checked":5})",
                          R"({"checked":"ayer"})", R"([])", "{", "", "{\"checked\":\"\xff\"}"}) {
    EXPECT_FALSE(decodeMetadata(bad)) << bad;
  }
}

TEST(DecodeMetadata, RoundTripsTheEncoding) {
  for (Instant t : {Instant{kMarch14, 0}, Instant{kMarch14, 123456789}, Instant{}}) {
    const Metadata record{t, 77757};
    EXPECT_EQ(decodeMetadata(encodeMetadata(record).value()).value(), record);
  }
}

}  // namespace
}  // namespace tarvo
