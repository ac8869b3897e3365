// parseList never crashes, refuses only with its own texts, and whatever it
// accepts is exactly the distinct lower-cased names of the entry lines,
// sorted, valid, at least 10,000 of them and as many as the count line says.
//
// The first byte picks how the input becomes a list: 0 and 3 the bytes as
// they are; 1 and 2 the bytes after or before 10,000 generated entries, so
// that small inputs reach accepted lists (the fuzzer then only has to find a
// count line that matches, which the comparison tracing hands it).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>
#include <string>
#include <string_view>

#include "check.h"
#include "formats/blocklist.h"
#include "formats/text.h"
#include "reference.h"

namespace {

const std::string& filler() {
  static const std::string text = [] {
    // In byte order, as lists normally come.
    std::vector<std::string> names;
    for (int i = 0; i < 10000; ++i) names.push_back("f" + std::to_string(i) + ".e");  // short: no heap copies
    std::sort(names.begin(), names.end());
    std::string s;
    for (const std::string& name : names) s += "0.0.0.0 " + name + "\n";
    return s;
  }();
  return text;
}

// Parses a count the way the format states it: optional sign, digits only,
// fits 64 signed bits.
std::optional<std::int64_t> countValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!fuzzref::digitsOnly(text)) return std::nullopt;
  // Magnitude up to 2^63 for a negative value, 2^63 - 1 otherwise.
  unsigned __int128 v = 0;
  for (char c : text) {
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  }
  if (!negative && v == (static_cast<unsigned __int128>(1) << 63)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(-static_cast<__int128>(v)) : static_cast<std::int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string list;
  switch (data[0] & 3) {
    case 1: list = filler() + std::string(input); break;
    case 2: list = std::string(input) + filler(); break;
    default: list = std::string(input); break;
  }

  tarvo::Result<tarvo::DomainList> result = tarvo::parseList(list);
  if (!result) {
    static const std::set<std::string> kTexts = {
        "lista demasiado grande", std::string(tarvo::kLineTooLong), "contador inválido",
        "formato de lista inválido", "dominio inválido", "lista incompleta o contador incorrecto"};
    FUZZ_CHECK(kTexts.contains(result.error().text));
    return 0;
  }

  // What the list says, worked out line by line from the rules. Trimming,
  // fields and lower-casing are the program's own here, for speed: the text
  // fuzzer holds them to their restatements.
  const fuzzref::Lines lines = fuzzref::scan(list, tarvo::kMaxListLine);
  FUZZ_CHECK(!lines.tooLong);
  std::vector<std::string> names;
  std::optional<std::int64_t> declared;
  int countLines = 0;
  for (std::string_view raw : lines.lines) {
    std::string_view line = tarvo::trim(raw);
    if (line.empty()) continue;
    if (line.starts_with("# Domains: ")) {
      ++countLines;
      declared = countValue(tarvo::trim(line.substr(11)));
      FUZZ_CHECK(declared.has_value());
      continue;
    }
    if (line.front() == '#') continue;
    std::string_view rest = line;
    FUZZ_CHECK(tarvo::nextField(rest) == "0.0.0.0");
    std::string_view name = tarvo::nextField(rest);
    FUZZ_CHECK(!name.empty() && tarvo::nextField(rest).empty());
    names.push_back(tarvo::lowerCase(name));
  }
  FUZZ_CHECK(countLines == 1);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const tarvo::DomainList& domains = *result;
  FUZZ_CHECK(domains.size() >= tarvo::kMinListDomains);
  FUZZ_CHECK(static_cast<std::int64_t>(domains.size()) == *declared);
  FUZZ_CHECK(std::adjacent_find(domains.begin(), domains.end(),
                                [](std::string_view a, std::string_view b) { return !(a < b); }) == domains.end());
  for (std::string_view d : domains) FUZZ_CHECK(fuzzref::validDomain(d));
  FUZZ_CHECK(names.size() == domains.size() && std::equal(names.begin(), names.end(), domains.begin()));
  return 0;
}
