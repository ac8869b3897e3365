// Plain, slow restatements of the text rules, written from the rules rather
// than from the optimised code, for the fuzzers to compare against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzref {

struct Char {
  std::uint32_t cp;     // the code point, or 0xFFFD for an invalid byte
  std::size_t at, len;  // where it is in the text
  bool valid;
};

// Decodes strict UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF. An invalid byte is one character of its own.
inline std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned c = byte(i);
    std::size_t len = c < 0x80 ? 1 : c >= 0xC0 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF8 ? 4 : 0;
    std::uint32_t cp = 0;
    bool ok = len != 0 && i + len <= s.size();
    if (ok) {
      cp = len == 1 ? c : c & (0x7F >> len);
      for (std::size_t k = 1; k < len && ok; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
      }
      static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    }
    if (!ok) {
      out.push_back({0xFFFD, i, 1, false});
      ++i;
    } else {
      out.push_back({cp, i, len, true});
      i += len;
    }
  }
  return out;
}

// Unicode White_Space.
inline bool whiteSpace(const Char& c) {
  if (!c.valid) return false;
  std::uint32_t cp = c.cp;
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

inline std::string_view trim(std::string_view s) {
  std::vector<Char> cs = decode(s);
  std::size_t b = 0, e = cs.size();
  while (b < e && whiteSpace(cs[b])) ++b;
  while (e > b && whiteSpace(cs[e - 1])) --e;
  if (b == e) return s.substr(s.size(), 0);
  return s.substr(cs[b].at, cs[e - 1].at + cs[e - 1].len - cs[b].at);
}

inline std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (const Char& c : decode(s)) {
    if (whiteSpace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, c.at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = c.at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

inline void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The lower-casing the program needs: A-Z, U+0130 and U+212A map to ASCII;
// other characters stay; an invalid byte becomes U+FFFD.
inline std::string lowerCase(std::string_view s) {
  std::string out;
  for (const Char& c : decode(s)) {
    std::uint32_t cp = c.cp;
    if (cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    else if (cp == 0x130) cp = 'i';
    else if (cp == 0x212A) cp = 'k';
    appendUtf8(out, cp);
  }
  return out;
}

inline bool digitsOnly(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

inline bool dottedQuad(std::string_view name) {
  std::vector<std::string_view> parts = split(name, '.');
  if (parts.size() != 4) return false;
  for (std::string_view p : parts) {
    if (!digitsOnly(p) || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

inline bool validDomain(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos || dottedQuad(name)) return false;
  for (std::string_view label : split(name, '.')) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The line scanner's rule: lines at line feeds, one CR before a LF dropped,
// a line (with its LF, real or counted) longer than `maxLine` stops the scan.
struct Lines {
  std::vector<std::string_view> lines;
  bool tooLong = false;
};

inline Lines scan(std::string_view text, std::size_t maxLine) {
  Lines out;
  if (text.empty()) return out;
  std::vector<std::string_view> parts = split(text, '\n');
  if (text.back() == '\n') parts.pop_back();  // a final LF starts no line
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view line = parts[i];
    if (line.size() + 1 > maxLine) {
      out.tooLong = true;
      return out;
    }
    bool hadFeed = i + 1 < parts.size() || text.back() == '\n';
    if (hadFeed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.lines.push_back(line);
  }
  return out;
}

}  // namespace fuzzref
