#include "formats/hosts_block.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "formats/entry_line.h"
#include "formats/text.h"
#include "platform/large_array.h"

namespace tarvo {

namespace {

// The bytes of an entry pair besides its domain, written twice.
constexpr std::size_t kPairBytes = kEntryPrefix.size() + kIPv6Prefix.size() + 2;

constexpr std::string_view kSeam = "\n";

// Both markers end with this, which cannot overlap itself: one search finds both.
constexpr std::string_view kMarkerTail = " TARVO VELMAR DNS v1\n";

// A marker's occurrences, counted without overlap, and the offset of the first.
struct Count {
  std::size_t n = 0;
  std::size_t first = std::string_view::npos;
  std::size_t next = 0;  // where the next occurrence may start
  void add(std::size_t at, std::size_t size) {
    if (at < next) return;
    if (n++ == 0) first = at;
    next = at + size;
  }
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
  std::vector<std::uint32_t, LargeArrayAllocator<std::uint32_t>> slots_;
  std::size_t mask_ = 0;
};

// The offset of the first `needle` in `hay` at or after `from`, or npos, by glibc's memmem,
// which skips ahead on a mismatch; string_view::find stops at each space, the tail's first byte.
std::size_t findFrom(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  const void* at = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

}  // namespace

Result<Stripped> stripBlock(std::string_view content) {
  Count begin, end;
  for (std::size_t at = findFrom(content, kMarkerTail, 0); at != std::string_view::npos;
       at = findFrom(content, kMarkerTail, at + kMarkerTail.size())) {
    const std::string_view upTo = content.substr(0, at + kMarkerTail.size());
    if (upTo.ends_with(kBeginMarker)) begin.add(upTo.size() - kBeginMarker.size(), kBeginMarker.size());
    if (upTo.ends_with(kEndMarker)) end.add(upTo.size() - kEndMarker.size(), kEndMarker.size());
  }
  if (begin.n == 0 && end.n == 0) {
    if (findFrom(content, kBeginStem, 0) != std::string_view::npos ||
        findFrom(content, kEndStem, 0) != std::string_view::npos)
      return fail("marcadores Tarvo modificados: no se sobrescribe hosts");
    return Stripped{.before = content};
  }
  if (begin.n != 1 || end.n != 1) return fail("bloque Tarvo incompleto o duplicado");
  if (end.first < begin.first + kBeginMarker.size()) return fail("marcadores Tarvo fuera de orden");

  const std::size_t entriesAt = begin.first + kBeginMarker.size();
  const std::string_view before = content.substr(0, begin.first);
  const std::string_view after = content.substr(end.first + kEndMarker.size());
  // A line another program appended after the block would otherwise be
  // joined to the user's last line, which the begin marker's line feed ended.
  const bool seam = !before.empty() && !before.ends_with('\n') && !after.empty();
  return Stripped{true, before, seam ? kSeam : std::string_view(), after,
                  content.substr(entriesAt, end.first - entriesAt)};
}

LargeString userContent(const Stripped& cut) {
  LargeString user;
  user.reserve(cut.before.size() + cut.seam.size() + cut.after.size());
  return user.append(cut.before).append(cut.seam).append(cut.after);
}

std::size_t activeEntries(const Stripped& hosts) {
  std::size_t count = 0;
  forEachEntry(hosts.entries, [&count](std::string_view) { ++count; });
  return count;
}

Result<LargeString> makeHosts(const Stripped& cut, const DomainList& domains, std::string_view reachable) {
  // Domains the user's own lines already name: every field after the
  // address, before the line's first "#", looked up in the list by its
  // lower-case form. Nothing is kept per user name, so memory follows the
  // list however many names the hosts file holds. A binary search of the
  // sorted list serves the few names of a usual hosts file; past that many,
  // one index of the list is cheaper.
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
  auto leaveOut = [&](std::string_view name) {
    if (std::size_t at = find(lowerCase(name, buffer)); at != DomainIndex::npos) {
      if (named.empty()) named.resize(domains.size());
      named[at] = true;
    }
  };
  // The pieces are cut at line ends, so their lines are the whole's.
  for (std::string_view piece : {cut.before, cut.after}) {
    LineScanner lines(piece, kMaxHostsBytes);
    std::string_view line;
    while (lines.next(line)) {
      std::string_view rest = line.substr(0, line.find('#'));
      if (nextField(rest).empty()) continue;
      for (std::string_view name = nextField(rest); !name.empty(); name = nextField(rest)) leaveOut(name);
    }
    if (const Error* e = lines.error()) return fail(*e);
  }
  if (!reachable.empty()) leaveOut(reachable);

  std::size_t size = cut.before.size() + cut.seam.size() + cut.after.size() + kBeginMarker.size() + kEndMarker.size();
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (named.empty() || !named[i]) size += kPairBytes + 2 * domains[i].size();
  }
  if (size > kMaxHostsBytes) return fail("hosts demasiado grande");

  // Made in place at its final size: the block's hundreds of thousands of
  // short lines cost a copy each, and no more.
  LargeString hosts;
  hosts.resize_and_overwrite(size, [&](char* out, std::size_t) {
    auto put = [&out](std::string_view s) { out = std::copy(s.begin(), s.end(), out); };
    for (std::string_view piece : {cut.before, cut.seam, cut.after, kBeginMarker}) put(piece);
    for (std::size_t i = 0; i < domains.size(); ++i) {
      if (!named.empty() && named[i]) continue;
      put(kEntryPrefix);
      put(domains[i]);
      *out++ = '\n';
      put(kIPv6Prefix);
      put(domains[i]);
      *out++ = '\n';
    }
    put(kEndMarker);
    return size;
  });
  return hosts;
}

}  // namespace tarvo
