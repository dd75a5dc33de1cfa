// The log writer behind the scrivo handles: one open log (file, standard output, debug
// channel or nothing) with its mode word, enabled flag and record sequence number. The
// exported C functions in scrivo.h are thin wrappers over this class; tests use it
// directly to drive time with a `FakeClock`.
//
// Threading: none of its own. One writer must not be used by two threads at once; the
// caller serialises (the engine holds its log lock around every call).
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "logging/scrivo.h"

namespace miravo {

enum class ScrivoSink : uint32_t {
  kNone = 0,
  kFile = SCRIVO_SINK_FILE,
  kStdout = SCRIVO_SINK_STDOUT,
  kDebugger = SCRIVO_SINK_DEBUGGER,
};

// Longest accepted file name: the platform's path limit (PATH_MAX less the terminator).
inline constexpr size_t kScrivoMaxFileNameChars = 4095;
// Header buffer; the longest header ("SEQ:" + 10 digits, date, time, "\r\n", "Data:") is
// 56 characters.
inline constexpr size_t kScrivoHeaderBufferSize = 128;
// Records up to this size (header, payload, trailer) are gathered into one stack buffer
// and written with one plain write; longer ones go out with writev.
inline constexpr size_t kScrivoRecordBufferSize = 4096;

class ScrivoWriter {
 public:
  // Opens a log; null when the file cannot be opened or created, when standard output is
  // missing, or when the file name is longer than kScrivoMaxFileNameChars. `clock` is
  // borrowed for the writer's lifetime (null: the system clock).
  static std::unique_ptr<ScrivoWriter> Open(uint32_t mode, const char* file_name, Clock* clock);

  // Closes the log: a file is flushed to disk, cut at the current position and closed;
  // for standard output only the writer's own duplicate descriptor is closed.
  ~ScrivoWriter();
  ScrivoWriter(const ScrivoWriter&) = delete;
  ScrivoWriter& operator=(const ScrivoWriter&) = delete;

  // One text record; true when the text itself was written.
  [[nodiscard]] bool WriteString(const char* text);
  // One binary record; true when the bytes were written (file sink only).
  [[nodiscard]] bool WriteBinary(const void* data, uint32_t length);
  // File sink: fsync. Otherwise nothing.
  void Flush();
  void SetRunning(bool enabled) { enabled_ = enabled; }

  uint32_t mode() const { return mode_; }
  ScrivoSink sink() const;
  uint32_t sequence() const { return sequence_; }
  // The file's path (file sink), else empty.
  const std::string& file_name() const { return file_name_; }

  // "Scrivo-%d%d%d-%d%d%d-%d.log" for the local time `now_micros` and `number` (0-99).
  static std::string DefaultFileName(int64_t now_micros, unsigned number);

 private:
  ScrivoWriter(uint32_t mode, Clock* clock) : mode_(mode), clock_(clock) {}

  // Formats the header into `out` (advancing the sequence when shown); returns its length.
  size_t FormatHeader(char (&out)[kScrivoHeaderBufferSize]);
  // Writes header, payload and trailer. Returns whether the payload was fully written.
  bool Emit(std::string_view payload, bool has_payload);
  // Local broken-down time for `now_micros`, recomputed once per second.
  void LocalTime(int64_t now_micros, struct tm* out);

  const uint32_t mode_;
  Clock* const clock_;
  bool enabled_ = false;
  uint32_t sequence_ = 0;
  int fd_ = -1;
  std::string file_name_;
  int64_t cached_second_ = INT64_MIN;
  struct tm cached_tm_ {};
};

}  // namespace miravo
