// Output lines that the journal files at the right priority. Under systemd
// the job's standard streams are connected to the journal, which stores
// every line at the unit's one level unless the line begins with a
// syslog-style priority prefix such as "<3>", which it strips. The service
// manager names the stream it connected in JOURNAL_STREAM.
#pragma once

#include <string>

#include "cli/cli.h"
#include "platform/file_system.h"

namespace tarvo {

// Priority prefixes: failures are errors, completions are information.
inline constexpr char kJournalError[] = "<3>";
inline constexpr char kJournalInfo[] = "<6>";

// Whether `fd` is the stream that `journalStream` (the value of
// JOURNAL_STREAM, "<device>:<inode>" in decimal, or null when unset) names.
// Anything else, a malformed value included, is not the journal.
bool isJournalStream(FileSystem& fs, int fd, const char* journalStream);

// fdSink(fd), with `priority` put in front of each write when `fd` is the
// journal stream. (The status report, several lines in one write, gets it on
// its first line only; the journal files the others at the unit's level.)
LineSink journalSink(FileSystem& fs, int fd, const char* journalStream, std::string priority);

}  // namespace tarvo
