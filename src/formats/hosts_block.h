// The managed block of the hosts file: its markers, cutting it out
// (stripBlock), writing it in (makeHosts), and counting its entries. Marker
// searches are exact byte comparisons; no character encoding is assumed.
#pragma once

#include <cstddef>
#include <string_view>

#include "formats/blocklist.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

// The leading line feed belongs to the begin marker: it ends the user
// content's last line, or stands as an empty line after a final line feed.
inline constexpr std::string_view kBeginMarker = "\n# BEGIN TARVO VELMAR DNS v1\n";
inline constexpr std::string_view kEndMarker = "# END TARVO VELMAR DNS v1\n";
// Looked for only when neither full marker is present, to catch markers that
// were edited by hand.
inline constexpr std::string_view kBeginStem = "# BEGIN TARVO VELMAR";
inline constexpr std::string_view kEndStem = "# END TARVO VELMAR";
constexpr std::size_t kMaxHostsBytes = 32 * 1024 * 1024;

// A hosts content cut at its managed block, as views into the content given
// to stripBlock. The user content, all that lies outside the block, is
// before, seam and after, in that order; each ends where a line ends, or is
// the last.
struct Stripped {
  // The flag first: its padding is then not at the end (see Result).
  bool found = false;          // whether a block was present
  std::string_view before{};   // the whole content when there is no block
  std::string_view seam{};     // a line feed that stripBlock keeps, or empty
  std::string_view after{};    // behind the end marker
  std::string_view entries{};  // between the begin and the end marker
};

// Finds the managed block and cuts it out, or refuses a content whose
// markers are damaged; nothing is copied. A line feed is kept between the
// text before and after the block when the text before does not end in one:
// the begin marker's line feed ended the user's last line there. With
// nothing after the block (as makeHosts leaves it) the cut gives back the
// user content byte for byte.
Result<Stripped> stripBlock(std::string_view content);

// The user content of `cut` in one piece.
LargeString userContent(const Stripped& cut);

// The user content of `cut`, then the begin marker, an entry pair ("0.0.0.0 d"
// and ":: d" lines) for each domain the user content does not already name,
// in list order, and the end marker. `reachable`, in any letter case, is left
// out too: the host the list is fetched from, which a list that names it
// would otherwise cut every later update off from. Its size is known, and
// over kMaxHostsBytes refused, before a byte of it is made.
Result<LargeString> makeHosts(const Stripped& cut, const DomainList& domains, std::string_view reachable = {});

// The block's lines that begin with kEntryPrefix: one per entry pair, so a
// block built from N domains counts N. 0 when there is no block.
std::size_t activeEntries(const Stripped& hosts);

}  // namespace tarvo
