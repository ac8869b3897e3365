// The status report: status(engine) against a scratch hosts file and data
// directory, protected with the built-in list, with and without a stored
// list, and at the limits (16 MiB stored list, its 32 MiB hosts file).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_data.h"
#include "engine/engine.h"
#include "engine/status_report.h"
#include "formats/hosts_block.h"

namespace tarvo::bench {
namespace {

void writeFile(const std::string& path, std::string_view content, unsigned mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), static_cast<std::streamsize>(content.size()));
  ::chmod(path.c_str(), mode);
}

// A hosts file and a data directory in a fresh scratch directory.
class Scratch {
 public:
  Scratch() {
    char tmpl[] = "/tmp/tarvo-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    root_ = tmpl;
    std::filesystem::create_directory(root_ + "/data");
  }
  ~Scratch() { std::filesystem::remove_all(root_); }
  Engine engine() const { return Engine{root_ + "/hosts", root_ + "/data", {}}; }

 private:
  std::string root_;
};

void statusBench(benchmark::State& state, const std::string* storedList) {
  Scratch scratch;
  const Engine engine = scratch.engine();
  const DomainList domains = parsed(storedList ? std::string_view(*storedList) : builtinList());
  const std::string user = userHosts(600);
  writeFile(engine.hostsPath, std::string(*makeHosts(Stripped{.before = user}, domains)), 0644);
  if (storedList) writeFile(engine.dataFile(kStoredListName), *storedList, 0644);
  writeFile(engine.dataFile(kRecordName), R"({"checked":"2026-12-15T06:00:00Z","domains":)" +
                                              std::to_string(domains.size()) + "}", 0644);
  for (auto _ : state) {
    Result<std::string> report = status(engine);
    if (!report) state.SkipWithError(report.error().text.c_str());
    benchmark::DoNotOptimize(report);
  }
}

void BM_Status_BuiltinList(benchmark::State& state) { statusBench(state, nullptr); }

void BM_Status_StoredBuiltinSizedList(benchmark::State& state) {
  static const std::string list(builtinList());
  statusBench(state, &list);
}

void BM_Status_Stored16MiBList(benchmark::State& state) {
  static const std::string list = generatedList(kMaxListBytes, true);
  statusBench(state, &list);
}

BENCHMARK(BM_Status_BuiltinList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status_StoredBuiltinSizedList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Status_Stored16MiBList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::bench
