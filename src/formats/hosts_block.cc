#include "formats/hosts_block.h"

#include <deque>
#include <unordered_set>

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
  // Names the user's own lines already give: every field after the address,
  // in the part of a line before its first "#". Views point into `user`, or
  // into `lowered` when lower-casing changed the name.
  std::unordered_set<std::string_view> named;
  std::deque<std::string> lowered;
  std::string buffer;
  LineScanner lines(user, kMaxHostsBytes);
  std::string_view line;
  while (lines.next(line)) {
    std::string_view rest = line.substr(0, line.find('#'));
    if (nextField(rest).empty()) continue;
    for (std::string_view name = nextField(rest); !name.empty(); name = nextField(rest)) {
      std::string_view lower = lowerCase(name, buffer);
      if (lower.data() == buffer.data()) {
        if (named.contains(lower)) continue;
        lower = lowered.emplace_back(lower);
      }
      named.insert(lower);
    }
  }
  if (const Error* e = lines.error()) return fail(*e);

  // Size the result before building it, so an oversized one is refused
  // without being assembled and a fitting one is built in one allocation.
  auto suppressed = [&](const std::string& d) { return !named.empty() && named.contains(d); };
  std::size_t size = user.size() + kBeginMarker.size() + kEndMarker.size();
  for (const std::string& d : domains) {
    if (!suppressed(d)) size += kEntryPrefix.size() + kIPv6Prefix.size() + 2 * (d.size() + 1);
  }
  if (size > kMaxHostsBytes) return fail("hosts demasiado grande");

  std::string out;
  out.reserve(size);
  out.append(user).append(kBeginMarker);
  for (const std::string& d : domains) {
    if (suppressed(d)) continue;
    out.append(kEntryPrefix).append(d).push_back('\n');
    out.append(kIPv6Prefix).append(d).push_back('\n');
  }
  out.append(kEndMarker);
  return out;
}

}  // namespace tarvo
