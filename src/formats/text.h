// Byte-text helpers shared by every reader of outside text: Unicode white
// space, trimming, fields, lower-casing, the UTF-8 decoder, decimal numbers
// and the line scanner, which decide which lists are accepted and which hosts
// lines name a host, so their behaviour is exact rather than "close enough";
// and the escaping of outside text before it is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tarvo {

// Length in bytes of the white-space character that starts `s`, or 0 when `s`
// does not start with one. White space is the Unicode White_Space set: tab,
// LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000, decoded from UTF-8. Invalid UTF-8 is
// never white space, and U+FEFF (the byte-order mark) is not white space.
std::size_t spaceAt(std::string_view s);

// Length in bytes of the white-space character that ends `s`, or 0.
std::size_t spaceBefore(std::string_view s);

// `s` less the white space at both ends.
std::string_view trim(std::string_view s);

// Cuts the next field (maximal run of non-white-space characters) off the
// front of `rest` and returns it; returns an empty view when none is left.
std::string_view nextField(std::string_view& rest);

// Lower-casing with the outcome of the Unicode simple lower-case mapping for
// every use in this program: A-Z, U+0130 (-> i) and U+212A KELVIN SIGN (-> k)
// are mapped, every other valid character is kept as it is (text.cc shows
// why that is exact here), and each invalid UTF-8 byte becomes U+FFFD. Not a
// general-purpose lower-casing for non-ASCII text.
std::string lowerCase(std::string_view s);

// lowerCase without allocating when `s` needs no change: `s` itself, else a
// view of the result built in `buffer` (valid until `buffer` changes).
std::string_view lowerCase(std::string_view s, std::string& buffer);

// The valid UTF-8 character that `s` starts with: its code point and its
// length in bytes; length 0 when the first byte starts no valid sequence (a
// stray byte, an overlong form, a surrogate, a code point past U+10FFFF, a
// sequence cut short, or an empty `s`).
struct Utf8Char {
  char32_t code = 0;
  std::size_t size = 0;
};
Utf8Char firstChar(std::string_view s);

// The number that `digits` writes in decimal: one or more ASCII digits and
// nothing else (no sign, no white space), at most `max`; nullopt otherwise.
std::optional<std::uint64_t> parseDecimal(std::string_view digits,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

inline constexpr std::string_view kLineTooLong = "línea demasiado larga";

// Cuts a text into lines at line feeds. The line feed is not part of a line
// and one carriage return right before it is dropped; a last line without a
// line feed is still a line; an empty text has no lines, and a final line
// feed does not start another one.
class LineScanner {
 public:
  // `maxLine`: the most bytes a line may hold together with its line feed (a
  // last line without one counts as if it had one).
  LineScanner(std::string_view text, std::size_t maxLine);

  // Delivers the next line. Returns false, and then always, at the end of
  // the text or on an over-long line (kLineTooLong), which error() gives.
  bool next(std::string_view& line);
  const Error* error() const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t maxLine_;
  bool failed_ = false;
  Error error_;
};

// Text from outside made fit to print: printed raw, a server's header value
// or libcurl's words about it could move a terminal's cursor, clear its
// screen or forge a line. The most bytes one outside text may fill in an
// error message once escaped: a Location URL, a content coding or libcurl's error buffer of 256
// bytes fits; a longer one is cut.
inline constexpr std::size_t kMaxOutsideText = 256;

enum class Escape {
  controls,          // for text that stands on its own in a message
  controlsAndQuotes  // also '"' and '\': for text put between double quotes
};

// `text` with every control character (C0, DEL, C1), every format character
// (Unicode's category Cf: the bidirectional controls, the zero-width ones,
// U+00AD, U+FEFF...), the other invisibles (U+034F, U+FFFC, the whole tag
// block U+E0000 to U+E007F), the line and paragraph separators and every
// byte that is not part of valid UTF-8 written as a backslash escape: \t \n
// \r and the like, \x1b, \u0085, \u202e, \U000e0041. A text whose escaped
// form exceeds `cap` bytes is cut at a character boundary and ends in "…",
// within `cap`.
std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap = kMaxOutsideText);

}  // namespace tarvo
