// The update record, status.json in the data directory: when the last update
// completed and how many domains its list held, and its JSON text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "formats/rfc3339.h"
#include "platform/error.h"

namespace tarvo {

struct Metadata {
  Instant checked;  // the zero instant until a time is decoded into it
  std::int64_t domains = 0;
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// {"checked":"<time>","domains":<n>} with no white space at all.
Result<std::string> encodeMetadata(const Metadata& record);

// Decodes a JSON object into a record that starts empty. Keys match
// "checked" and "domains" whatever their letter case, other keys are
// ignored, and a null leaves the field as it is. "checked" must hold an
// RFC 3339 time and "domains" an integer that fits 64 signed bits.
Result<Metadata> decodeMetadata(std::string_view json);

}  // namespace tarvo
