/*
 * Keeps one process-wide log state behind a mutex and turns calls from different threads into
 * records of a dated text file. Public methods take the lock and hand on to the helpers ending in
 * Locked, which expect it held and must not call back into a method that takes it. Text is
 * formatted into a shared buffer, charged to the budget and then written through scrivo. Records
 * reach a file only between Init, which closes the previous log, purges old ones and opens the
 * next, and Close, which writes the budget's last notes.
 */
#include "engine/log/engine_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "base/file_ops.h"
#include "base/user_dirs.h"
#include "logging/debug/debug_channel.h"
#include "logging/scrivo.h"

namespace miravo {
namespace {

constexpr char kVersionBanner[] = "Version------------->20061102";
constexpr char kLogNameFormat[] = "%04d-%02d-%02d %02d.%02d.%02d.txt";
// "YYYY-MM-DD HH.MM.SS.txt"
constexpr size_t kLogNameLength = 23;

// A null handle means that no log is open. file_name and install_dir keep their values after a
// close. The clock is borrowed, so it must outlive every call that reads it.
struct LogState {
  Mutex mu;
  ScrivoLog* handle GUARDED_BY(mu) = nullptr;
  std::string file_name GUARDED_BY(mu);
  std::string install_dir GUARDED_BY(mu);
  std::string folder GUARDED_BY(mu);  // empty: the default folder
  Clock* clock GUARDED_BY(mu) = nullptr;
  LogBudget budget GUARDED_BY(mu);
  char line[kEngineLogLineBufferSize] GUARDED_BY(mu);
};

// Created on first use and never destroyed, so that threads still logging while the
// process exits find it alive.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

struct tm LocalTm(int64_t now_micros) {
  time_t seconds = static_cast<time_t>(now_micros / 1000000);
  struct tm t {};
  localtime_r(&seconds, &t);
  return t;
}

Clock* ClockLocked(LogState& s) REQUIRES(s.mu) { return s.clock != nullptr ? s.clock : SystemClock::Default(); }

// Charges a record of `payload` bytes to the budget and writes the notes it hands back
// (a summary of what was left out, the file's last line). True when the record may follow.
bool AdmitLocked(LogState& s, size_t payload) REQUIRES(s.mu) {
  std::vector<std::string> notes;
  // The budget's windows run on the tick count, not on wall time. Its notes go straight to scrivo
  // before the answer is returned, so they stand ahead of the caller's record and are written even
  // when that record is refused.
  const bool admitted = s.budget.Admit(payload, ClockLocked(s)->TickCount(), &notes);
  for (const std::string& note : notes) (void)ScrivoString(s.handle, note.c_str());
  return admitted;
}

// Writes the summary of the current window and closes the file.
void CloseLocked(LogState& s) REQUIRES(s.mu) {
  if (s.handle == nullptr) return;
  std::vector<std::string> notes;
  // Finish has to come before CloseScrivo, because its notes still need the open handle.
  s.budget.Finish(&notes);
  for (const std::string& note : notes) (void)ScrivoString(s.handle, note.c_str());
  CloseScrivo(s.handle);
  s.handle = nullptr;
}

void WriteRecordLocked(LogState& s, const char* text) REQUIRES(s.mu) {
  // The handle is tested first, so nothing is charged while no file is open.
  if (s.handle != nullptr && AdmitLocked(s, std::strlen(text))) (void)ScrivoString(s.handle, text);
}

// The line buffer is shared, so the lock must cover the formatting as well as the write.
void VPrintfLocked(LogState& s, const char* format, va_list args) REQUIRES(s.mu) {
  if (s.handle == nullptr || format == nullptr) return;
  // vsnprintf cuts texts that do not fit and always terminates.
  std::vsnprintf(s.line, sizeof(s.line), format, args);
  WriteRecordLocked(s, s.line);
}

void PrintfLocked(LogState& s, const char* format, ...) REQUIRES(s.mu) __attribute__((format(printf, 2, 3)));
void PrintfLocked(LogState& s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  VPrintfLocked(s, format, args);
  va_end(args);
}

// Does no bounds check: the caller must know that `text` reaches to at + count, as ParseLogName
// does after its length test.
bool ParseDigits(std::string_view text, size_t at, size_t count, int* out) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

}  // namespace

Mutex& LogLock() { return State().mu; }

void EngineLog::Init(const std::string& install_dir) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  CloseLocked(s);
  s.install_dir = install_dir;
  // The player SDK's registry import has no counterpart on this platform.
  std::string folder = s.folder.empty() ? DefaultFolder() : s.folder;
  (void)MakePrivateFolders(folder);  // failures are left to the open
  Clock* clock = ClockLocked(s);
  // One reading of the clock serves both the purge and the new name. The budget starts before the
  // banner, because the two banner lines are charged like other records.
  int64_t now = clock->NowMicros();
  s.budget.Start(clock->TickCount());
  PurgeOld(folder, now);
  s.file_name = LogPathFor(folder, now);
  s.handle = InitScrivo(kEngineLogScrivoMode, s.file_name.c_str());
  PrintfLocked(s, "%s", kVersionBanner);
  PrintfLocked(s, "Install Path:%s", install_dir.c_str());
}

