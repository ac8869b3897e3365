// The list reader and the hosts block on the built-in list and on inputs at
// the size limits: a 16 MiB list, a 32 MiB hosts content.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_data.h"
#include "formats/blocklist.h"
#include "formats/hosts_block.h"

namespace tarvo::bench {
namespace {

const std::string& list16(bool sorted) {
  static const std::string inOrder = generatedList(kMaxListBytes, true);
  static const std::string scrambled = generatedList(kMaxListBytes, false);
  return sorted ? inOrder : scrambled;
}

void parseBench(benchmark::State& state, std::string_view list) {
  for (auto _ : state) {
    Result<DomainList> r = parseList(list);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_ParseList_Builtin(benchmark::State& state) { parseBench(state, builtinList()); }

// What a run takes the built-in list's domains with: its lines as they stand,
// which the build has checked.
void BM_BuiltinDomains(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(builtinDomains());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * builtinList().size()));
}
void BM_ParseList_16MiB_Sorted(benchmark::State& state) { parseBench(state, list16(true)); }
void BM_ParseList_16MiB_Scrambled(benchmark::State& state) { parseBench(state, list16(false)); }

const std::string kUser = userHosts(600);

// makeHosts: all of the work but the file's own write.
void makeAndWrite(benchmark::State& state, std::string_view user, const DomainList& domains) {
  Result<LargeString> r = makeHosts(Stripped{.before = user}, domains);
  if (!r) return state.SkipWithError(r.error().text.c_str());
  benchmark::DoNotOptimize(r->data());
}

// The whole content, as the benchmarks' own inputs take it.
std::string made(std::string_view user, const DomainList& domains) {
  return std::string(*makeHosts(Stripped{.before = user}, domains));
}

void BM_MakeHosts_Builtin(benchmark::State& state) {
  static const DomainList domains = builtinDomains();
  for (auto _ : state) makeAndWrite(state, kUser, domains);
}

void BM_StripBlock_Builtin(benchmark::State& state) {
  static const std::string content = made(kUser, builtinDomains());
  for (auto _ : state) benchmark::DoNotOptimize(stripBlock(content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}

// A protected hosts content just under 32 MiB: the block of the 16 MiB list
// after a user content that fills the rest.
struct Big {
  DomainList domains;
  std::string user;
  std::string content;
};

const Big& big() {
  static const Big b = [] {
    Big out;
    out.domains = parsed(list16(true));
    const std::size_t room = kMaxHostsBytes - made("", out.domains).size();
    out.user = userHosts(room);
    out.user.resize(out.user.rfind('\n', room - 1) + 1);
    out.content = made(out.user, out.domains);
    return out;
  }();
  return b;
}

void BM_MakeHosts_32MiB(benchmark::State& state) {
  const Big& b = big();
  for (auto _ : state) makeAndWrite(state, b.user, b.domains);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.content.size()));
  state.counters["content_MiB"] = static_cast<double>(b.content.size()) / (1 << 20);
}

void BM_StripBlock_32MiB(benchmark::State& state) {
  const Big& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(stripBlock(b.content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.content.size()));
}

BENCHMARK(BM_ParseList_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuiltinDomains)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList_16MiB_Sorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList_16MiB_Scrambled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeHosts_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripBlock_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeHosts_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripBlock_32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::bench
