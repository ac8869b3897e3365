// Time instants and their RFC 3339 text: the UTC form the update record
// stores, its reader, and the local form of the output lines' timestamps.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z, the zero instant.
inline constexpr std::int64_t kZeroInstantSeconds = -62135596800;

// A time instant in UTC with nanoseconds, by default the zero instant.
struct Instant {
  std::int64_t unixSeconds = kZeroInstantSeconds;
  // 0 to 999,999,999; 64 bits wide so that the type ends in no padding
  // (see Result).
  std::int64_t nanos = 0;

  bool isZero() const { return unixSeconds == kZeroInstantSeconds && nanos == 0; }
  friend bool operator==(const Instant&, const Instant&) = default;

  static Instant now();  // the system clock
};

// The RFC 3339 date and time in UTC: YYYY-MM-DDThh:mm:ss, then "." and the
// nanoseconds without trailing zeros only when they are not zero, then "Z".
// Fails for an instant outside the years 0 to 9999.
Result<std::string> formatRfc3339Utc(Instant t);

// An RFC 3339 date and time: "T" between date and time, an optional fraction
// of one or more digits (nanoseconds kept, further digits dropped), and "Z"
// or an offset of ±hh:mm.
Result<Instant> parseRfc3339(std::string_view text);

// RFC 3339 in the process's local time zone to whole seconds:
// YYYY-MM-DDThh:mm:ss, then "Z" at offset zero, else +hh:mm or -hh:mm.
std::string formatRfc3339Local(std::time_t when);

}  // namespace tarvo
