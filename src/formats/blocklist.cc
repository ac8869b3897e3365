#include "formats/blocklist.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include "formats/text.h"

namespace tarvo {

namespace {

constexpr std::string_view kCountPrefix = "# Domains: ";
constexpr std::size_t kMaxDomainBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool digit(char c) { return c >= '0' && c <= '9'; }

// An optional "+" or "-", then one or more digits and nothing else; the value
// must fit a signed 64-bit integer.
std::optional<std::int64_t> parseCount(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), digit)) return std::nullopt;
  // from_chars takes a "-" but not a "+"; it also reports overflow.
  std::string_view number = s.front() == '-' ? s : digits;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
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

bool labelChar(char c) { return (c >= 'a' && c <= 'z') || digit(c) || c == '-'; }

}  // namespace

bool validDomain(std::string_view name) {
  if (name.size() > kMaxDomainBytes) return false;
  if (name.find('.') == std::string_view::npos) return false;
  // An IPv6 address holds a colon and fails the label test below.
  if (ipv4(name)) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = name.find('.', start);
    std::size_t end = dot == std::string_view::npos ? name.size() : dot;
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > kMaxLabelBytes) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(), labelChar)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Result<DomainList> parseList(std::string_view list) {
  if (list.size() > kMaxListBytes) return fail("lista demasiado grande");

  // The set holds views: into the list itself when lower-casing changes
  // nothing (the normal case), else into `lowered`, whose elements never move.
  std::unordered_set<std::string_view> domains;
  domains.reserve(list.size() / 24 + 16);
  std::deque<std::string> lowered;
  std::string buffer;
  std::optional<std::int64_t> declared;

  LineScanner lines(list, kMaxListLine);
  std::string_view line;
  while (lines.next(line)) {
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
    std::string_view domain = lowerCase(name, buffer);
    if (!validDomain(domain)) return fail("dominio inválido");
    if (domain.data() == buffer.data()) {
      if (domains.contains(domain)) continue;
      domain = lowered.emplace_back(domain);
    }
    domains.insert(domain);
  }
  if (const Error* e = lines.error()) return fail(*e);

  std::size_t n = domains.size();
  if (n < kMinListDomains || !declared || *declared < 0 || static_cast<std::uint64_t>(*declared) != n)
    return fail("lista incompleta o contador incorrecto");

  std::vector<std::string_view> sorted(domains.begin(), domains.end());
  std::sort(sorted.begin(), sorted.end());
  return DomainList(sorted.begin(), sorted.end());
}

}  // namespace tarvo
