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
void BM_ParseList_16MiB_Sorted(benchmark::State& state) { parseBench(state, list16(true)); }
void BM_ParseList_16MiB_Scrambled(benchmark::State& state) { parseBench(state, list16(false)); }

const std::string kUser = userHosts(600);

void BM_MakeHosts_Builtin(benchmark::State& state) {
  static const DomainList domains = parsed(builtinList());
  for (auto _ : state) {
    Result<std::string> r = makeHosts(kUser, domains);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_StripBlock_Builtin(benchmark::State& state) {
  static const std::string content = *makeHosts(kUser, parsed(builtinList()));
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
    const std::string block = *makeHosts("", out.domains);
    const std::size_t room = kMaxHostsBytes - block.size();
    out.user = userHosts(room);
    out.user.resize(out.user.rfind('\n', room - 1) + 1);
    out.content = *makeHosts(out.user, out.domains);
    return out;
  }();
  return b;
}

void BM_MakeHosts_32MiB(benchmark::State& state) {
  const Big& b = big();
  for (auto _ : state) {
    Result<std::string> r = makeHosts(b.user, b.domains);
    if (!r) state.SkipWithError(r.error().text.c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.content.size()));
  state.counters["content_MiB"] = static_cast<double>(b.content.size()) / (1 << 20);
}

void BM_StripBlock_32MiB(benchmark::State& state) {
  const Big& b = big();
  for (auto _ : state) benchmark::DoNotOptimize(stripBlock(b.content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.content.size()));
}

BENCHMARK(BM_ParseList_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList_16MiB_Sorted)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseList_16MiB_Scrambled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeHosts_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripBlock_Builtin)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeHosts_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StripBlock_32MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::bench
