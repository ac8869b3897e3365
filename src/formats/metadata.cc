#include "formats/metadata.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "formats/text.h"

namespace tarvo {
namespace {

bool isLowerKey(const std::string& key, std::string_view wanted) { return lowerCase(key) == wanted; }

}  // namespace

Result<std::string> encodeMetadata(const Metadata& record) {
  Result<std::string> checked = formatRfc3339Utc(record.checked);
  if (!checked) return checked;
  nlohmann::ordered_json object;
  object["checked"] = *checked;
  object["domains"] = record.domains;
  return object.dump();
}

Result<Metadata> decodeMetadata(std::string_view json) {
  const Error invalid("registro de actualización inválido");
  try {
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json, nullptr, false);
    if (doc.is_discarded()) return fail(invalid);
    Metadata record;
    if (doc.is_null()) return record;
    if (!doc.is_object()) return fail(invalid);
    for (const auto& [key, value] : doc.items()) {
      if (value.is_null()) continue;
      if (isLowerKey(key, "checked")) {
        if (!value.is_string()) return fail(invalid);
        Result<Instant> t = parseRfc3339(value.get_ref<const std::string&>());
        if (!t) return fail(t.error());
        record.checked = *t;
      } else if (isLowerKey(key, "domains")) {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > kMax))
          return fail(invalid);
        record.domains = value.get<std::int64_t>();
      }
    }
    return record;
  } catch (const std::exception&) {
    return fail(invalid);
  }
}

}  // namespace tarvo
