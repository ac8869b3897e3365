#include "engine/status_report.h"

#include <cstdio>
#include <ctime>
#include <optional>

#include "engine/protection.h"
#include "fileguard/fileguard.h"
#include "formats/hosts_block.h"
#include "formats/metadata.h"

namespace tarvo {
namespace {

// dd/mm/yyyy hh:mm in the machine's local time zone.
Result<std::string> localDayAndMinute(Instant t) {
  const std::time_t seconds = static_cast<std::time_t>(t.unixSeconds);
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return fail("hora local no disponible");
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d", local.tm_mday, local.tm_mon + 1,
                              local.tm_year + 1900, local.tm_hour, local.tm_min);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string updateLine(const Engine& engine) {
  static const std::string kFallback = "Incluida en el instalador · sin comprobar en línea";
  Result<LargeString> file = readStoredFile(engine, kRecordName, kRecordLimit);
  if (!file) return kFallback;
  Result<Metadata> record = decodeMetadata(*file);
  if (!record || record->checked.isZero()) return kFallback;
  Result<std::string> shown = localDayAndMinute(record->checked);
  if (!shown) return kFallback;
  return "Última actualización: " + *shown;
}

}  // namespace

Result<std::string> status(const Engine& engine) {
  Result<FileContent> hosts = readRegular(*engine.fs, engine.hostsPath, kMaxHostsBytes);
  if (!hosts) return fail(hosts.error());
  Result<Stripped> block = stripBlock(hosts->data);
  if (!block) return fail(block.error());
  // The built-in list's size was counted by the build.
  const std::optional<DomainList> stored = storedList(engine);
  const std::size_t listSize = stored ? stored->size() : builtinListSize();

  std::string report;
  report += block->found ? "ON · Protección del sistema activa" : "OFF · Protección desactivada";
  report += "\n\nLista Halvren: " + std::to_string(listSize) + " dominios\n";
  report += "Entradas activas: " + std::to_string(activeEntries(*block)) + "\n";
  report += updateLine(engine);
  report += "\n\nEl bloqueo continúa aunque cierres esta ventana.";
  return report;
}

}  // namespace tarvo
