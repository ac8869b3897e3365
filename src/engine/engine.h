// The engine record every action runs through, and the layout of the data
// directory. The operations are free functions beside it.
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

inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kStoredListName = "hosts.txt";
inline constexpr std::string_view kRecordName = "status.json";
inline constexpr std::string_view kBackupName = "hosts.before-tarvo";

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
  // A group that may also write the directories above the tool's own when
  // root owns them (ensurePrivateDir).
  std::optional<gid_t> ancestorWriterGroup{};

  // The entry `name` of the data directory.
  std::string dataFile(std::string_view name) const;
};

// Reads the stored list or the update record (`name`), trusted only when root
// or the running user owns it and neither group nor others may write it: a
// file someone else could have written must not choose what root puts in the
// hosts file or what status shows. "archivo no fiable: <path>" otherwise.
Result<LargeString> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit);

}  // namespace tarvo
