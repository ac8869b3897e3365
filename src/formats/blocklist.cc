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

// An optional "+" or "-", then one or more digits and nothing else; the value
// must fit a signed 64-bit integer.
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

// Sorting by byte value with the first eight bytes as one integer key: most
// comparisons end on the key, without touching the names scattered over the
// list. Names hold no NUL byte, so padding short names with zeros keeps a
// name before every longer name that begins with it.
struct SortEntry {
  std::uint64_t key;
  std::string_view name;
  bool operator<(const SortEntry& o) const {
    if (key != o.key) return key < o.key;
    // Equal keys: the first eight bytes are equal, or both names are the
    // same shorter name.
    std::size_t skip = std::min<std::size_t>(8, std::min(name.size(), o.name.size()));
    return name.substr(skip) < o.name.substr(skip);
  }
};

std::uint64_t prefixKey(std::string_view name) {
  if (name.size() >= 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data(), 8);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return word;
  }
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
  return key;
}

}  // namespace

bool validDomain(std::string_view name) {
  // One pass for the length, dot, label and character tests; the result is
  // the same as making them one after another.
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

namespace {

// Reserved for the most names a list could hold, which is megabytes for any
// real list: hence the allocator of large arrays.
using NameArray = std::vector<SortEntry, LargeArrayAllocator<SortEntry>>;

// The names that lower-casing changed, kept in one block. A valid lower-cased
// name is ASCII, and each of its bytes comes from at least one byte of the
// original name (A-Z, U+0130 or U+212A), so all of them together fit in the
// list's size: the block is allocated once, at that size, and the views into
// it stay valid.
class LoweredNames {
 public:
  explicit LoweredNames(std::size_t listSize) : capacity_(listSize) {}

  std::string_view add(std::string_view name) {
    if (!bytes_) bytes_ = std::make_shared_for_overwrite<char[]>(capacity_);
    char* at = bytes_.get() + used_;
    std::memcpy(at, name.data(), name.size());
    used_ += name.size();
    return {at, name.size()};
  }

  std::shared_ptr<const char[]> release() { return std::move(bytes_); }

 private:
  std::shared_ptr<char[]> bytes_;
  std::size_t used_ = 0;
  std::size_t capacity_;
};

// Every check of the list, and its distinct names as views, sorted. A view
// points into `list` or into `lowered`, which the caller keeps alive while it
// uses them.
Result<NameArray> acceptedNames(std::string_view list, LoweredNames& lowered) {
  if (list.size() > kMaxListBytes) return fail("lista demasiado grande");

  // Every entry line adds a view of its name: into the list itself when
  // lower-casing changes nothing (the normal case), else into `lowered`.
  // Repeats are merged after the one sort. Sorting views held in one array,
  // rather than probing a hash set per line, keeps the pass sequential in
  // memory, which is most of the time on lists of hundreds of thousands of
  // names.
  //
  // Reserving for the most names the list can hold means the array never
  // reallocates, which would copy it and touch twice its memory. An entry
  // line takes at least 12 bytes ("0.0.0.0 a.b" and its line feed, which
  // only the last line may lack); the reserve that no name reaches is never
  // touched, so it costs address space only.
  NameArray names;
  names.reserve((list.size() + 1) / 12 + 1);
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

    // The usual line, "0.0.0.0", one space and a valid lower-case name: a
    // valid name holds no white space and nothing to lower-case, so the
    // field split and the lower-casing below would give the same name.
    if (line.starts_with(kEntryPrefix) && validDomain(line.substr(kEntryPrefix.size()))) {
      std::string_view domain = line.substr(kEntryPrefix.size());
      names.push_back({prefixKey(domain), domain});
      continue;
    }

    std::string_view rest = line;
    std::string_view address = nextField(rest);
    std::string_view name = nextField(rest);
    if (address != "0.0.0.0" || name.empty() || !nextField(rest).empty())
      return fail("formato de lista inválido");
    std::string_view domain = lowerCase(name, buffer);
    if (!validDomain(domain)) return fail("dominio inválido");
    if (domain.data() == buffer.data()) domain = lowered.add(domain);
    names.push_back({prefixKey(domain), domain});
  }
  if (const Error* e = lines.error()) return fail(*e);

  // Lists are normally written in order already; checking costs one
  // comparison per name, sorting about twenty.
  if (!std::is_sorted(names.begin(), names.end())) std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end(),
                          [](const SortEntry& a, const SortEntry& b) { return a.key == b.key && a.name == b.name; }),
              names.end());

  std::size_t n = names.size();
  if (n < kMinListDomains || !declared || *declared < 0 || static_cast<std::uint64_t>(*declared) != n)
    return fail("lista incompleta o contador incorrecto");
  return names;
}

}  // namespace

Result<DomainList> parseList(std::string_view list, std::shared_ptr<const void> held) {
  LoweredNames lowered(list.size());
  Result<NameArray> names = acceptedNames(list, lowered);
  if (!names) return fail(std::move(names.error()));
  DomainList::Names out;
  out.reserve(names->size());
  for (const SortEntry& e : *names) out.push_back(e.name);
  return DomainList(std::move(out), list, std::move(held), lowered.release());
}

Result<DomainList> validateList(std::string body) {
  auto held = std::make_shared<const std::string>(std::move(body));
  return parseList(*held, held);
}

DomainList entryNames(std::string_view list) {
  DomainList::Names names;
  // An entry line takes at least 12 bytes, as above.
  names.reserve((list.size() + 1) / 12 + 1);
  const char* p = list.data();
  const char* const end = p + list.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* lineEnd = lf != nullptr ? lf : end;
    const std::string_view line(p, static_cast<std::size_t>(lineEnd - p));
    if (line.starts_with(kEntryPrefix)) names.push_back(line.substr(kEntryPrefix.size()));
    if (lf == nullptr) break;
    p = lf + 1;
  }
  return DomainList(std::move(names), list);
}

bool canonicalList(std::string_view list) {
  Result<DomainList> parsed = parseList(list);
  return parsed && *parsed == entryNames(list);
}

}  // namespace tarvo
