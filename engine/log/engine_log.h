// EngineLog: the streaming engine's one process-wide log, and EngineTuning, the engine's
// fixed table of 24 settings.
//
// `EngineLog::Init` makes sure the log folder exists, deletes the engine's old log files
// there, opens a new dated file "YYYY-MM-DD HH.MM.SS.txt" through scrivo (each line one
// record "Time:hh-mm-ss-mmm <text>\r\n") and writes a start-up banner. Every engine
// component then writes lines with `EngineLog::Printf`; `EngineLog::DebugPrintf` sends a
// line to the debug channel instead. Without an open log, file records are dropped
// silently. The log folder is a setting: by default "$XDG_STATE_HOME/miravo/logs", else
// "~/.local/state/miravo/logs".
//
// Threading: any. `Printf`, `Print`, `Binary`, `Init`, `Close`, `FileName` and the
// setters hold `LogLock()` for the whole call, so scrivo (which has no lock) sees one call
// at a time. `LogLock()` is always the last lock taken: callers may hold their own locks
// while logging, and nothing else is locked while it is held. `DebugPrintf` takes no lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"

namespace miravo {

// The engine's settings, read by its components and never changed. Units per entry below;
// entries 0, 7, 9 and 15 are read by nobody.
inline constexpr size_t kEngineTuningCount = 24;
inline constexpr std::array<uint32_t, kEngineTuningCount> EngineTuning = {
    300, 40, 5, 10, 1, 2, 4, 4, 60, 6, 15, 3, 15, 4, 13, 90, 300, 10, 120, 10, 100, 200, 500, 5,
};

// Indexes into EngineTuning.
namespace tuning {
inline constexpr size_t kSilenceLimitS = 1;         // 40 s: server or linked node silent longer is lost
inline constexpr size_t kPingIntervalS = 2;         // 5 s: pings to the server and to linked nodes
inline constexpr size_t kConnectTimeS = 3;          // 10 s: time allowed for connecting to a node
inline constexpr size_t kConnectPingIntervalS = 4;  // 1 s: connection pings to a node
inline constexpr size_t kResendIntervalS = 5;       // 2 s: resend of unanswered requests, range query repeat
inline constexpr size_t kNodesPerQuery = 6;         // 4 nodes (read as u16) asked for per node query
inline constexpr size_t kNodeQueryIntervalS = 8;    // 60 s: periodic node query
inline constexpr size_t kRangeFreshS = 10;          // 15 s: a range record counts as fresh
inline constexpr size_t kFirstRangeQueryDelayS = 11;  // 3 s: delay before the first range query
inline constexpr size_t kNoProgressS = 12;          // 15 s: no progress limit
inline constexpr size_t kRequestTimeoutS = 13;      // 4 s: packet request time-out, rate meter period
inline constexpr size_t kRequestAbandonS = 14;      // 13 s: an outstanding request is abandoned
inline constexpr size_t kCacheType2Packets = 16;    // 300 packets: cache registers as type 2
inline constexpr size_t kCacheRegisterIntervalS = 17;  // 10 s: cache registration interval
inline constexpr size_t kMasterChoiceLimitS = 18;   // 120 s: master-choice time limit
inline constexpr size_t kSpanSharePercent = 19;     // 10 %: share of the cached span
inline constexpr size_t kPurgeFromPacketId = 20;    // 100: lowest first packet id for moves and purges
inline constexpr size_t kPoolLivePackets = 21;      // 200 packets: enough buffered for a live channel
inline constexpr size_t kPoolOnDemandPackets = 22;  // 500 packets: enough buffered on demand
inline constexpr size_t kMmsPushWaitS = 23;         // 5 s: wait after the pool before MMS-over-HTTP data is pushed
}  // namespace tuning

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
  // Closes the log; later records are dropped. FileName() keeps the last path.
  static void Close();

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
  // The clock for file names and the purge; borrowed until replaced. Null: system clock.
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
