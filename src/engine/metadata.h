// The update record status.json, and the RFC 3339 times it carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the zero instant.
inline constexpr std::int64_t kZeroInstantSeconds = -62135596800;

// A time instant in UTC with nanoseconds. The default value is the zero
// instant, which the record holds until a time is decoded into it.
struct Instant {
  std::int64_t unixSeconds = kZeroInstantSeconds;
  std::int32_t nanos = 0;  // 0 to 999,999,999

  bool isZero() const { return unixSeconds == kZeroInstantSeconds && nanos == 0; }
  friend bool operator==(const Instant&, const Instant&) = default;

  // The current time of the system clock.
  static Instant now();
};

struct Metadata {
  Instant checked;
  std::int64_t domains = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The RFC 3339 date and time in UTC: YYYY-MM-DDThh:mm:ss, then "." and the
// nanoseconds without trailing zeros only when they are not zero, then "Z".
// Fails for an instant outside the years 0 to 9999.
Result<std::string> formatRfc3339Utc(Instant t);

// An RFC 3339 date and time: "T" between date and time, one to nine fraction
// digits, and "Z" or an offset of ±hh:mm.
Result<Instant> parseRfc3339(std::string_view text);

// {"checked":"<time>","domains":<n>} with no white space at all.
Result<std::string> encodeMetadata(const Metadata& record);

// Decodes a JSON object into a record that starts empty. Keys match
// "checked" and "domains" whatever their letter case, other keys are
// ignored, and a null leaves the field as it is. "checked" must hold an
// RFC 3339 time and "domains" an integer that fits 64 signed bits.
Result<Metadata> decodeMetadata(std::string_view json);

// dd/mm/yyyy hh:mm in the machine's local time zone.
Result<std::string> localDayAndMinute(Instant t);

}  // namespace tarvo
