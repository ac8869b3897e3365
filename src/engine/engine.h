// The protection engine: one value record naming the hosts file, the private
// data directory and the DNS cache flush, with the operations every action
// runs through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/metadata.h"
#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// Entries of the data directory.
inline constexpr std::string_view kLockName = ".lock";
inline constexpr std::string_view kStoredListName = "hosts.txt";
inline constexpr std::string_view kRecordName = "status.json";
inline constexpr std::string_view kBackupName = "hosts.before-tarvo";

inline constexpr std::int64_t kRecordLimit = 4096;
inline constexpr unsigned kStoredFileMode = 0644;
inline constexpr unsigned kBackupMode = 0600;

inline constexpr std::string_view kFlushFailedPrefix =
    "hosts aplicado; no se pudo vaciar la caché DNS: ";

// Releases the lock taken by Engine::lock and closes its descriptor. Called
// once; a run that fails after locking simply exits and leaves the release
// to the system.
struct Unlock {
  int fd = -1;
  void operator()() const;
};

struct Engine {
  std::string hostsPath;
  std::string dataDir;  // absolute
  std::function<Status()> flush;  // may be empty: nothing is flushed

  // Creates and checks the data directory, then waits without limit for the
  // exclusive lock on its .lock file.
  Result<Unlock> lock() const;

  // The stored list when it can be read and is valid, else the built-in list.
  Result<DomainList> loadList() const;
  // The size of the list loadList returns, from the same choice, without
  // building the strings.
  Result<std::size_t> loadListSize() const;

  // Writes the managed block (on) or removes it (off), then flushes.
  Status switchProtection(bool on) const;

  // Stores a downloaded list, rebuilds the block when protection is on, and
  // records the update at the current time.
  Status update(std::string_view body) const;

  // The seven-line status report. Creates nothing and takes no lock.
  Result<std::string> status() const;

  std::string dataFile(std::string_view name) const;
};

// Engine::update with the clock given. The clock is read once, after the
// last step that can delay the update (the flush), so the record says when
// the update completed.
Status applyUpdate(const Engine& engine, std::string_view body,
                   const std::function<Instant()>& clock);

}  // namespace tarvo
