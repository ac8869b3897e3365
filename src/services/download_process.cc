#include "services/download_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

#include "services/curl_library.h"
#include "services/download_report.h"
#include "services/exchange.h"

namespace tarvo {

namespace {

using std::chrono::milliseconds;

// The whole environment of the download process. Nothing of the tool's own
// reaches libcurl, OpenSSL or the resolver (no proxies, CA paths, key log,
// engines, modules, loader variables); OpenSSL reads its configuration from
// this path and finds nothing there.
constexpr const char* kEnvironment[] = {"OPENSSL_CONF=/dev/null", nullptr};

// Limits on what the arguments may say: a day for any span of time, the
// list cap and its one extra byte for the body.
constexpr milliseconds kLongestSpan{24 * 60 * 60 * 1000};
constexpr std::size_t kLargestBody = kMaxListBytes + 1;

std::string argument(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}
std::string argument(std::string_view name, std::uint64_t value) { return argument(name, std::to_string(value)); }

// Reads the arguments in order, each "name=value"; the first that is not
// as expected spoils the rest.
struct ArgumentReader {
  std::span<const char* const> args;
  std::size_t next = 1;
  bool ok = true;

  std::string_view text(std::string_view name) {
    if (!ok || next >= args.size() || args[next] == nullptr) {
      ok = false;
      return {};
    }
    const std::string_view arg(args[next++]);
    if (arg.size() <= name.size() || !arg.starts_with(name) || arg[name.size()] != '=') {
      ok = false;
      return {};
    }
    return arg.substr(name.size() + 1);
  }

  // Plain decimal digits, at most `max`.
  std::uint64_t number(std::string_view name, std::uint64_t max) {
    const std::string_view digits = text(name);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value > max) ok = false;
    return ok ? value : 0;
  }

  milliseconds span(std::string_view name) {
    return milliseconds(number(name, static_cast<std::uint64_t>(kLongestSpan.count())));
  }

  bool done() const { return ok && next == args.size(); }
};

// Ends the process with SIGALRM this long from now, whatever it is doing.
void setDeadline(milliseconds limit) {
  itimerval timer{};
  timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1000);
  timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  ::setitimer(ITIMER_REAL, &timer, nullptr);
}

Result<LargeString> download(int argc, char** argv) {
  Result<DownloadOrder> order = readDownloadArguments({argv, static_cast<std::size_t>(argc)});
  if (!order) return fail(order.error());
  if (Status dropped = becomeUnprivileged(order->account); !dropped) return fail(dropped.error());
  // Its own deadline, so that it ends even if the tool stops waiting.
  setDeadline(order->settings.overallTimeout + order->settings.grace);
  Result<CurlLibrary> curl = loadCurlLibrary(order->settings.curlLibrary, order->settings.zlibLibrary);
  if (!curl) return fail(curl.error());
  return exchange(*curl, order->settings);
}

}  // namespace

std::vector<std::string> downloadProcessArguments(const DownloadSettings& s, const DownloadAccount& account) {
  auto ms = [](milliseconds d) { return static_cast<std::uint64_t>(d.count()); };
  return {
      std::string(kDownloadProcessName),
      argument("url", s.url),
      argument("connect-ms", ms(s.connectTimeout)),
      argument("handshake-ms", ms(s.handshakeTimeout)),
      argument("header-ms", ms(s.headerTimeout)),
      argument("overall-ms", ms(s.overallTimeout)),
      argument("grace-ms", ms(s.grace)),
      argument("max-body", s.maxBody),
      argument("ca-file", s.caFile),
      argument("curl", s.curlLibrary),
      argument("zlib", s.zlibLibrary),
      argument("drop", account.drop ? 1u : 0u),
      argument("uid", account.uid),
      argument("gid", account.gid),
  };
}