void EngineLog::Close() {
  LogState& s = State();
  MutexLock lock(&s.mu);
  CloseLocked(s);
}

void EngineLog::SetLimits(const EngineLogLimits& limits) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  s.budget.SetLimits(limits);
}

void EngineLog::Printf(const char* format, ...) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  va_list args;
  va_start(args, format);
  VPrintfLocked(s, format, args);
  va_end(args);
}

void EngineLog::Print(const char* text) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  if (text != nullptr) PrintfLocked(s, "%s", text);
}

void EngineLog::DebugPrintf(const char* format, ...) {
  if (format == nullptr) return;
  // Room for the line end behind a full line.
  char line[kEngineLogLineBufferSize + 1];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, kEngineLogLineBufferSize, format, args);
  va_end(args);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, so it is capped: 9000 characters
  // give 8191, and the line end then replaces the terminator at that index.
  size_t len = static_cast<size_t>(n) < kEngineLogLineBufferSize ? static_cast<size_t>(n) : kEngineLogLineBufferSize - 1;
  line[len] = '\n';
  DebugChannelWrite(std::string_view(line, len + 1));
}

void EngineLog::Binary(const void* data, uint32_t length) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  if (s.handle != nullptr && data != nullptr && length != 0 && AdmitLocked(s, length)) {
    (void)ScrivoBinary(s.handle, data, length);
  }
}

std::string EngineLog::FileName() {
  LogState& s = State();
  MutexLock lock(&s.mu);
  return s.file_name;
}

std::string EngineLog::InstallPath(std::string_view suffix) {
  std::string path;
  {
    LogState& s = State();
    MutexLock lock(&s.mu);
    path = s.install_dir;
  }
  // No separator is added: "/opt/engine" with "\data" gives "/opt/engine/data", but with "data" it
  // gives "/opt/enginedata".
  for (char c : suffix) path.push_back(c == '\\' ? '/' : c);
  return path;
}

// A log that is already open stays in its file; the setting counts from the next Init.
void EngineLog::SetFolder(std::string folder) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  s.folder = std::move(folder);
}

std::string EngineLog::Folder() {
  LogState& s = State();
  MutexLock lock(&s.mu);
  // DefaultFolder takes no log lock, so it can be called with the lock held, here and in Init.
  return s.folder.empty() ? DefaultFolder() : s.folder;
}

std::string EngineLog::DefaultFolder() {
  const std::string state = UserStateFolder();
  return state.empty() ? "logs" : state + "/logs";
}

void EngineLog::SetClock(Clock* clock) {
  LogState& s = State();
  MutexLock lock(&s.mu);
  s.clock = clock;
}

std::string EngineLog::LogPathFor(const std::string& folder, int64_t now_micros) {
  struct tm t = LocalTm(now_micros);
  char name[64];
  std::snprintf(name, sizeof(name), kLogNameFormat, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                t.tm_sec);
  return folder + "/" + name;
}

bool EngineLog::ParseLogName(std::string_view name, int* year, int* month, int* day) {
  // YYYY-MM-DD HH.MM.SS.txt
  // 0    5  8  11 14 17 19
  if (name.size() != kLogNameLength) return false;
  if (name[4] != '-' || name[7] != '-' || name[10] != ' ' || name[13] != '.' || name[16] != '.' ||
      name.substr(19) != ".txt") {
    return false;
  }
  int y, mo, d, h, mi, se;
  if (!ParseDigits(name, 0, 4, &y) || !ParseDigits(name, 5, 2, &mo) || !ParseDigits(name, 8, 2, &d) ||
      !ParseDigits(name, 11, 2, &h) || !ParseDigits(name, 14, 2, &mi) || !ParseDigits(name, 17, 2, &se)) {
    return false;
  }
  // The day is not matched to the month, so 2023-02-31 passes; second 60 admits a leap second. The
  // outputs are written only after this test, so a refused name leaves them untouched.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  *year = y;
  *month = mo;
  *day = d;
  return true;
}

int EngineLog::PurgeOld(const std::string& folder, int64_t now_micros) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  struct tm now = LocalTm(now_micros);
  int now_year = now.tm_year + 1900;
  int now_month = now.tm_mon + 1;
  int deleted = 0;
  while (struct dirent* entry = ::readdir(dir)) {
    int year, month, day;
    if (!ParseLogName(entry->d_name, &year, &month, &day)) continue;
    // Counting months as year * 12 + month puts December 2022 (24276) before January 2023 (24277).
    // An earlier month is old however near it is: on 1 November a file of 30 October goes, while a
    // file of the 5th goes only from the 8th on.
    bool old = (now_year * 12 + now_month > year * 12 + month) ||
               (now_year == year && now_month == month && now.tm_mday > day + 2);
    if (!old) continue;
    std::string path = folder + "/" + entry->d_name;
    // Only regular files, and none that a live log (this or another process) holds.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO from stalling the
    // loop.
    if (fd < 0) continue;
    struct stat st {};
    // The shared lock is refused at once while another open holds an exclusive one. The descriptor
    // is closed only after the unlink, so the lock lasts until the name is gone.
    bool removable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    if (removable && ::unlink(path.c_str()) == 0) ++deleted;
    ::close(fd);
  }
  ::closedir(dir);
  return deleted;
}

}  // namespace miravo
