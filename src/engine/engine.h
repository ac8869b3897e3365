// The engine record every action runs through, and the layout of the data
// directory. The operations are free functions beside it: lock.h,
// protection.h, update.h, status_report.h; hosts_file.h replaces the hosts file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
  // The list's host, left out of every block so that a list naming it
  // cannot cut later updates off; may be empty.
  std::string listHost{};
  FileSystem* fs = &realFileSystem();
  // A group that may also write the directories above the tool's own (the
  // data directory and its parent) when root owns them: on macOS admin, to
  // which /Library belongs. None: root alone (ensurePrivateDir).
  std::optional<gid_t> ancestorWriterGroup{};

  // The entry `name` of the data directory.
  std::string dataFile(std::string_view name) const;
};

// Reads the stored list or the update record (`name`), trusted only when root
// or the running user owns it and neither group nor others may write it: a
// file someone else could have written must not choose what root puts in the
// hosts file or what status shows. An untrusted file fails like an unreadable one.
Result<LargeString> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit);

}  // namespace tarvo
