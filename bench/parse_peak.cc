// Peak memory of reading a list: reads the file named on the command line
// through the guarded read, parses it, and prints the bytes the run must
// hold (the list text and the resulting domain list) beside the peak
// resident size, for a run under /usr/bin/time -v or alone.
//   tarvo_parse_peak LIST [--generate BYTES]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_data.h"
#include "fileguard/fileguard.h"
#include "formats/blocklist.h"

namespace {

long peakKiB() {
  struct rusage usage;
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "--generate") {
    // Writes a sorted list of about BYTES bytes to LIST and stops.
    const std::string list = tarvo::bench::generatedList(std::strtoull(argv[3], nullptr, 10), true);
    return tarvo::atomicWrite(tarvo::realFileSystem(), argv[1], list, 0644) ? 0 : 1;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarvo_parse_peak LIST [--generate BYTES]\n");
    return 2;
  }
  const long before = peakKiB();
  tarvo::Result<tarvo::FileContent> file = tarvo::readRegular(tarvo::realFileSystem(), argv[1], tarvo::kMaxListBytes);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().text.c_str());
    return 1;
  }
  tarvo::Result<tarvo::DomainList> list = tarvo::parseList(file->data);
  if (!list) {
    std::fprintf(stderr, "%s\n", list.error().text.c_str());
    return 1;
  }
  // What has to be in memory at the end: the text and the list, a view into
  // the text for each name.
  const std::size_t held = file->data.size() + list->size() * sizeof(std::string_view);
  const long peak = peakKiB();
  const auto mib = [](double bytes) { return bytes / 1048576.0; };
  const double heldBytes = static_cast<double>(held);
  const double peakBytes = static_cast<double>(peak) * 1024.0;
  const double beforeBytes = static_cast<double>(before) * 1024.0;
  std::printf("list bytes %zu, domains %zu, must hold %.1f MiB, peak RSS %.1f MiB (start %.1f MiB), ratio %.2f\n",
              file->data.size(), list->size(), mib(heldBytes), mib(peakBytes), mib(beforeBytes),
              (peakBytes - beforeBytes) / heldBytes);
  return 0;
}
