// The engine record every action runs through: the hosts file, the private
// data directory, the DNS cache flush, the list host, the file-system seam
// and who besides root may write the data directory's ancestors; and the
// layout of the data directory. The operations are free functions beside it:
// lock.h, protection.h, update.h, status_report.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fileguard/fileguard.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/large_array.h"

namespace tarvo {

// Entries of the data directory.
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kStoredListName = "hosts.txt";
inline constexpr std::string_view kRecordName = "status.json";
inline constexpr std::string_view kBackupName = "hosts.before-tarvo";

// The update record is read with this cap; the stored list and the record
// are written with kStoredFileMode, the backup with kBackupMode.
inline constexpr std::int64_t kRecordLimit = 4096;
inline constexpr unsigned kStoredFileMode = 0644;
inline constexpr unsigned kBackupMode = 0600;

struct Engine {
  std::string hostsPath;
  std::string dataDir;            // absolute
  std::function<Status()> flush;  // may be empty: nothing is flushed
  // The host the list is fetched from, left out of every block the engine
  // writes so that a list naming it cannot cut later updates off; may be
  // empty.
  std::string listHost{};
  FileSystem* fs = &realFileSystem();
  // A group that may also write the directories above the tool's own (the
  // data directory and its parent) when root owns them: on macOS admin, to
  // which /Library belongs. None: root alone (ensurePrivateDir).
  std::optional<gid_t> ancestorWriterGroup{};

  // The entry `name` of the data directory.
  std::string dataFile(std::string_view name) const;
};

// Reads the stored list or the update record (`name`) with readRegular, and
// trusts it only when root or the running user owns it and neither group nor
// others may write it: a file someone else could have written must not
// choose what root puts in the hosts file or what status shows. An untrusted
// file fails like an unreadable one.
Result<FileContent> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit);

// How many times in all a run reads, builds and writes the hosts file while
// other programs keep changing it.
inline constexpr int kHostsAttempts = 3;

class HostsRewrite;

// The hosts file as one try of rewriteHosts finds it.
class HostsFile {
 public:
  // What the try builds on: the file as read, and behind it what other
  // programs wrote into the files that earlier tries replaced (through
  // descriptors they had opened before), where lines appended to the file
  // go.
  std::string_view content() const { return content_; }
  // Fails with "archivo protegido contra cambios: <path>" when the file is
  // immutable or append-only. An operation that is going to write the hosts
  // file asks before its first write of any file.
  Status writable() const;
  // Replaces the hosts file with `content` (replaceFile), once per try.
  // Replaced::fileChanged says that the try must start over: another
  // program changed the file before the rename, or wrote into the file
  // replaced after it, which the next try then carries over.
  Result<Replaced> replace(const Content& content);

 private:
  friend Status rewriteHosts(const Engine& engine, const std::function<Result<Replaced>(HostsFile&)>& attempt);
  HostsFile(HostsRewrite& run, HeldFile file);

  HostsRewrite& run_;
  std::unique_ptr<HeldFile> owned_;  // until replace hands the file to the run
  HeldFile* file_;
  LargeString joined_;  // the file and what is carried over, when there is any
  std::string_view content_;
};

// Runs `attempt` (build the new content from the hosts file and replace it,
// or find nothing to write) on the hosts file as it is, and again each time
// it finds that it must start over, kHostsAttempts times in all; then fails
// with "hosts modificado por otro programa durante la escritura". So it
// does too when a file it replaced was changed after the rename in a way
// other than by appending: what the other program wrote is then put back
// if the hosts file still holds what the run wrote last.
Status rewriteHosts(const Engine& engine, const std::function<Result<Replaced>(HostsFile&)>& attempt);

}  // namespace tarvo
