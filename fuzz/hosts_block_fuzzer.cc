// stripBlock, makeHosts and activeEntries. For user content without a marker
// stem, stripping what makeHosts made gives the user content back byte for
// byte with the found flag set; the block holds an entry pair for exactly
// the listed domains that the user's lines do not name, in list order, and
// counts one active entry for each; and making again from the protected
// content changes nothing. Any content at all: no crash, only the
// operations' own refusals, stripBlock finds what plain searches find, and
// the user content is cut out of the input, not copied.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "check.h"
#include "formats/hosts_block.h"
#include "formats/text.h"
#include "reference.h"

namespace {

bool hasStem(std::string_view content) {
  return content.find(tarvo::kBeginStem) != std::string_view::npos ||
         content.find(tarvo::kEndStem) != std::string_view::npos;
}

// The names the user's lines give: every field after the first, in the part
// of a line before its first "#", lower-cased.
std::set<std::string> namedByUser(std::string_view user) {
  std::set<std::string> named;
  for (std::string_view line : fuzzref::scan(user, tarvo::kMaxHostsBytes).lines) {
    std::vector<std::string_view> fs = fuzzref::fields(line.substr(0, line.find('#')));
    for (std::size_t i = 1; i < fs.size(); ++i) named.insert(fuzzref::lowerCase(fs[i]));
  }
  return named;
}

// stripBlock's outcome worked out with plain searches: the error text, or
// where the block's markers begin ("clean" without one).
std::string blockByReference(std::string_view content) {
  auto count = [&](std::string_view needle, std::size_t& first) {
    int n = 0;
    first = std::string_view::npos;
    for (std::size_t at = content.find(needle); at != std::string_view::npos;
         at = content.find(needle, at + needle.size())) {
      if (n++ == 0) first = at;
    }
    return n;
  };
  std::size_t b = 0, e = 0;
  const int begins = count(tarvo::kBeginMarker, b);
  const int ends = count(tarvo::kEndMarker, e);
  if (begins == 0 && ends == 0) return hasStem(content) ? "marcadores Tarvo modificados: no se sobrescribe hosts" : "clean";
  if (begins != 1 || ends != 1) return "bloque Tarvo incompleto o duplicado";
  if (e < b + tarvo::kBeginMarker.size()) return "marcadores Tarvo fuera de orden";
  return "block at " + std::to_string(b) + " to " + std::to_string(e);
}

std::string blockOutcome(const tarvo::Result<tarvo::Stripped>& cut) {
  if (!cut) return cut.error().text;
  if (!cut->found) return "clean";
  const std::size_t b = cut->before.size();
  const std::size_t e = b + tarvo::kBeginMarker.size() + cut->entries.size();
  return "block at " + std::to_string(b) + " to " + std::to_string(e);
}

void checkError(const tarvo::Error& e) {
  static const std::set<std::string> kTexts = {
      "marcadores Tarvo modificados: no se sobrescribe hosts", "bloque Tarvo incompleto o duplicado",
      "marcadores Tarvo fuera de orden", "hosts demasiado grande", std::string(tarvo::kLineTooLong)};
  FUZZ_CHECK(kTexts.contains(e.text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // A domain list as the callers pass one: valid, lower-case, sorted, unique.
  std::vector<std::string> names;
  const int wanted = in.ConsumeIntegralInRange(0, 16);
  for (int i = 0; i < wanted && in.remaining_bytes() > 0; ++i) {
    std::string name = tarvo::lowerCase(in.ConsumeRandomLengthString(64));
    if (tarvo::validDomain(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const tarvo::DomainList domains(tarvo::DomainList::Names(names.begin(), names.end()));
  const std::string content = in.ConsumeRemainingBytesAsString();

  tarvo::Result<tarvo::Stripped> stripped = tarvo::stripBlock(content);
  FUZZ_CHECK(blockOutcome(stripped) == blockByReference(content));
  if (!stripped) {
    checkError(stripped.error());
    return 0;
  }
  // The user content is the input's own bytes, cut, not copied: the text
  // before the block and the text behind it, with a line feed kept between
  // them when the text before has lost its own to the begin marker and text
  // follows the block.
  FUZZ_CHECK(stripped->before.data() == content.data());
  const std::string_view after = stripped->after;
  FUZZ_CHECK(after.empty() || after.data() + after.size() == content.data() + content.size());
  const bool seam = !stripped->before.empty() && !stripped->before.ends_with('\n') && !stripped->after.empty();
  const std::string user(tarvo::userContent(*stripped));
  FUZZ_CHECK(std::string(stripped->before) + (seam ? "\n" : "") + std::string(stripped->after) == user);
  // Made from the user content, as the engine does after its one strip. The
  // inputs are far below the size limits, so nothing refuses it.
  tarvo::Result<tarvo::LargeString> built = tarvo::makeHosts(*stripped, domains);
  if (!built) checkError(built.error());
  FUZZ_CHECK(built.has_value());
  const std::string made(*built);

  if (!stripped->found) FUZZ_CHECK(user == content);
  // A found block is cut out whole: what is left is shorter by at least the
  // two markers, less a line feed kept at the seam.
  if (stripped->found)
    FUZZ_CHECK(user.size() + tarvo::kBeginMarker.size() + tarvo::kEndMarker.size() <= content.size() + (seam ? 1 : 0));
  // The reversibility below holds for user content without a stem. A block cut
  // out of hand-edited content can leave text on either side that joins into
  // a marker; such content is refused again on the next read.
  if (hasStem(user)) return 0;

  const std::string& out = made;
  FUZZ_CHECK(out.starts_with(user));
  FUZZ_CHECK(out.substr(user.size()).starts_with(tarvo::kBeginMarker));
  FUZZ_CHECK(out.ends_with(tarvo::kEndMarker));

  tarvo::Result<tarvo::Stripped> back = tarvo::stripBlock(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->found);
  FUZZ_CHECK(std::string_view(tarvo::userContent(*back)) == user);

  tarvo::Result<tarvo::LargeString> again = tarvo::makeHosts(*back, domains);
  FUZZ_CHECK(again.has_value() && std::string_view(*again) == out);

  // The block itself: one pair per listed domain the user does not name.
  const std::set<std::string> named = namedByUser(user);
  std::string expected;
  for (const std::string& d : names) {
    if (named.contains(d)) continue;
    expected += "0.0.0.0 " + d + "\n:: " + d + "\n";
  }
  const std::size_t blockStart = user.size() + tarvo::kBeginMarker.size();
  FUZZ_CHECK(out.size() == blockStart + expected.size() + tarvo::kEndMarker.size());
  FUZZ_CHECK(out.compare(blockStart, expected.size(), expected) == 0);
  FUZZ_CHECK(back->entries == expected);
  FUZZ_CHECK(tarvo::activeEntries(*back) == names.size() - static_cast<std::size_t>(std::count_if(
                                                names.begin(), names.end(),
                                                [&](const std::string& d) { return named.contains(d); })));
  return 0;
}
