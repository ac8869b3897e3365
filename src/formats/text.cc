#include "formats/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

namespace tarvo {

namespace {

using Byte = unsigned char;

bool asciiSpace(Byte c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Per byte: 1 for ASCII white space, 2 for a lead byte of a multi-byte
// white-space character, else 0. One load decides the common case.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[c] = 1;
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[c] = 2;
  return t;
}();

bool continuation(Byte c) { return (c & 0xC0) == 0x80; }

// The multi-byte white-space characters, as their UTF-8 bytes:
// C2 85 (U+0085), C2 A0 (U+00A0), E1 9A 80 (U+1680), E2 80 80..8A
// (U+2000..U+200A), E2 80 A8/A9 (U+2028/9), E2 80 AF (U+202F), E2 81 9F
// (U+205F), E3 80 80 (U+3000).
//
// Matching these byte patterns at any offset is the same as decoding the
// text: every pattern starts with an ASCII or lead byte, which can never be
// the continuation byte of a character before it, and an invalid byte is
// decoded as one replacement character of width 1, so a pattern is never
// swallowed by what precedes it.
std::size_t wideSpaceAt(const Byte* p, std::size_t n) {
  if (n >= 2 && p[0] == 0xC2) return (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (n < 3) return 0;
  switch (p[0]) {
    case 0xE1:
      return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80)
        return (p[2] <= 0x8A && p[2] >= 0x80) || p[2] == 0xA8 || p[2] == 0xA9 || p[2] == 0xAF ? 3 : 0;
      return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;
    case 0xE3:
      return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

// Length of the valid UTF-8 sequence at the start of p[0..n), or 0.
std::size_t validSequence(const Byte* p, std::size_t n) {
  Byte c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  Byte lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < len; ++i)
    if (!continuation(p[i])) return 0;
  return len;
}

const Byte* bytes(std::string_view s) { return reinterpret_cast<const Byte*>(s.data()); }

}  // namespace

std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  const Byte* p = bytes(s);
  if (p[0] < 0x80) return asciiSpace(p[0]) ? 1 : 0;
  return wideSpaceAt(p, s.size());
}

std::size_t spaceBefore(std::string_view s) {
  if (s.empty()) return 0;
  const Byte* p = bytes(s);
  std::size_t n = s.size();
  if (p[n - 1] < 0x80) return asciiSpace(p[n - 1]) ? 1 : 0;
  // No 3-byte pattern ends with a 2-byte one, so at most one length matches.
  if (n >= 2 && wideSpaceAt(p + n - 2, 2) == 2) return 2;
  if (n >= 3 && wideSpaceAt(p + n - 3, 3) == 3) return 3;
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t k = spaceAt(s)) s.remove_prefix(k);
  while (std::size_t k = spaceBefore(s)) s.remove_suffix(k);
  return s;
}

std::string_view nextField(std::string_view& rest) {
  while (std::size_t k = spaceAt(rest)) rest.remove_prefix(k);
  // Stepping byte by byte is exact: a white-space pattern never starts on a
  // continuation byte (see wideSpaceAt).
  const Byte* p = bytes(rest);
  std::size_t i = 0;
  while (i < rest.size()) {
    unsigned char k = kByteClass[p[i]];
    if (k == 1 || (k == 2 && wideSpaceAt(p + i, rest.size() - i) != 0)) break;
    ++i;
  }
  std::string_view field = rest.substr(0, i);
  rest.remove_prefix(i);
  return field;
}

// Why three mappings are the whole story. In the Unicode simple lower-case
// mapping (UnicodeData.txt, field 13) the only code points whose lower case
// is ASCII are A-Z, U+0130 LATIN CAPITAL LETTER I WITH DOT ABOVE (-> i) and
// U+212A KELVIN SIGN (-> k). Every other non-ASCII character lower-cases to
// a non-ASCII character, if it changes at all. Each use of lowerCase in this
// program either feeds the result to validDomain, which refuses any name
// holding a non-ASCII byte, or compares it for equality with an ASCII text
// (the list's domains, the update record's key names). A text that keeps a
// non-ASCII character is thus refused, or equal to nothing it is compared
// with, whether or not that character is mapped: keeping such characters as
// they are gives the same outcome everywhere, without carrying a Unicode case
// table. A new use that needs non-ASCII results must revisit this.
std::string_view lowerCase(std::string_view s, std::string& buffer) {
  const Byte* p = bytes(s);
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && p[i] < 0x80 && !(p[i] >= 'A' && p[i] <= 'Z')) ++i;
  if (i == n) return s;

  buffer.assign(s.substr(0, i));
  while (i < n) {
    Byte c = p[i];
    if (c < 0x80) {
      buffer.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = validSequence(p + i, n - i);
    if (len == 0) {
      buffer.append("\xEF\xBF\xBD");  // U+FFFD for each invalid byte
      ++i;
    } else if (len == 2 && c == 0xC4 && p[i + 1] == 0xB0) {
      buffer.push_back('i');  // U+0130
      i += 2;
    } else if (len == 3 && c == 0xE2 && p[i + 1] == 0x84 && p[i + 2] == 0xAA) {
      buffer.push_back('k');  // U+212A
      i += 3;
    } else {
      buffer.append(s.substr(i, len));
      i += len;
    }
  }
  return buffer;
}

