#include "formats/blocklist.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "formats/text.h"
#include "platform/large_array.h"

namespace tarvo {

namespace {

constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-", then digits alone, within a signed 64-bit integer.
std::optional<std::int64_t> parseCount(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::optional<std::uint64_t> value = parseDecimal(s, negative ? kLargest + 1 : kLargest);
  if (!value) return std::nullopt;
  // Modulo 2^64, so that the most negative count needs no special case.
  return static_cast<std::int64_t>(negative ? 0 - *value : *value);
}

// Dotted-decimal IPv4 only: four parts, each 0..255 without leading zeros.
bool ipv4(std::string_view name) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), digit)) return false;
    if (part.size() > 1 && part.front() == '0') return false;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    if (++parts > 4) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// Bytes allowed in a label: a-z, 0-9 and "-".
constexpr auto kLabelChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['-'] = true;
  return t;
}();

bool labelChar(char c) { return kLabelChars[static_cast<unsigned char>(c)]; }

// Sixteen bytes in one vector register (SSE2 on x86-64, NEON on ARM), and
// what comparing them gives: all ones in each lane where it holds, else zero.
using Bytes = unsigned char __attribute__((vector_size(16)));
using Lanes = decltype(Bytes{} == 0);
bool anyLane(Lanes lanes) { return std::bit_cast<unsigned __int128>(lanes) != 0; }

// The name of a plain entry line, "0.0.0.0 " and a name of up to 63 bytes
// that the domain rule accepts, or empty for the general path. The rule's tests
// run as masks on sixteen bytes a step (a byte at a time, their branches
// mispredict at every dot), reading within 96 bytes of the line's start.
std::string_view plainEntry(std::string_view line, const char* listEnd) {
  if (line.size() > kEntryPrefix.size() + kMaxLabelBytes || listEnd - line.data() < 96) return {};
  if (!line.starts_with(kEntryPrefix)) return {};
  const std::string_view name = line.substr(kEntryPrefix.size());
  const auto size = static_cast<unsigned char>(name.size());
  constexpr Bytes kOffsets = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  Lanes faults{}, dots{};
  for (int at = 0; at <= size; at += 16) {
    Bytes c, before;  // the bytes, and the byte before each: the prefix's space before the first
    std::memcpy(&c, name.data() + at, sizeof c);
    std::memcpy(&before, name.data() + at - 1, sizeof before);
    const Bytes offset = kOffsets + static_cast<unsigned char>(at);
    const Lanes inName = offset < size, dot = c == '.', hyphen = c == '-';
    // A label starts after the space or a dot, and ends at a dot or at the byte after the name.
    const Lanes labelStart = (before == ' ') | (before == '.'), labelEnd = (dot & inName) | (offset == size);
    faults |= ~((c - 'a' < 26) | (c - '0' < 10) | hyphen | dot) & inName;  // a byte no label holds
    faults |= labelStart & (labelEnd | (hyphen & inName));                   // a label empty or begun with "-"
    faults |= (before == '-') & labelEnd;                                    // a label ended with "-"
    dots |= dot & inName;
  }
  if (anyLane(faults) || !anyLane(dots) || (digit(name.back()) && ipv4(name))) return {};
  return name;
}

}  // namespace

bool validDomain(std::string_view name) {
  if (name.size() > kMaxDomainBytes) return false;
  bool dotted = false;
  bool numeric = true;  // only digits and dots: may be an IPv4 address
  std::size_t label = 0;
  char last = '.';
  for (char c : name) {
    if (c == '.') {
      if (label == 0 || last == '-') return false;
      dotted = true;
      label = 0;
    } else {
      if (!labelChar(c) || (label == 0 && c == '-') || ++label > kMaxLabelBytes) return false;
      numeric = numeric && digit(c);
    }
    last = c;
  }
  if (label == 0 || last == '-' || !dotted) return false;
  // An IPv6 address holds a colon and has failed above.
  return !(numeric && ipv4(name));
}

Result<DomainList> parseList(std::string_view list, std::shared_ptr<const void> held) {
  if (list.size() > kMaxListBytes) return fail("lista demasiado grande");

  // A view of each entry's name; repeats merge as they come, or after the
  // sort. Views in one array, rather than a hash set probed per line, keep
  // the pass sequential in memory. Reserved for the most names the list can
  // hold (an entry line takes at least 12 bytes, "0.0.0.0 a.b" and its line
  // feed), the array never reallocates; the reserve no name reaches is never touched.
  DomainList::Names names;
  names.reserve((list.size() + 1) / 12 + 1);
  // The names that lower-casing changed, in one block the size of the list:
  // a valid lower-cased name is ASCII and each of its bytes comes from at
  // least one byte of the original (A-Z, U+0130 or U+212A), so they all fit
  // and the views into the block stay valid.
  std::shared_ptr<std::string> lowered;
  std::string buffer;
  std::optional<std::int64_t> declared;

  bool ordered = true;
  LineScanner lines(list, kMaxListLine);
  std::string_view line;
  while (lines.next(line)) {
    // The usual line: trimmed, split and lower-cased, it would give the same name.
    std::string_view domain = plainEntry(line, list.data() + list.size());
    if (domain.empty()) {
      line = trim(line);
      if (line.empty()) continue;
      if (line.starts_with(kCountPrefix)) {
        std::optional<std::int64_t> count = parseCount(trim(line.substr(kCountPrefix.size())));
        if (!count || declared) return fail("contador inválido");
        declared = count;
        continue;
      }
      if (line.front() == '#') continue;

      std::string_view rest = line;
      std::string_view address = nextField(rest);
      std::string_view name = nextField(rest);
      if (address != "0.0.0.0" || name.empty() || !nextField(rest).empty())
        return fail("formato de lista inválido");
      domain = lowerCase(name, buffer);
      if (!validDomain(domain)) return fail("dominio inválido");
      if (domain.data() == buffer.data()) {
        if (!lowered) {
          lowered = std::make_shared<std::string>();
          lowered->reserve(list.size());
        }
        const std::size_t at = lowered->size();
        domain = std::string_view(lowered->append(domain)).substr(at);
      }
    }
    // Names in byte order, as published lists are, need no sort: each is
    // compared with the one before as it comes, and a repeat merges at once.
    const int order = names.empty() ? -1 : names.back().compare(domain);
    ordered = ordered && order <= 0;
    if (order != 0) names.push_back(domain);
  }
  if (const Error* e = lines.error()) return fail(*e);

  if (!ordered) std::sort(names.begin(), names.end());
  if (!ordered) names.erase(std::unique(names.begin(), names.end()), names.end());

  std::size_t n = names.size();
  if (n < kMinListDomains || !declared || *declared < 0 || static_cast<std::uint64_t>(*declared) != n)
    return fail("lista incompleta o contador incorrecto");
  return DomainList(std::move(names), list, std::move(held), std::move(lowered));
}

Result<DomainList> validateList(std::string body) {
  auto held = std::make_shared<const std::string>(std::move(body));
  return parseList(*held, held);
}

DomainList entryNames(std::string_view list) {
  DomainList::Names names;
  names.reserve((list.size() + 1) / 12 + 1);
  forEachEntry(list, [&names](std::string_view name) { names.push_back(name); });
  return DomainList(std::move(names), list);
}

bool canonicalList(std::string_view list) {
  Result<DomainList> parsed = parseList(list);
  return parsed && *parsed == entryNames(list);
}

}  // namespace tarvo
