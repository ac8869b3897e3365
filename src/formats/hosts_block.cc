#include "formats/hosts_block.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "formats/text.h"

namespace tarvo {

namespace {

// The IPv6 half of an entry pair; the IPv4 half is kEntryPrefix.
constexpr std::string_view kIPv6Prefix = ":: ";

// Occurrences of `needle` in `hay`, counted without overlap, and the offset
// of the first one (npos when there is none).
struct Count {
  std::size_t n = 0;
  std::size_t first = std::string_view::npos;
};

// The position of each domain of a list, found by name: open addressing
// over indices into the list, at most two thirds full.
class DomainIndex {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  explicit DomainIndex(const DomainList& domains) : domains_(domains) {
    std::size_t size = 16;
    while (size < domains.size() + domains.size() / 2) size *= 2;
    slots_.assign(size, kEmpty);
    mask_ = size - 1;
    for (std::size_t i = 0; i < domains.size(); ++i) {
      std::size_t at = slotOf(domains[i]);
      while (slots_[at] != kEmpty) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(i);
    }
  }

  // The name's position in the list, or npos.
  std::size_t find(std::string_view name) const {
    for (std::size_t at = slotOf(name); slots_[at] != kEmpty; at = (at + 1) & mask_) {
      if (domains_[slots_[at]] == name) return slots_[at];
    }
    return npos;
  }

 private:
  // A list holds at most one name per 12 bytes of its 16 MiB.
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  std::size_t slotOf(std::string_view name) const { return std::hash<std::string_view>()(name) & mask_; }

  const DomainList& domains_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

Count countOf(std::string_view hay, std::string_view needle) {
  Count c;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
    if (c.n++ == 0) c.first = at;
  }
  return c;
}

}  // namespace

Result<BlockParts> findBlock(std::string_view content) {
  Count begin = countOf(content, kBeginMarker);
  Count end = countOf(content, kEndMarker);
  if (begin.n == 0 && end.n == 0) {
    if (content.find(kBeginStem) != std::string_view::npos || content.find(kEndStem) != std::string_view::npos)
      return fail("marcadores Tarvo modificados: no se sobrescribe hosts");
    return BlockParts{false, content, {}, {}};
  }
  if (begin.n != 1 || end.n != 1) return fail("bloque Tarvo incompleto o duplicado");
  if (end.first < begin.first + kBeginMarker.size()) return fail("marcadores Tarvo fuera de orden");

  const std::size_t entriesAt = begin.first + kBeginMarker.size();
  return BlockParts{true, content.substr(0, begin.first), content.substr(entriesAt, end.first - entriesAt),
                    content.substr(end.first + kEndMarker.size())};
}

Result<Stripped> stripBlock(std::string_view content) {
  Result<BlockParts> parts = findBlock(content);
  if (!parts) return fail(std::move(parts.error()));
  Stripped out;
  // The begin marker's line feed may have been the one that ended the
  // user's last line before the block: a line appended after the block by
  // another program would then be joined to it. Keep one line feed there.
  const bool seam = !parts->before.empty() && !parts->before.ends_with('\n') && !parts->after.empty();
  out.user.reserve(parts->before.size() + 1 + parts->after.size());
  out.user.append(parts->before);
  if (seam) out.user.push_back('\n');
  out.user.append(parts->after);
  out.found = parts->found;
  return out;
}

std::size_t activeEntries(const BlockParts& parts) {
  if (!parts.found) return 0;
  std::string_view block = parts.entries;
  std::size_t count = 0;
  while (true) {
    const std::size_t lf = block.find('\n');
    if (block.substr(0, lf).starts_with(kEntryPrefix)) ++count;
    if (lf == std::string_view::npos) break;
    block.remove_prefix(lf + 1);
  }
  return count;
}

Result<std::string> makeHosts(std::string_view user, const DomainList& domains) {
  // Domains the user's own lines already name: every field after the
  // address, in the part of a line before its first "#", looked up in the
  // list by its lower-case form. Nothing is kept per user name, so memory
  // follows the list however many names the hosts file holds. The list is
  // sorted, and a binary search serves the few names of a usual hosts file;
  // past that many, one index of the list is cheaper.
  constexpr std::size_t kSearchesBeforeIndex = 4096;
  std::size_t searches = 0;
  std::optional<DomainIndex> index;
  auto find = [&](std::string_view name) {
    if (!index && ++searches > kSearchesBeforeIndex) index.emplace(domains);
    if (index) return index->find(name);
    auto at = std::lower_bound(domains.begin(), domains.end(), name);
    return at != domains.end() && *at == name ? static_cast<std::size_t>(at - domains.begin()) : DomainIndex::npos;
  };
  std::vector<bool> named;
  std::string buffer;
  LineScanner lines(user, kMaxHostsBytes);
  std::string_view line;
  while (lines.next(line)) {
    std::string_view rest = line.substr(0, line.find('#'));
    if (nextField(rest).empty()) continue;
    for (std::string_view name = nextField(rest); !name.empty(); name = nextField(rest)) {
      if (std::size_t at = find(lowerCase(name, buffer)); at != DomainIndex::npos) {
        if (named.empty()) named.resize(domains.size());
        named[at] = true;
      }
    }
  }
  if (const Error* e = lines.error()) return fail(*e);

  // Size the result before building it, so an oversized one is refused
  // without being assembled and a fitting one is built in one allocation.
  auto suppressed = [&](std::size_t i) { return !named.empty() && named[i]; };
  std::size_t size = user.size() + kBeginMarker.size() + kEndMarker.size();
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (!suppressed(i)) size += kEntryPrefix.size() + kIPv6Prefix.size() + 2 * (domains[i].size() + 1);
  }
  if (size > kMaxHostsBytes) return fail("hosts demasiado grande");

  std::string out;
  out.reserve(size);
  out.append(user).append(kBeginMarker);
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (suppressed(i)) continue;
    out.append(kEntryPrefix).append(domains[i]).push_back('\n');
    out.append(kIPv6Prefix).append(domains[i]).push_back('\n');
  }
  out.append(kEndMarker);
  return out;
}

}  // namespace tarvo