Utf8Char firstChar(std::string_view s) {
  if (s.empty()) return {};
  const Byte* p = bytes(s);
  const std::size_t size = validSequence(p, s.size());
  if (size == 0) return {};
  // The lead byte's payload bits, then six from each continuation byte.
  char32_t code = size == 1 ? p[0] : p[0] & (0x7F >> size);
  for (std::size_t i = 1; i < size; ++i) code = code << 6 | (p[i] & 0x3F);
  return {code, size};
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits, std::uint64_t max) {
  // from_chars reads no sign into an unsigned type, and reports overflow.
  std::uint64_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || stop != end || value > max) return std::nullopt;
  return value;
}

std::string lowerCase(std::string_view s) {
  std::string buffer;
  std::string_view out = lowerCase(s, buffer);
  if (out.data() != buffer.data()) return std::string(out);
  return buffer;
}

LineScanner::LineScanner(std::string_view text, std::size_t maxLine)
    : text_(text), maxLine_(maxLine) {}

bool LineScanner::next(std::string_view& line) {
  if (failed_ || pos_ >= text_.size()) return false;
  std::string_view rest = text_.substr(pos_);
  const void* lf = std::memchr(rest.data(), '\n', rest.size());
  bool hasFeed = lf != nullptr;
  std::size_t length = hasFeed ? static_cast<const char*>(lf) - rest.data() : rest.size();
  if (length + 1 > maxLine_) {
    failed_ = true;
    error_ = Error(std::string(kLineTooLong));
    return false;
  }
  line = rest.substr(0, length);
  pos_ += length + (hasFeed ? 1 : 0);
  if (hasFeed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

const Error* LineScanner::error() const { return failed_ ? &error_ : nullptr; }

namespace {

constexpr std::string_view kCut = "…";
constexpr char kHex[] = "0123456789abcdef";

// Beyond ASCII, what makes a line read other than it is or hides part of
// it: the C1 controls, every format character (Unicode 15.1's category Cf,
// the unassigned code points inside its runs included), the whole tag
// block, the grapheme joiner and the object replacement character, and the
// line and paragraph separators. Ascending, without overlaps.
constexpr char32_t kEscapedBeyondAscii[][2] = {
    {0x0080, 0x009f}, {0x00ad, 0x00ad}, {0x034f, 0x034f}, {0x0600, 0x0605}, {0x061c, 0x061c},
    {0x06dd, 0x06dd}, {0x070f, 0x070f}, {0x0890, 0x0891}, {0x08e2, 0x08e2}, {0x180e, 0x180e},
    {0x200b, 0x200f}, {0x2028, 0x202e}, {0x2060, 0x206f}, {0xfeff, 0xfeff}, {0xfff9, 0xfffc},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe007f},
};

bool escapedBeyondAscii(char32_t c) {
  for (const auto& range : kEscapedBeyondAscii) {
    if (c <= range[1]) return c >= range[0];
  }
  return false;
}

// What stands for the character `c` that starts `text` (size 0: a stray byte).
std::string pieceFor(std::string_view text, Utf8Char c, Escape what) {
  constexpr std::string_view kNamed = "\a\b\f\n\r\t\v", kLetters = "abfnrtv";
  const auto byte = static_cast<unsigned char>(text[0]);
  if (c.size == 0 || (c.size == 1 && (byte < 0x20 || byte == 0x7f))) {
    const std::size_t named = kNamed.find(static_cast<char>(byte));
    if (c.size == 1 && named != std::string_view::npos) return {'\\', kLetters[named]};
    return {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
  }
  if (escapedBeyondAscii(c.code)) {  // \uXXXX, or \UXXXXXXXX above the Basic Multilingual Plane
    std::string piece = c.code > 0xffff ? "\\U" : "\\u";
    for (int shift = c.code > 0xffff ? 28 : 12; shift >= 0; shift -= 4) piece += kHex[c.code >> shift & 15];
    return piece;
  }
  if ((byte == '"' || byte == '\\') && what == Escape::controlsAndQuotes) return {'\\', static_cast<char>(byte)};
  return std::string(text.substr(0, c.size));
}

}  // namespace

std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap) {
  std::string out;
  out.reserve(std::min(text.size(), cap));
  // The length of `out` at the last character boundary that leaves room for
  // the cut mark.
  std::size_t room = 0;
  while (!text.empty()) {
    const Utf8Char c = firstChar(text);
    const std::string piece = pieceFor(text, c, what);
    if (out.size() + piece.size() > cap) {
      out.resize(room);
      if (kCut.size() <= cap) out += kCut;
      return out;
    }
    out += piece;
    if (out.size() + kCut.size() <= cap) room = out.size();
    text.remove_prefix(std::max<std::size_t>(c.size, 1));
  }
  return out;
}

}  // namespace tarvo
