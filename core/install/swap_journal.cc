#include "core/install/swap_journal.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace miravo {
namespace {

// wire format: do not change (journals outlive the program that wrote them)
constexpr std::string_view kHeader = "miravo update journal 1";
constexpr std::string_view kFileLine = "file ";
constexpr std::string_view kSwapLine = "swap";
constexpr std::string_view kCommittedLine = "committed";
// A journal is a few lines per listed file; anything larger was not written by us.
constexpr size_t kMaxJournalBytes = 1 << 20;

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadAll(int fd, std::string* out) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > kMaxJournalBytes) return false;
  }
}

enum class Phase { kDownloading, kSwapping, kCommitted };

struct Parsed {
  std::vector<SwapJournalFile> files;
  Phase phase = Phase::kDownloading;
};

// Only whole lines count: a phase line cut by a crash reads as the phase before it.
bool Parse(std::string_view text, Parsed* out) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // the cut last line
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (lines.empty() || lines[0] != kHeader) return false;
  Parsed parsed;
  size_t i = 1;
  for (; i < lines.size() && lines[i].starts_with(kFileLine); ++i) {
    std::string_view rest = lines[i].substr(kFileLine.size());
    if (rest.size() < 3 || (rest[0] != '0' && rest[0] != '1') || rest[1] != ' ') return false;
    parsed.files.push_back({std::string(rest.substr(2)), rest[0] == '1'});
  }
  if (i < lines.size() && lines[i] == kSwapLine) {
    parsed.phase = Phase::kSwapping;
    ++i;
    if (i < lines.size() && lines[i] == kCommittedLine) {
      parsed.phase = Phase::kCommitted;
      ++i;
    }
  }
  if (i != lines.size()) return false;
  *out = std::move(parsed);
  return true;
}

// One pass over the files; every step is one that a repeat finds done.
bool Repair(InstallFolder* folder, const Parsed& journal) {
  bool ok = true;
  for (const SwapJournalFile& f : journal.files) {
    const std::string backup = f.name + kSwapBackupSuffix;
    if (journal.phase == Phase::kSwapping) {
      if (f.had_old) {
        struct stat st;
        // Renaming a hard link over its own inode leaves both names: the unlink below
        // takes the backup name away then.
        if (folder->Stat(backup, &st) && !folder->Rename(backup, f.name)) ok = false;
      } else if (!folder->Unlink(f.name)) {
        ok = false;
      }
    }
    if (!folder->Unlink(f.name + kSwapTempSuffix)) ok = false;
    if (journal.phase != Phase::kDownloading && !folder->Unlink(backup)) ok = false;
  }
  return folder->Sync() && ok;
}

// A journal killed before it took its name: removed unless its updater still runs.
void RemoveUnusedTemporary(InstallFolder* folder) {
  const int fd = folder->OpenForRead(kSwapJournalTempName);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)folder->Unlink(kSwapJournalTempName);
  ::close(fd);
}

}  // namespace

std::unique_ptr<SwapJournal> SwapJournal::Begin(InstallFolder* folder, const std::vector<SwapJournalFile>& files) {
  struct stat st;
  if (folder->Stat(kSwapJournalName, &st)) return nullptr;  // recover it first
  std::string text(kHeader);
  text += '\n';
  for (const SwapJournalFile& f : files) {
    if (f.name.empty() || f.name.find('\n') != std::string::npos) return nullptr;
    text += std::string(kFileLine) + (f.had_old ? "1 " : "0 ") + f.name + "\n";
  }
  if (!folder->Unlink(kSwapJournalTempName)) return nullptr;
  const int fd = folder->CreateExclusive(kSwapJournalTempName);
  if (fd < 0) return nullptr;
  std::unique_ptr<SwapJournal> journal(new SwapJournal(folder, fd));
  // Locked before it takes the journal's name, so that no start ever sees it unlocked
  // while this updater runs.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, text) || ::fsync(fd) != 0 ||
      !folder->Rename(kSwapJournalTempName, kSwapJournalName) || !folder->Sync()) {
    (void)folder->Unlink(kSwapJournalTempName);
    return nullptr;
  }
  return journal;
}

SwapJournal::~SwapJournal() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with the descriptor
}

bool SwapJournal::Append(std::string_view line) {
  std::string text(line);
  text += '\n';
  return WriteAll(fd_, text) && ::fdatasync(fd_) == 0;
}

bool SwapJournal::MarkSwapping() { return Append(kSwapLine); }
bool SwapJournal::MarkCommitted() { return Append(kCommittedLine); }

bool SwapJournal::Remove() { return folder_->Unlink(kSwapJournalName) && folder_->Sync(); }


SwapRecovery RecoverInterruptedSwap(InstallFolder* folder) {
  if (folder == nullptr || !folder->ok()) return SwapRecovery::kFailed;
  RemoveUnusedTemporary(folder);
  const int fd = folder->OpenForRead(kSwapJournalName);
  if (fd < 0) return errno == ENOENT ? SwapRecovery::kNone : SwapRecovery::kFailed;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return SwapRecovery::kBusy;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return SwapRecovery::kFailed;
  if (st.st_nlink == 0) return SwapRecovery::kNone;  // its updater finished meanwhile
  std::string text;
  Parsed journal;
  if (!ReadAll(fd, &text) || !Parse(text, &journal)) return SwapRecovery::kFailed;
  if (!Repair(folder, journal)) return SwapRecovery::kFailed;
  if (!folder->Unlink(kSwapJournalName) || !folder->Sync()) return SwapRecovery::kFailed;
  return journal.phase == Phase::kSwapping ? SwapRecovery::kRolledBack : SwapRecovery::kCleaned;
}

}  // namespace miravo
