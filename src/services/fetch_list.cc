#include "services/fetch_list.h"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "services/curl_library.h"
#include "services/download_report.h"
#include "services/exchange.h"
#include "services/process.h"
#include "services/unprivileged.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProcessFailed = "el proceso de descarga terminó con error: ";

Error callError(const char* call, int err) { return Error(std::string(call) + ": " + errnoText(err)); }

// The download process: drops its privileges, then loads libcurl and runs
// the exchange, and hands the outcome back through `out`. It never returns;
// nothing of the caller's stack runs on in it, not even on an exception.
[[noreturn]] void downloadProcess(const DownloadSettings& settings, const DownloadAccount& account, int out) {
  int status = 2;
  try {
    Result<std::string> outcome = [&]() -> Result<std::string> {
      if (Status dropped = becomeUnprivileged(account, out); !dropped) return fail(dropped.error());
      // Its own deadline, so that it ends even if the tool stops waiting.
      const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(settings.overallTimeout +
                                                                               settings.grace);
      itimerval timer{};
      timer.it_value.tv_sec = static_cast<time_t>(limit.count() / 1'000'000);
      timer.it_value.tv_usec = static_cast<suseconds_t>(limit.count() % 1'000'000);
      ::setitimer(ITIMER_REAL, &timer, nullptr);
      Result<CurlLibrary> curl = loadCurlLibrary(settings.curlLibrary, settings.zlibLibrary);
      if (!curl) return fail(curl.error());
      return exchange(*curl, settings);
    }();
    status = sendReport(out, outcome) ? 0 : 1;
  } catch (const std::bad_alloc&) {
    status = sendReport(out, fail(std::string(kOutOfMemory))) ? 0 : 1;
  } catch (...) {
  }
  ::_exit(status);
}

Status makePipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(callError("pipe", errno));
#else
  if (::pipe(fds) != 0) return fail(callError("pipe", errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return {};
}

}  // namespace

Result<DomainList> fetchList(const DownloadSettings& settings) {
  // The last resort: past it the tool gives up on the process, which never
  // gets a signal from it (the service may hold no right to send one).
  const Clock::time_point deadline = Clock::now() + settings.overallTimeout + 2 * settings.grace;
  Result<DownloadAccount> account = downloadAccount();
  if (!account) return fail(account.error());
  int fds[2];
  if (Status piped = makePipe(fds); !piped) return fail(piped.error());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail(callError("fork", err));
  }
  if (pid == 0) {
    ::close(fds[0]);
    downloadProcess(settings, *account, fds[1]);
  }
  ::close(fds[1]);
  if (settings.onStarted) settings.onStarted(pid);

  Result<std::string> report = receiveReport(fds[0], settings.maxBody, deadline);
  ::close(fds[0]);
  Result<Waited> waited = awaitChild(pid, deadline, AtDeadline::leave);
  if (!waited) return fail("wait: " + waited.error().text);
  if (!waited->ended) return fail(std::string(kReportLate));
  if (!WIFEXITED(waited->status) || WEXITSTATUS(waited->status) != 0)
    return fail(std::string(kProcessFailed) + waitStatusText(waited->status));
  if (!report) return fail(report.error());
  // The one reading of the body, here, with the domains kept for the update.
  return validateList(std::move(*report));
}

}  // namespace tarvo