Result<DownloadOrder> readDownloadArguments(std::span<const char* const> args) {
  ArgumentReader in{args};
  DownloadOrder order;
  DownloadSettings& s = order.settings;
  if (args.empty() || args[0] == nullptr || std::string_view(args[0]) != kDownloadProcessName) in.ok = false;
  s.url = in.text("url");
  s.connectTimeout = in.span("connect-ms");
  s.handshakeTimeout = in.span("handshake-ms");
  s.headerTimeout = in.span("header-ms");
  s.overallTimeout = in.span("overall-ms");
  s.grace = in.span("grace-ms");
  s.maxBody = in.number("max-body", kLargestBody);
  s.caFile = in.text("ca-file");
  s.curlLibrary = in.text("curl");
  s.zlibLibrary = in.text("zlib");
  order.account.drop = in.number("drop", 1) == 1;
  // (uid_t)-1 and (gid_t)-1 mean "unchanged" to the set*id calls.
  order.account.uid = static_cast<uid_t>(in.number("uid", std::numeric_limits<uid_t>::max() - 1));
  order.account.gid = static_cast<gid_t>(in.number("gid", std::numeric_limits<gid_t>::max() - 1));
  if (!in.done() || s.url.empty() || s.curlLibrary.empty() || s.zlibLibrary.empty() ||
      (order.account.drop && (order.account.uid == 0 || order.account.gid == 0))) {
    return fail(std::string(kBadArguments));
  }
  return order;
}

Result<pid_t> startDownloadProcess(const DownloadSettings& settings, const DownloadAccount& account,
                                   int reportFd) {
  const std::vector<std::string> args = downloadProcessArguments(settings, account);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  auto spawnError = [&](int err) { return fail(systemError("posix_spawn", settings.image, err)); };

  // Descriptor 3 is given by a dup2 from another number: a dup2 onto itself
  // would leave the close-on-exec flag alone on some systems.
  int source = reportFd;
  if (reportFd <= kReportDescriptor) {
    source = ::fcntl(reportFd, F_DUPFD_CLOEXEC, kReportDescriptor + 1);
    if (source < 0) return spawnError(errno);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  const bool haveActions = posix_spawn_file_actions_init(&actions) == 0;
  const bool haveAttributes = posix_spawnattr_init(&attributes) == 0;
  int err = haveActions && haveAttributes ? 0 : ENOMEM;
  // Only the report pipe and the null device reach the new image, whatever
  // the tool has open and however high (no loop up to sysconf(_SC_OPEN_MAX)).
  static const char kNull[] = "/dev/null";
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, source, kReportDescriptor);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, kNull, O_RDONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, kNull, O_WRONLY, 0);
  if (err == 0) err = posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, kNull, O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  // Every descriptor the file actions do not name is closed.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__linux__)
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, kReportDescriptor + 1);
#else
#error "startDownloadProcess: no way to close every other descriptor at the spawn on this system"
#endif
  // No signal blocked, and every one at its default action: the tool itself
  // ignores SIGPIPE, and whoever started it may have ignored others.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (err == 0) err = posix_spawnattr_setsigmask(&attributes, &none);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attributes, &all);
  if (err == 0) err = posix_spawnattr_setflags(&attributes, flags);
  // Between the fork and the exec nothing of ours runs: posix_spawn carries
  // out the actions and attributes above itself (glibc in a vfork-like
  // child, Darwin in the kernel), so the new image starts from a process in
  // which no lock of ours, the C library's or a framework's can be held.
  pid_t pid = -1;
  if (err == 0)
    err = posix_spawn(&pid, settings.image.c_str(), &actions, &attributes, argv.data(),
                      const_cast<char* const*>(kEnvironment));
  if (haveAttributes) posix_spawnattr_destroy(&attributes);
  if (haveActions) posix_spawn_file_actions_destroy(&actions);
  if (source != reportFd) ::close(source);
  if (err != 0) return spawnError(err);
  return pid;
}

void runDownloadProcess(int argc, char** argv) {
  int status = 1;
  try {
    const Result<LargeString> outcome = download(argc, argv);
    status = sendReport(kReportDescriptor, outcome ? Result<std::string_view>(*outcome) : fail(outcome.error()))
                 ? 0
                 : 1;
  } catch (const std::bad_alloc&) {
    status = sendReport(kReportDescriptor, fail(std::string(kOutOfMemory))) ? 0 : 1;
  } catch (...) {
  }
  // The report is complete: the tool reads its end now, not once the
  // process has unmapped its libraries. Then straight out: libcurl's and
  // OpenSSL's exit handlers have nothing to do.
  ::close(kReportDescriptor);
  ::_exit(status);
}

}  // namespace tarvo
