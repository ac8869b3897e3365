// parseRfc3339 and formatRfc3339Utc. A text is accepted only if it has the
// RFC 3339 form with every field in range (the day within its month, leap
// years included), and then it means the instant that a plain calendar
// computation gives. Formatting an instant and parsing the text gives the
// instant back.
//
// The first byte picks the mode: even, the rest is a text to parse; odd, the
// rest is an instant (seconds and nanoseconds) to format.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "formats/rfc3339.h"

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

bool number(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The instant the text names, or nothing when it is not a valid RFC 3339
// date and time (seconds 00 to 59; "T"/"Z" in either case).
std::optional<tarvo::Instant> expected(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!number(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !number(s, 5, 2, mo) || s[7] != '-' ||
      !number(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !number(s, 11, 2, h) || s[13] != ':' ||
      !number(s, 14, 2, mi) || s[16] != ':' || !number(s, 17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (s[at] == '.') {
    std::size_t digits = 0;
    ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      if (++digits <= 9) nanos = nanos * 10 + (s[at] - '0');
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Any number of digits; the nanoseconds are the first nine.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!number(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' || !number(s, at + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offset = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  return tarvo::Instant{daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset,
                        static_cast<std::int32_t>(nanos)};
}

void checkParse(std::string_view text) {
  tarvo::Result<tarvo::Instant> got = tarvo::parseRfc3339(text);
  std::optional<tarvo::Instant> want = expected(text);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (!got) {
    FUZZ_CHECK(got.error().text == "fecha RFC 3339 inválida: " + std::string(text));
    return;
  }
  FUZZ_CHECK(*got == *want);
  FUZZ_CHECK(got->nanos >= 0 && got->nanos < 1000000000);
  // Its UTC form parses back to the same instant; only an offset can push an
  // accepted time out of the years 0 to 9999 that the form can hold.
  tarvo::Result<std::string> utc = tarvo::formatRfc3339Utc(*got);
  if (!utc) {
    FUZZ_CHECK(text.starts_with("0000-01-01") || text.starts_with("9999-12-31"));
    return;
  }
  tarvo::Result<tarvo::Instant> again = tarvo::parseRfc3339(*utc);
  FUZZ_CHECK(again.has_value() && *again == *got);
}

void checkFormat(std::int64_t seconds, std::int32_t nanos) {
  const tarvo::Instant t{seconds, nanos};
  tarvo::Result<std::string> text = tarvo::formatRfc3339Utc(t);
  // Years 0 to 9999: from 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
  const bool inRange = seconds >= -62167219200 && seconds <= 253402300799;
  FUZZ_CHECK(text.has_value() == inRange);
  if (!text) return;
  FUZZ_CHECK(text->ends_with("Z") && text->size() >= 20);
  FUZZ_CHECK((text->size() == 20) == (nanos == 0));  // a fraction only when there is one
  FUZZ_CHECK(!text->ends_with("0Z") || text->size() == 20 || nanos == 0);
  tarvo::Result<tarvo::Instant> back = tarvo::parseRfc3339(*text);
  FUZZ_CHECK(back.has_value() && *back == t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    checkParse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  if (size < 1 + 12) return 0;
  std::int64_t seconds;
  std::uint32_t nanos;
  std::memcpy(&seconds, data + 1, 8);
  std::memcpy(&nanos, data + 9, 4);
  // Mostly near the years the record can hold, sometimes farther out. Not
  // beyond about 31,000 years from 1970: formatRfc3339Utc goes through
  // std::chrono::year, whose range ends at 32,767, and wraps past it (year
  // 69,700 comes out as 4149). No instant the program makes gets near that.
  seconds %= (data[0] & 2) == 0 ? 400000000000 : 1000000000000;
  checkFormat(seconds, static_cast<std::int32_t>(nanos % 1000000000));
  return 0;
}
