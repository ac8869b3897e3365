// The text helpers against their plain restatements in reference.h: white
// space at either end, trimming, fields (nextField), lower-casing, the line
// scanner and the domain rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "formats/blocklist.h"
#include "formats/text.h"
#include "reference.h"

namespace {

std::size_t referenceSpaceAt(std::string_view s) {
  std::vector<fuzzref::Char> cs = fuzzref::decode(s);
  return !cs.empty() && fuzzref::whiteSpace(cs.front()) ? cs.front().len : 0;
}

std::size_t referenceSpaceBefore(std::string_view s) {
  std::vector<fuzzref::Char> cs = fuzzref::decode(s);
  return !cs.empty() && fuzzref::whiteSpace(cs.back()) ? cs.back().len : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte sets the scanner's line maximum (1 to 256).
  const std::size_t maxLine = std::size_t{data[0]} + 1;
  const std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);

  // White space at every offset and before every end; each is O(n), so only
  // shorter inputs take the quadratic walk.
  if (s.size() <= 512) {
    for (std::size_t i = 0; i <= s.size(); ++i) {
      FUZZ_CHECK(tarvo::spaceAt(s.substr(i)) == referenceSpaceAt(s.substr(i)));
      FUZZ_CHECK(tarvo::spaceBefore(s.substr(0, i)) == referenceSpaceBefore(s.substr(0, i)));
    }
  }

  const std::string_view trimmed = tarvo::trim(s);
  const std::string_view expectedTrim = fuzzref::trim(s);
  FUZZ_CHECK(trimmed == expectedTrim);
  FUZZ_CHECK(trimmed.empty() || trimmed.data() == expectedTrim.data());

  std::vector<std::string_view> got;
  std::string_view rest = s;
  for (std::string_view f = tarvo::nextField(rest); !f.empty(); f = tarvo::nextField(rest)) got.push_back(f);
  FUZZ_CHECK(got == fuzzref::fields(s));
  FUZZ_CHECK(rest.empty());
  for (std::string_view f : got) FUZZ_CHECK(f.data() >= s.data() && f.data() + f.size() <= s.data() + s.size());

  std::string buffer = "stale";
  const std::string_view lowered = tarvo::lowerCase(s, buffer);
  const std::string expectedLower = fuzzref::lowerCase(s);
  FUZZ_CHECK(lowered == expectedLower);
  FUZZ_CHECK(tarvo::lowerCase(s) == expectedLower);
  // ASCII text without capitals comes back as itself, without a copy.
  if (std::all_of(s.begin(), s.end(), [](char c) { return c >= 0 && !(c >= 'A' && c <= 'Z'); }))
    FUZZ_CHECK(lowered.data() == s.data());

  tarvo::LineScanner scanner(s, maxLine);
  const fuzzref::Lines expected = fuzzref::scan(s, maxLine);
  std::string_view line;
  std::size_t n = 0;
  while (scanner.next(line)) {
    FUZZ_CHECK(n < expected.lines.size());
    FUZZ_CHECK(line == expected.lines[n]);
    ++n;
  }
  FUZZ_CHECK(n == expected.lines.size());
  FUZZ_CHECK((scanner.error() != nullptr) == expected.tooLong);
  if (scanner.error()) FUZZ_CHECK(scanner.error()->text == tarvo::kLineTooLong);
  FUZZ_CHECK(!scanner.next(line));  // once over, stays over

  // The domain rule, on the text as it is and on every field lower-cased, as
  // the list reader applies it.
  FUZZ_CHECK(tarvo::validDomain(s) == fuzzref::validDomain(s));
  for (std::string_view f : got) {
    const std::string lower = tarvo::lowerCase(f);
    FUZZ_CHECK(tarvo::validDomain(lower) == fuzzref::validDomain(lower));
  }
  return 0;
}
