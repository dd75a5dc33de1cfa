// LogBudget: how much the engine log may grow, whoever causes the lines. Every record is
// charged to a window of time; within one window the log takes at most
// max_window_bytes, past that records are only counted, and the first record after the
// window (or the close) brings one summary line of what was left out. The file as a whole
// stops at max_file_bytes with one last line saying so. The per-peer limiter keeps one
// sender from filling the log; this keeps a flood of senders (hundreds of garbage
// connections a second from any local process) from filling the disk.
//
//   window:  [---- written (<= max_window_bytes) ----|-- counted --]
//            start                                    start + window_ms
//            --> "Log Limit,..." summary, then a fresh window at the next record
//   file:    [---- records and summaries ----|"Log File Full,..."]  max_file_bytes
//
// Threading: none of its own; the engine log calls it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace miravo {

struct EngineLogLimits {
  // Bytes of records one window may write: a busy healthy engine writes a few hundred
  // lines a minute, a connection flood megabytes a second.
  uint64_t max_window_bytes = uint64_t{2} << 20;
  // Length of one window (ms).
  uint32_t window_ms = 60000;
  // Bytes one log file may reach, summaries and the last line included.
  uint64_t max_file_bytes = uint64_t{128} << 20;
};

// Bytes a record takes in the file beside its payload: "Time:hh-mm-ss-mmm " and "\r\n".
inline constexpr size_t kEngineLogRecordOverhead = 20;

class LogBudget {
 public:
  explicit LogBudget(EngineLogLimits limits = {}) : limits_(limits) {}

  // A new file at `now_ms` (tick count): empty, a fresh window.
  void Start(uint32_t now_ms);
  // A record of `payload` bytes at `now_ms`: true when it may be written. Lines to write
  // before it (a summary, the file's last line) are appended to `notes`; they are
  // charged to the file already.
  [[nodiscard]] bool Admit(size_t payload, uint32_t now_ms, std::vector<std::string>* notes);
  // At the close of the file: the summary of the current window, when it left lines out.
  void Finish(std::vector<std::string>* notes);

  void SetLimits(const EngineLogLimits& limits) { limits_ = limits; }
  uint64_t file_bytes() const { return file_bytes_; }

 private:
  // Room kept at the end of the file for the summary and the last line.
  static constexpr uint64_t kNoteRoom = 512;

  void Note(std::string line, std::vector<std::string>* notes);
  void SummaryOfWindow(std::vector<std::string>* notes);

  EngineLogLimits limits_;
  uint32_t window_start_ = 0;
  uint64_t window_bytes_ = 0;
  uint64_t left_out_lines_ = 0;
  uint64_t left_out_bytes_ = 0;
  uint64_t file_bytes_ = 0;
  bool file_full_ = false;
};

}  // namespace miravo
