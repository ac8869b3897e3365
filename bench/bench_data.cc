#include "bench_data.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace tarvo::bench {
namespace {

constexpr const char* kWords[] = {"ads",     "track",  "pixel", "metrics", "cdn",    "stats", "beacon",
                                  "collect", "telemetry", "ad",  "sync",    "tag",    "analytics",
                                  "media",   "serve",  "click", "banner",  "events", "img",   "log"};
constexpr const char* kTlds[] = {"com", "net", "org", "io", "de", "fr", "es", "co.uk", "info", "xyz"};

std::string domain(std::mt19937_64& rng, std::uint64_t serial) {
  auto pick = [&](auto& arr) { return arr[rng() % std::size(arr)]; };
  std::string d = pick(kWords);
  d += std::to_string(serial);
  if (rng() % 2) d += std::string(".") + pick(kWords);
  d += std::string(".") + pick(kWords) + std::to_string(rng() % 1000) + "." + pick(kTlds);
  return d;
}

}  // namespace

std::string generatedList(std::size_t bytes, bool sorted) {
  std::mt19937_64 rng(20261215);
  const std::string head = "# Tarvo Velmar DNS\n# Generated UTC: 2026-12-15T00:00:00+00:00\n";
  std::vector<std::string> names;
  std::size_t size = head.size() + 32;  // room for the count line
  for (std::uint64_t serial = 0;; ++serial) {
    std::string d = domain(rng, serial);
    if (size + 9 + d.size() > bytes) break;
    size += 9 + d.size();
    names.push_back(std::move(d));
  }
  if (sorted) std::sort(names.begin(), names.end());
  std::string list = head + "# Domains: " + std::to_string(names.size()) + "\n";
  list.reserve(size);
  for (const std::string& d : names) list.append("0.0.0.0 ").append(d).push_back('\n');
  return list;
}

std::string userHosts(std::size_t bytes) {
  std::string hosts =
      "127.0.0.1\tlocalhost\n127.0.1.1\tworkstation.example.lan workstation\n"
      "::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\nff02::2 ip6-allrouters\n";
  for (int i = 0; hosts.size() < bytes; ++i)
    hosts += "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250) + "\tservice" +
             std::to_string(i) + ".dev.example.lan # lab machine\n";
  return hosts;
}

DomainList parsed(std::string_view list) {
  Result<DomainList> r = parseList(list);
  if (!r) {
    std::fprintf(stderr, "benchmark list refused: %s\n", r.error().text.c_str());
    std::abort();
  }
  return std::move(*r);
}

}  // namespace tarvo::bench
