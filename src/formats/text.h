// Byte-text helpers shared by the blocklist reader and the hosts block:
// Unicode white space, trimming, fields, lower-casing and the line scanner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tarvo {

// Length in bytes of the white-space character that starts `s`, or 0 when `s`
// does not start with one (invalid UTF-8 is never white space).
std::size_t spaceAt(std::string_view s);

// `s` less the white space at both ends.
std::string_view trim(std::string_view s);

// The maximal runs of non-white-space characters of `s`.
std::vector<std::string_view> fields(std::string_view s);

// Unicode simple lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string lowerCase(std::string_view s);

// Cuts a text into lines at line feeds (see LineScanner::next).
class LineScanner {
 public:
  // `maxLine`: the most bytes a line may hold together with its line feed.
  LineScanner(std::string_view text, std::size_t maxLine);
  // Delivers the next line (without its line feed and one carriage return
  // before it). Returns false at the end of the text or on an over-long line;
  // error() then tells which.
  bool next(std::string_view& line);
  const Error* error() const;

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t maxLine_;
  bool failed_ = false;
  Error error_;
};

}  // namespace tarvo
