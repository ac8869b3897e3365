#include <string>

#include "engine/engine.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"

namespace tarvo {
namespace {

constexpr std::string_view kEntryPrefix = "0.0.0.0 ";

// IPv4 lines between the markers: each entry pair has exactly one, so a
// block built from N domains counts N.
std::int64_t activeEntries(std::string_view content) {
  const std::size_t begin = content.find(kBeginMarker);
  const std::size_t end = content.find(kEndMarker, begin + kBeginMarker.size());
  if (begin == std::string_view::npos || end == std::string_view::npos) return 0;
  std::string_view block = content.substr(begin + kBeginMarker.size(),
                                          end - begin - kBeginMarker.size());
  std::int64_t count = 0;
  while (true) {
    const std::size_t lf = block.find('\n');
    if (block.substr(0, lf).starts_with(kEntryPrefix)) ++count;
    if (lf == std::string_view::npos) break;
    block.remove_prefix(lf + 1);
  }
  return count;
}

std::string updateLine(const Engine& engine) {
  static const std::string kFallback = "Incluida en el instalador · sin comprobar en línea";
  Result<FileContent> file = readRegular(engine.dataFile(kRecordName), kRecordLimit);
  if (!file) return kFallback;
  Result<Metadata> record = decodeMetadata(file->data);
  if (!record || record->checked.isZero()) return kFallback;
  Result<std::string> shown = localDayAndMinute(record->checked);
  if (!shown) return kFallback;
  return "Última actualización: " + *shown;
}

}  // namespace

Result<std::string> Engine::status() const {
  Result<FileContent> hosts = readRegular(hostsPath, kMaxHostsBytes);
  if (!hosts) return fail(hosts.error());
  Result<Stripped> stripped = stripBlock(hosts->data);
  if (!stripped) return fail(stripped.error());
  const std::int64_t active = stripped->found ? activeEntries(hosts->data) : 0;
  Result<std::size_t> listSize = loadListSize();
  if (!listSize) return fail(listSize.error());

  std::string report;
  report += stripped->found ? "ON · Protección del sistema activa" : "OFF · Protección desactivada";
  report += "\n\nLista Halvren: " + std::to_string(*listSize) + " dominios\n";
  report += "Entradas activas: " + std::to_string(active) + "\n";
  report += updateLine(*this);
  report += "\n\nEl bloqueo continúa aunque cierres esta ventana.";
  return report;
}

}  // namespace tarvo
