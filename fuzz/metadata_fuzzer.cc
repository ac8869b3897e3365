// decodeMetadata, the reader of status.json: any bytes give a record or one
// of its two refusals, never a crash. A record it returns holds a proper
// instant, and whatever is written back from it reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "formats/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  tarvo::Result<tarvo::Metadata> record = tarvo::decodeMetadata(json);
  if (!record) {
    const std::string& text = record.error().text;
    FUZZ_CHECK(text == "registro de actualización inválido" || text.starts_with("fecha RFC 3339 inválida: "));
    return 0;
  }
  FUZZ_CHECK(record->checked.nanos >= 0 && record->checked.nanos < 1000000000);
  tarvo::Result<std::string> written = tarvo::encodeMetadata(*record);
  if (!written) return 0;  // a time whose offset took it past year 9999 or before year 0
  FUZZ_CHECK(written->find_first_of(" \t\r\n") == std::string::npos);
  tarvo::Result<tarvo::Metadata> back = tarvo::decodeMetadata(*written);
  FUZZ_CHECK(back.has_value() && *back == *record);
  return 0;
}
