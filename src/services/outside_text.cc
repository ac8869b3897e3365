#include "services/outside_text.h"

#include <algorithm>

namespace tarvo {

namespace {

constexpr std::string_view kCut = "…";
constexpr char kHex[] = "0123456789abcdef";

bool continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// The length of the valid UTF-8 sequence at text[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and code points past
// U+10FFFF included).
std::size_t sequenceAt(std::string_view text, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) low = 0xa0;
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (i + length > text.size() || at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!continuation(at(k))) return 0;
  }
  return length;
}

// What stands for the character of `length` bytes at text[i] (0: a stray byte).
std::string pieceAt(std::string_view text, std::size_t i, std::size_t length, Escape what) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (length == 0) return {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
  if (length == 2 && c == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return {'\\', 'u', '0', '0', kHex[next >> 4], kHex[next & 15]};
  }
  if (length > 1) return std::string(text.substr(i, length));
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    case '"': return what == Escape::controlsAndQuotes ? "\\\"" : "\"";
    case '\\': return what == Escape::controlsAndQuotes ? "\\\\" : "\\";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
  return std::string(1, static_cast<char>(c));
}

}  // namespace

std::string escapeOutsideText(std::string_view text, Escape what, std::size_t cap) {
  std::string out;
  out.reserve(std::min(text.size(), cap));
  // The length of `out` at the last character boundary that leaves room for
  // the cut mark.
  std::size_t room = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequenceAt(text, i);
    const std::string piece = pieceAt(text, i, length, what);
    if (out.size() + piece.size() > cap) {
      out.resize(room);
      if (kCut.size() <= cap) out += kCut;
      return out;
    }
    out += piece;
    if (out.size() + kCut.size() <= cap) room = out.size();
    i += length == 0 ? 1 : length;
  }
  return out;
}

}  // namespace tarvo
