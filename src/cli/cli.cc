#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>

#include "engine/lock.h"
#include "engine/protection.h"
#include "engine/status_report.h"
#include "engine/update.h"
#include "formats/rfc3339.h"

#ifndef TARVO_VERSION
#error "TARVO_VERSION must be set by the build"
#endif

namespace tarvo {
namespace {

constexpr std::string_view kUsage = "Uso: tarvo-velmar status|on|off|update|scheduled|uninstall";
// After the usage line, for the help words.
constexpr std::string_view kActions =
    "  status     muestra el estado de la protección (cualquier usuario)\n"
    "  on         activa la protección (requiere administrador)\n"
    "  off        desactiva la protección (requiere administrador)\n"
    "  update     descarga la lista y la aplica (requiere administrador)\n"
    "  scheduled  como update; la usa la tarea diaria (requiere administrador)\n"
    "  uninstall  desactiva la protección y borra tareas y datos (requiere administrador)\n"
    "Manual: man 1 tarvo-velmar";
constexpr std::string_view kVersion = "tarvo-velmar " TARVO_VERSION;
constexpr std::string_view kInstalledByPackage = "instalado por un paquete: desinstale con";
constexpr std::string_view kUnknown = "Acción desconocida";
constexpr std::string_view kOutputLost = "no se pudo escribir la salida estándar";
constexpr std::string_view kNotAdmin = "Esta acción requiere autorización de administrador.";
constexpr std::string_view kDownloadFailed = "No se pudo descargar la lista:";
constexpr std::string_view kKeptList = "· se conserva la lista válida anterior";
constexpr std::string_view kKeptProtectionLine =
    "Se conserva la protección y la última lista válida disponible.\n";
constexpr std::string_view kKeptProtection = kKeptProtectionLine.substr(0, kKeptProtectionLine.size() - 1);
// Written without allocating, as it is when memory has run out.
constexpr std::string_view kOutOfMemoryLine = "Tarvo Velmar: memoria insuficiente\n";
static_assert(kOutOfMemoryLine.substr(14, kOutOfMemory.size()) == kOutOfMemory);

int line(const LineSink& sink, std::string_view text) {
  std::string whole(text);
  whole += '\n';
  return sink(whole);
}

bool isHelp(const std::string& word) { return word == "--help" || word == "-h" || word == "help"; }
bool isVersion(const std::string& word) {
  return word == "--version" || word == "-V" || word == "version";
}

bool isUpdate(const std::string& word) { return word == "update" || word == "scheduled"; }

bool isStateChanging(const std::string& word) {
  return word == "on" || word == "off" || isUpdate(word) || word == "uninstall";
}

// A package's files are its package manager's to remove: uninstall leaves
// such an install whole, and finds out before the lock, which would create
// the data directory and its lock file.
Status refusePackageInstall(const CliDeps& deps) {
  if (deps.packageRecord.empty()) return {};
  struct stat st;
  if (deps.engine.fs->lstat(deps.packageRecord.c_str(), &st) == 0) {
    return fail(std::string(kInstalledByPackage) + " " + deps.packagePurge);
  }
  if (errno == ENOENT || errno == ENOTDIR) return {};
  return fail(systemError("lstat", deps.packageRecord, errno));
}

// The exit status once `text` has gone to standard output, whose loss is a
// failure: the line that says so goes to standard error.
int written(const CliDeps& deps, std::string_view text) {
  const int err = line(deps.out, text);
  if (err == 0) return 0;
  line(deps.err, "Tarvo Velmar: " + std::string(kOutputLost) + ": " + errnoText(err));
  return 1;
}

// Help, version and status, which any user may ask for: their exit status,
// or none for any other word.
std::optional<int> answerForAnyUser(const std::string& word, const CliDeps& deps) {
  if (isHelp(word)) return written(deps, std::string(kUsage) + "\n" + std::string(kActions));
  if (isVersion(word)) return written(deps, std::string(kVersion) + "\n" + deps.listUrl);
  if (word != "status") return std::nullopt;
  Result<std::string> report = status(deps.engine);
  if (!report) {
    line(deps.err, "Tarvo Velmar: " + report.error().text);
    return 1;
  }
  return written(deps, *report);
}

// Takes the lock, which `held` receives, and runs the state-changing action
// `word`; `downloaded` is an update's list.
Status runLocked(const std::string& word, const CliDeps& deps, const DomainList& downloaded,
                 std::optional<Lock>& held) {
  const Engine& engine = deps.engine;
  if (word == "uninstall") {
    if (Status mine = refusePackageInstall(deps); !mine) return mine;
  }
  Result<Lock> locked = lock(engine);
  if (!locked) return fail(locked.error());
  held.emplace(std::move(*locked));
  // Before the operation writes anything of its own: any temporary file
  // there now is a dead run's.
  sweepLeftoverTemporaries(engine, *held);
  if (word == "on" || word == "off") return switchProtection(engine, word == "on");
  if (isUpdate(word)) return update(engine, downloaded);
  return deps.uninstall(engine);
}

// `held` receives the lock of a state-changing action, so that the caller
// releases it only after its own last line.
int dispatch(const std::vector<std::string>& args, const CliDeps& deps, std::optional<Lock>& held) {
  if (args.size() != 1) {
    line(deps.err, kUsage);
    return 2;
  }
  const std::string& word = args[0];
  if (std::optional<int> answered = answerForAnyUser(word, deps)) return *answered;
  if (!isStateChanging(word)) {
    line(deps.err, kUnknown);
    return 2;
  }
  if (deps.effectiveUid != 0) {
    line(deps.err, kNotAdmin);
    return 1;
  }

  DomainList downloaded;
  if (isUpdate(word)) {
    Result<DomainList> fetched = deps.fetchList();
    if (!fetched) {
      line(deps.err, formatRfc3339Local(deps.now()) + " " + std::string(kDownloadFailed) + " " +
                         fetched.error().text + " " + std::string(kKeptList));
      return 1;
    }
    downloaded = std::move(*fetched);
  }
  if (Status done = runLocked(word, deps, downloaded, held); !done) {
    line(deps.err, "Tarvo Velmar: " + done.error().text);
    if (isUpdate(word)) line(deps.err, kKeptProtection);
    return 1;
  }
  return written(deps, "Tarvo Velmar: " + word + " completado · " + formatRfc3339Local(deps.now()));
}

}  // namespace

LineSink fdSink(int fd) {
  return [fd](std::string_view text) { return writeAll(realFileSystem(), fd, text); };
}

int runCli(const std::vector<std::string>& args, const CliDeps& deps) {
  // Released after the last line, the one for memory running out included.
  std::optional<Lock> held;
  try {
    return dispatch(args, deps, held);
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory was reading or building, before it wrote:
    // a failure like any other, told in fixed texts that need no memory.
    deps.err(kOutOfMemoryLine);
    if (args.size() == 1 && isUpdate(args[0])) deps.err(kKeptProtectionLine);
    return 1;
  }
}

}  // namespace tarvo
