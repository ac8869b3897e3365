#include "formats/rfc3339.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "formats/text.h"

namespace tarvo {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil civilFrom(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds{unixSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const hh_mm_ss time{at - day};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(time.hours().count()),
          static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())};
}

// YYYY-MM-DDThh:mm:ss, the part every RFC 3339 text of the tool begins with.
std::string dateAndTime(const Civil& c) {
  char buf[40];
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                              c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  const std::optional<std::uint64_t> read =
      pos + count <= text.size() ? parseDecimal(text.substr(pos, count)) : std::nullopt;
  value = static_cast<int>(read.value_or(0));
  return read.has_value();
}

bool is(std::string_view text, std::size_t pos, char c) { return pos < text.size() && text[pos] == c; }

Error badTime(std::string_view text) {
  return Error("fecha RFC 3339 inválida: " + std::string(text));
}

}  // namespace

Instant Instant::now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<std::int64_t>(ts.tv_sec), static_cast<std::int64_t>(ts.tv_nsec)};
}

Result<std::string> formatRfc3339Utc(Instant t) {
  // Checked on the seconds, before any calendar arithmetic: the calendar
  // types wrap beyond year 32767.
  constexpr std::int64_t kYear0 = -62167219200;      // 0000-01-01T00:00:00Z
  constexpr std::int64_t kYear9999End = 253402300799;  // 9999-12-31T23:59:59Z
  if (t.unixSeconds < kYear0 || t.unixSeconds > kYear9999End)
    return fail("fecha fuera del intervalo de años 0 a 9999");
  std::string text = dateAndTime(civilFrom(t.unixSeconds));
  if (t.nanos != 0) {
    char buf[16];
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string fraction = buf;
    while (fraction.back() == '0') fraction.pop_back();
    text += fraction;
  }
  text += 'Z';
  return text;
}

Result<Instant> parseRfc3339(std::string_view text) {
  Civil c{};
  if (!digits(text, 0, 4, c.year) || !is(text, 4, '-') || !digits(text, 5, 2, c.month) ||
      !is(text, 7, '-') || !digits(text, 8, 2, c.day) || !(is(text, 10, 'T') || is(text, 10, 't')) ||
      !digits(text, 11, 2, c.hour) || !is(text, 13, ':') || !digits(text, 14, 2, c.minute) ||
      !is(text, 16, ':') || !digits(text, 17, 2, c.second))
    return fail(badTime(text));
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (is(text, pos, '.')) {
    ++pos;
    std::size_t count = 0;
    // RFC 3339 sets no limit on the digits; those past the nanoseconds are
    // dropped.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++count <= 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return fail(badTime(text));
    for (std::size_t i = count; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (is(text, pos, 'Z') || is(text, pos, 'z')) {
    ++pos;
  } else if (is(text, pos, '+') || is(text, pos, '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!digits(text, pos + 1, 2, hours) || !is(text, pos + 3, ':') ||
        !digits(text, pos + 4, 2, minutes) || hours > 23 || minutes > 59)
      return fail(badTime(text));
    offset = sign * (hours * 3600 + minutes * 60);
    pos += 6;
  } else {
    return fail(badTime(text));
  }
  if (pos != text.size()) return fail(badTime(text));

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{c.year}, std::chrono::month(static_cast<unsigned>(c.month)),
                           std::chrono::day(static_cast<unsigned>(c.day))};
  if (!ymd.ok() || c.hour > 23 || c.minute > 59 || c.second > 59) return fail(badTime(text));
  const std::int64_t seconds = sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay + c.hour * 3600 +
                               c.minute * 60 + c.second - offset;
  return Instant{seconds, nanos};
}

std::string formatRfc3339Local(std::time_t when) {
  struct tm local {};
  if (::localtime_r(&when, &local) == nullptr) ::gmtime_r(&when, &local);
  std::string text = dateAndTime({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                  local.tm_min, local.tm_sec});
  const long offset = local.tm_gmtoff;
  if (offset == 0) return text + "Z";
  const long minutes = std::labs(offset) / 60;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text + buf;
}

}  // namespace tarvo
