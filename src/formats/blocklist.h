// The blocklist format: its limits, the domain rule, the reader every list
// passes through, and the built-in list.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/entry_line.h"
#include "platform/error.h"
#include "platform/large_array.h"

namespace tarvo {

// Distinct lower-case domains, sorted ascending by byte value, and the text
// they were read from. The names are views into that text, or into a store
// of the names that lower-casing changed: a list of hundreds of thousands of
// names is one array, not as many strings. Copies share the store, and the
// text too when parseList was given it to hold; otherwise the text must
// outlive them.
class DomainList {
 public:
  using Names = std::vector<std::string_view, LargeArrayAllocator<std::string_view>>;

  DomainList() = default;
  // `names` sorted, distinct, lower-case and valid; `held` keeps `text`
  // alive (null: the caller does), `lowered` the names not in the text.
  explicit DomainList(Names names, std::string_view text = {}, std::shared_ptr<const void> held = nullptr,
                      std::shared_ptr<const std::string> lowered = nullptr)
      : names_(std::move(names)), text_(text), held_(std::move(held)), lowered_(std::move(lowered)) {}

  std::size_t size() const { return names_.size(); }
  std::string_view operator[](std::size_t i) const { return names_[i]; }
  Names::const_iterator begin() const { return names_.begin(); }
  Names::const_iterator end() const { return names_.end(); }
  // The text the list was read from, byte for byte as it was given.
  std::string_view text() const { return text_; }

  friend bool operator==(const DomainList& a, const DomainList& b) { return a.names_ == b.names_; }

 private:
  Names names_;
  std::string_view text_;
  std::shared_ptr<const void> held_;
  std::shared_ptr<const std::string> lowered_;
};

constexpr std::size_t kMaxListBytes = 16 * 1024 * 1024;
// The most bytes a list line may hold together with its line feed.
constexpr std::size_t kMaxListLine = 4096;
constexpr std::size_t kMinListDomains = 10000;

// The line that declares how many entries the list holds: this, then the count.
inline constexpr std::string_view kCountPrefix = "# Domains: ";
// The comment that tells when a list was made: this, then an RFC 3339 time.
inline constexpr std::string_view kGeneratedPrefix = "# Generated UTC: ";

// Accepts the whole list and returns its domains, or refuses it with one
// error; the first defect in line order decides which. The domains point into
// `list`, which must outlive them, unless `held` keeps it alive: the domains
// then keep `held`.
Result<DomainList> parseList(std::string_view list, std::shared_ptr<const void> held = nullptr);

// parseList on `body`, which the domains then hold: their text() is the body
// as it was received.
Result<DomainList> validateList(std::string body);

// The domain rule every listed name must satisfy (applied to lower-cased
// names): at most 253 bytes, at least one dot, not an IPv4 address in
// dotted-decimal form, and labels of 1 to 63 bytes of a-z, 0-9 and "-" that
// neither begin nor end with "-".
bool validDomain(std::string_view name);

// The domains of a list in the form of the built-in one, read without any
// check: every line that begins with kEntryPrefix gives the rest of the line
// as a name, and every other line is skipped; a fraction of parseList's work.
DomainList entryNames(std::string_view list);

// Whether parseList accepts `list` and entryNames gives exactly the domains
// parseList does: a list that names each domain once, on a line of its own
// that is kEntryPrefix and the name, lower-case, in byte order, with line
// feeds only.
bool canonicalList(std::string_view list);

// The list compiled into the program, from data/hosts.txt. The build fails
// unless canonicalList holds for it, so it is valid and its domains are
// entryNames(builtinList()).
std::string_view builtinList();
DomainList builtinDomains();
// The number of its domains, counted by the build.
std::size_t builtinListSize();

}  // namespace tarvo
