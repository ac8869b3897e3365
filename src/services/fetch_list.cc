#include "services/fetch_list.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "services/download_process.h"
#include "services/download_report.h"
#include "services/process.h"
#include "services/unprivileged.h"

namespace tarvo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kProcessFailed = "el proceso de descarga terminó con error: ";

Status makePipe(int fds[2]) {
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe: " + errnoText(errno));
  // Room for a list of a few MiB in a few writes rather than one every
  // 64 KiB, each a round trip between the two processes. 1 MiB is what any
  // user may ask for by default; failing, the pipe keeps its size.
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
#else
  if (::pipe(fds) != 0) return fail("pipe: " + errnoText(errno));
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
  Result<pid_t> pid = startDownloadProcess(settings, *account, fds[1]);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return fail(pid.error());
  }
  if (settings.onStarted) settings.onStarted(*pid);

  Result<std::string> report = receiveReport(fds[0], settings.maxBody, deadline);
  ::close(fds[0]);
  // The one reading of the body, here, with the domains kept for the update;
  // made while the process is still ending, and used only if it ended well.
  Result<DomainList> list = report ? validateList(std::move(*report)) : fail(report.error());
  Result<Waited> waited = awaitChild(*pid, deadline, AtDeadline::leave);
  if (!waited) return fail("wait: " + waited.error().text);
  if (!waited->ended) return fail(std::string(kReportLate));
  if (!WIFEXITED(waited->status) || WEXITSTATUS(waited->status) != 0)
    return fail(std::string(kProcessFailed) + waitStatusText(waited->status));
  return list;
}

}  // namespace tarvo
