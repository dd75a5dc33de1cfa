// EngineLog: the streaming engine's one process-wide log.
//
// `EngineLog::Init` makes sure the log folder exists, deletes the engine's old log files
// there, opens a new dated file "YYYY-MM-DD HH.MM.SS.txt" through scrivo (each line one
// record "Time:hh-mm-ss-mmm <text>\r\n") and writes a start-up banner. Every engine
// component then writes lines with `EngineLog::Printf`; `EngineLog::DebugPrintf` sends a
// line to the debug channel instead. Without an open log, file records are dropped
// silently. Every file record passes the log's LogBudget (log_budget.h): a window's worth
// of bytes, then a summary of what was left out; the file stops at its size cap. The log folder is a setting: by default "$XDG_STATE_HOME/miravo/logs", else
// "~/.local/state/miravo/logs".
//
// Threading: any. `Printf`, `Print`, `Binary`, `Init`, `Close`, `FileName` and the
// setters hold `LogLock()` for the whole call, so scrivo (which has no lock) sees one call
// at a time. `LogLock()` is always the last lock taken: callers may hold their own locks
// while logging, and nothing else is locked while it is held. `DebugPrintf` takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "engine/log/log_budget.h"

namespace miravo {

// The log's lock: re-entered by nobody, always taken last. Lives for the whole process.
Mutex& LogLock();

// Formatting buffer of Printf and DebugPrintf, terminator included; longer texts are cut.
inline constexpr size_t kEngineLogLineBufferSize = 8192;
// scrivo mode of the log file: file sink, append, "Time:" header, "\r\n" after each record.
inline constexpr uint32_t kEngineLogScrivoMode = 0x1000000A;  // file format: do not renumber

class EngineLog {
 public:
  // Opens a new dated log in the log folder (see above) and writes the banner. A log that
  // is still open is closed first. When scrivo cannot open the file the engine runs
  // without a log file; FileName() still names the path it would have had.
  // Thread: the host's thread.
  static void Init(const std::string& install_dir);
  // Closes the log (after the summary of the current window, when it left lines out);
  // later records are dropped. FileName() keeps the last path.
  static void Close();
  // The log's budget (log_budget.h); takes effect for the next record.
  static void SetLimits(const EngineLogLimits& limits);

  // One log record. A null format writes nothing.
  static void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // Printf("%s", text).
  static void Print(const char* text);
  // One line to the debug channel (text and "\n"); no lock, no log file needed.
  static void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
  // One binary record; nothing when no log is open, the data is null or the length is 0.
  static void Binary(const void* data, uint32_t length);

  // Full path of the current (or last) log file; empty before the first Init.
  static std::string FileName();
  // The installation folder followed by `suffix` ('\' in the suffix becomes '/').
  static std::string InstallPath(std::string_view suffix);

  // The log folder setting; an empty folder restores the default.
  static void SetFolder(std::string folder);
  static std::string Folder();
  // "$XDG_STATE_HOME/miravo/logs" (when that variable holds an absolute path), else
  // "$HOME/.local/state/miravo/logs".
  static std::string DefaultFolder();
  // The clock for file names, the purge and the budget's windows; borrowed until replaced.
  // Null: system clock.
  static void SetClock(Clock* clock);

  // Deletes the engine's old log files in `folder`: only files whose names follow
  // "YYYY-MM-DD HH.MM.SS.txt", whose date (taken from the name) lies in an earlier month
  // than the local date of `now_micros`, or in the same month more than two days back.
  // Files that another log holds open are kept. Returns the number deleted.
  static int PurgeOld(const std::string& folder, int64_t now_micros);

  // "<folder>/YYYY-MM-DD HH.MM.SS.txt" for the local time of `now_micros`.
  static std::string LogPathFor(const std::string& folder, int64_t now_micros);
  // Whether `name` is an engine log name; writes its date when it is.
  [[nodiscard]] static bool ParseLogName(std::string_view name, int* year, int* month, int* day);
};

}  // namespace miravo
