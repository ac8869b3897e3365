#include "engine/engine.h"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/hosts_block.h"
#include "platform/path.h"

namespace tarvo {

std::string Engine::dataFile(std::string_view name) const { return joinPath(dataDir, name); }

Result<FileContent> readStoredFile(const Engine& engine, std::string_view name, std::int64_t limit) {
  const std::string path = engine.dataFile(name);
  Result<FileContent> file = readRegular(*engine.fs, path, limit);
  if (!file) return file;
  // Root's files are the ones every user's status must show. The running
  // user adds nothing when that is root, and an ordinary user's own file
  // shows them nothing they could not have written themselves.
  const bool ownOwner = file->identity.owner == 0 || file->identity.owner == ::geteuid();
  if (!ownOwner || (file->identity.mode & 022) != 0) return fail("archivo no fiable: " + path);
  return file;
}

namespace {

constexpr std::string_view kChangedMeanwhile = "hosts modificado por otro programa durante la escritura";

// How long a run waits, after a rename, for programs that still hold a
// replaced file open for writing (that opened it just before, and are about
// to write): a program that writes right after it opens a file closes it
// within far less; one that holds it for good is not waited for longer.
constexpr std::chrono::milliseconds kWriterPatience{1000};

// What another program wrote at the end of a file that the run had already
// replaced. It goes where lines appended to the hosts file go, and on a line
// of its own when it began one in that file.
struct Appendix {
  std::string bytes;
  bool startsLine;
};

bool endsLine(std::string_view text) { return text.empty() || text.back() == '\n'; }

void join(LargeString& text, const Appendix& appendix) {
  if (appendix.startsLine && !endsLine(text)) text.push_back('\n');
  text.append(appendix.bytes);
}

// A file the run renamed another over, held open, and what was found
// appended to it since.
struct ReplacedFile {
  std::unique_ptr<HeldFile> file;
  std::string appended;
};

}  // namespace

// What one rewriteHosts keeps from try to try: the files it replaced, which
// other programs may still write into, and what they wrote there that the
// hosts file does not hold yet.
class HostsRewrite {
 public:
  explicit HostsRewrite(const Engine& engine) : engine_(engine) {}

  const Engine& engine() const { return engine_; }
  const std::vector<Appendix>& carried() const { return carried_; }

  // Takes `file`, which `written` has just been renamed over, and looks at
  // every file replaced so far for what other programs wrote into it.
  Result<Replaced> afterRename(std::unique_ptr<HeldFile> file, const Content& written);
  // Appends what is still carried to the hosts file in place, once the run
  // gives up replacing it: the lines are kept, behind the block.
  void appendCarried();

 private:
  void putBack(const ReplacedFile& changed, const Content& written);

  const Engine& engine_;
  std::vector<ReplacedFile> replaced_;
  std::vector<Appendix> carried_;
};

Result<Replaced> HostsRewrite::afterRename(std::unique_ptr<HeldFile> file, const Content& written) {
  FileSystem& fs = *engine_.fs;
  carried_.clear();  // the hosts file holds it now
  replaced_.push_back({std::move(file), {}});
  const auto deadline = std::chrono::steady_clock::now() + kWriterPatience;
  for (ReplacedFile& r : replaced_) {
    awaitWriters(fs, *r.file, deadline);
    std::string added;
    Result<bool> appendedOnly =
        readAppended(fs, *r.file, engine_.hostsPath, {r.file->data(), r.appended}, kMaxHostsBytes, added);
    if (!appendedOnly) return fail(appendedOnly.error());
    if (!*appendedOnly) {
      putBack(r, written);
      return fail(std::string(kChangedMeanwhile));
    }
    if (added.empty()) continue;
    const bool startsLine = r.appended.empty() ? endsLine(r.file->data()) : endsLine(r.appended);
    r.appended += added;
    carried_.push_back({std::move(added), startsLine});
  }
  return carried_.empty() ? Replaced::yes : Replaced::fileChanged;
}

// Another program rewrote `changed` after the run had replaced it: what it
// made of the file is put back, if the hosts file still begins with what
// the run wrote last; what was appended there, and what the run carried
// over from other files, is kept behind it. Otherwise the hosts file stays
// as it is, and the run fails either way.
void HostsRewrite::putBack(const ReplacedFile& changed, const Content& written) {
  FileSystem& fs = *engine_.fs;
  std::string theirs;
  Result<bool> read = readAppended(fs, *changed.file, engine_.hostsPath, {}, kMaxHostsBytes, theirs);
  Result<HeldFile> now = readHeld(fs, engine_.hostsPath, kMaxHostsBytes);
  if (!read || !now) return;
  std::string_view rest = now->data();
  bool same = true;
  bool wroteLineEnd = true;
  written([&](std::string_view piece) {
    same = rest.starts_with(piece);
    if (same && !piece.empty()) {
      rest.remove_prefix(piece.size());
      wroteLineEnd = piece.back() == '\n';
    }
    return same;
  });
  if (!same) return;
  LargeString restored(theirs.begin(), theirs.end());
  for (const ReplacedFile& r : replaced_) {
    if (&r != &changed) join(restored, {r.appended, endsLine(r.file->data())});
  }
  join(restored, {std::string(rest), wroteLineEnd});
  replaceFile(fs, engine_.hostsPath, [&](const PieceSink& put) { put(restored); }, *now);
}

void HostsRewrite::appendCarried() {
  if (carried_.empty()) return;
  LargeString lines;
  for (const Appendix& appendix : carried_) join(lines, appendix);
  appendInPlace(*engine_.fs, engine_.hostsPath, lines, carried_.front().startsLine);
}

HostsFile::HostsFile(HostsRewrite& run, HeldFile file)
    : run_(run), owned_(std::make_unique<HeldFile>(std::move(file))), file_(owned_.get()) {
  content_ = file_->data();
  if (run.carried().empty()) return;
  joined_.assign(content_);
  for (const Appendix& appendix : run.carried()) join(joined_, appendix);
  content_ = joined_;
}

Status HostsFile::writable() const { return replaceable(*file_, run_.engine().hostsPath); }

Result<Replaced> HostsFile::replace(const Content& content) {
  const Engine& engine = run_.engine();
  Result<Replaced> r = replaceFile(*engine.fs, engine.hostsPath, content, *file_);
  if (!r || *r == Replaced::fileChanged) return r;
  return run_.afterRename(std::move(owned_), content);
}

Status rewriteHosts(const Engine& engine, const std::function<Result<Replaced>(HostsFile&)>& attempt) {
  HostsRewrite run(engine);
  for (int n = 0; n < kHostsAttempts; ++n) {
    Result<HeldFile> read = readHeld(*engine.fs, engine.hostsPath, kMaxHostsBytes);
    if (!read) return fail(read.error());
    HostsFile hosts(run, std::move(*read));
    Result<Replaced> r = attempt(hosts);
    // Content that needs no change of its own (no block to take out) may
    // still carry what the file lacks.
    if (r && *r == Replaced::yes && hosts.owned_ != nullptr && !run.carried().empty())
      r = hosts.replace([&](const PieceSink& put) { put(hosts.content()); });
    if (!r) return fail(r.error());
    if (*r == Replaced::yes) return {};
  }
  run.appendCarried();
  return fail(std::string(kChangedMeanwhile));
}

}  // namespace tarvo
