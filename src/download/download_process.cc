#include "download/download_process.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>

#include "download/exchange.h"
#include "download/report.h"
#include "formats/text.h"
#include "platform/file_system.h"
#include "platform/system.h"

namespace tarvo {

namespace {

using std::chrono::milliseconds;

// The one list of the download process's arguments after argument zero,
// which both the writing and the reading go through.
template <class Settings, class Account, class Field>
void eachArgument(Settings& s, Account& account, Field&& field) {
  field("url", s.url);
  field("connect-ms", s.connectTimeout);
  field("handshake-ms", s.handshakeTimeout);
  field("header-ms", s.headerTimeout);
  field("overall-ms", s.overallTimeout);
  field("max-body", s.maxBody);
  field("ca-file", s.caFile);
  field("curl", s.curlLibrary);
  field("drop", account.drop);
  field("uid", account.uid);
  field("gid", account.gid);
}

std::string valueText(const std::string& text) { return text; }
std::string valueText(milliseconds span) { return std::to_string(span.count()); }
template <class Number>
std::string valueText(Number number) { return std::to_string(+number); }  // a flag as 0 or 1

// Reads the arguments in order, each "name=value"; the first that is not
// as expected spoils the rest. A span of time is at most a day, a size at
// most the body's cap, and an id anything but (uid_t)-1, which means
// "unchanged" to the set*id calls.
struct ArgumentReader {
  std::span<const char* const> args;
  std::size_t next = 1;
  bool ok = true;

  std::string_view text(std::string_view name) {
    const std::string_view arg = ok && next < args.size() && args[next] != nullptr ? args[next++] : "";
    ok = ok && arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=';
    return ok ? arg.substr(name.size() + 1) : std::string_view();
  }
  std::uint64_t number(std::string_view name, std::uint64_t max) {
    const std::optional<std::uint64_t> value = parseDecimal(text(name), max);
    ok = ok && value.has_value();
    return ok ? *value : 0;
  }

  void operator()(std::string_view name, std::string& value) { value = text(name); }
  void operator()(std::string_view name, milliseconds& value) { value = milliseconds(number(name, 86'400'000)); }
  void operator()(std::string_view name, std::size_t& value) { value = number(name, kMaxListBytes + 1); }
  void operator()(std::string_view name, bool& value) { value = number(name, 1) == 1; }
  void operator()(std::string_view name, uid_t& value) {
    value = static_cast<uid_t>(number(name, std::numeric_limits<uid_t>::max() - 1));
  }
};

Error dropError(const char* call, int err) {
  return Error(std::string("no se pudieron dejar los privilegios: ") + call + ": " + errnoText(err));
}

Result<LargeString> runOrder(int argc, char** argv) {
  Result<DownloadOrder> order = readDownloadArguments({argv, static_cast<std::size_t>(argc)});
  if (!order) return fail(order.error());
  if (Status dropped = becomeUnprivileged(order->account); !dropped) return fail(dropped.error());
  Result<CurlLibrary> curl = loadCurlLibrary(order->settings.curlLibrary);
  if (!curl) return fail(curl.error());
  return exchange(*curl, order->settings);
}

}  // namespace

Status becomeUnprivileged(const DownloadAccount& account) {
  if (account.drop) {
    if (::setgroups(0, nullptr) != 0) return fail(dropError("setgroups", errno));
    if (sys::setAllGroupIds(account.gid) != 0) return fail(dropError("setresgid", errno));
    if (sys::setAllUserIds(account.uid) != 0) return fail(dropError("setresuid", errno));
    if (::getuid() != account.uid || ::geteuid() != account.uid || ::getgid() != account.gid ||
        ::getegid() != account.gid) {
      return fail(dropError("setresuid", EPERM));
    }
    if (!sys::holdsNoSupplementaryGroup(account.gid)) return fail(dropError("getgroups", EPERM));
    // With the ids and capabilities gone, root must be out of reach.
    if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail(dropError("setuid", EPERM));
  } else if (::getuid() == 0 || ::geteuid() == 0) {
    // Asked to keep its user, it must not be root: no network code runs as root.
    return fail(dropError("setresuid", EPERM));
  }
  if (sys::forbidNewPrivileges() != 0) return fail(dropError("prctl", errno));
  return {};
}

std::vector<std::string> downloadProcessArguments(const DownloadSettings& settings, const DownloadAccount& account) {
  std::vector<std::string> args{std::string(kDownloadProcessName)};
  eachArgument(settings, account, [&](std::string_view name, const auto& value) {
    args.push_back(std::string(name) + "=" + valueText(value));
  });
  return args;
}

Result<DownloadOrder> readDownloadArguments(std::span<const char* const> args) {
  ArgumentReader in{args};
  if (args.empty() || args[0] == nullptr || std::string_view(args[0]) != kDownloadProcessName) in.ok = false;
  DownloadOrder order;
  eachArgument(order.settings, order.account, in);
  const DownloadSettings& s = order.settings;
  if (!in.ok || in.next != args.size() || s.url.empty() || s.curlLibrary.empty() ||
      (order.account.drop && (order.account.uid == 0 || order.account.gid == 0))) {
    return fail(std::string(kBadArguments));
  }
  return order;
}

void runDownloadProcess(int argc, char** argv) {
  // Started by hand under this name, with descriptor 3 on a file or not
  // open at all, it writes nothing anywhere.
  struct stat st;
  if (realFileSystem().fstat(kReportDescriptor, &st) != 0 || !S_ISFIFO(st.st_mode)) ::_exit(1);
  bool sent = false;
  try {
    const Result<LargeString> outcome = runOrder(argc, argv);
    sent = sendReport(kReportDescriptor, outcome ? Result<std::string_view>(*outcome) : fail(outcome.error()));
  } catch (const std::bad_alloc&) {
    sent = sendReport(kReportDescriptor, fail(std::string(kOutOfMemory)));
  } catch (...) {
  }
  // The report is complete: the tool reads its end now, not once the
  // process has unmapped its libraries. Then straight out: libcurl's and
  // OpenSSL's exit handlers have nothing to do.
  ::close(kReportDescriptor);
  ::_exit(sent ? 0 : 1);
}

}  // namespace tarvo
