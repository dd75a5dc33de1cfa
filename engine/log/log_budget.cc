/*
 * Decides for each log record whether it may still be written, by charging it to a running time
 * window and to the file as a whole. Records past the window's share are counted, and the counts
 * come out as one summary line in `notes`. Start resets both accounts for a new file, and Finish
 * gives the counts of the last window.
 */
#include "engine/log/log_budget.h"

#include <cstdio>

namespace miravo {

void LogBudget::Start(uint32_t now_ms) {
  window_start_ = now_ms;
  window_bytes_ = 0;
  left_out_lines_ = 0;
  left_out_bytes_ = 0;
  file_bytes_ = 0;
  file_full_ = false;
}

void LogBudget::Note(std::string line, std::vector<std::string>* notes) {
  file_bytes_ += line.size() + kEngineLogRecordOverhead;
  notes->push_back(std::move(line));
}

void LogBudget::SummaryOfWindow(std::vector<std::string>* notes) {
  if (left_out_lines_ != 0 && !file_full_) {
    char line[160];
    std::snprintf(line, sizeof(line), "Log Limit,Logged:%llu,Left Out Lines:%llu,Bytes:%llu",
                  static_cast<unsigned long long>(window_bytes_), static_cast<unsigned long long>(left_out_lines_),
                  static_cast<unsigned long long>(left_out_bytes_));
    Note(line, notes);
  }
  window_bytes_ = 0;
  left_out_lines_ = 0;
  left_out_bytes_ = 0;
}

bool LogBudget::Admit(size_t payload, uint32_t now_ms, std::vector<std::string>* notes) {
  const uint64_t bytes = payload + kEngineLogRecordOverhead;
  // Unsigned subtraction survives the wrap of the tick count: from 0xFFFFFF00 to 0x100 it gives
  // 512 ms.
  if (now_ms - window_start_ >= limits_.window_ms) {
    SummaryOfWindow(notes);
    window_start_ = now_ms;
  }
  if (file_full_) return false;
  if (file_bytes_ + bytes + kNoteRoom > limits_.max_file_bytes) {
    SummaryOfWindow(notes);
    char line[96];
    std::snprintf(line, sizeof(line), "Log File Full,Bytes:%llu,Later Lines Left Out",
                  static_cast<unsigned long long>(file_bytes_));
    Note(line, notes);
    // Set only after both notes are made, because SummaryOfWindow stays silent once the file is
    // full.
    file_full_ = true;
    return false;
  }
  if (window_bytes_ + bytes > limits_.max_window_bytes) {
    ++left_out_lines_;
    left_out_bytes_ += bytes;
    return false;
  }
  window_bytes_ += bytes;
  file_bytes_ += bytes;
  return true;
}

void LogBudget::Finish(std::vector<std::string>* notes) { SummaryOfWindow(notes); }

}  // namespace miravo
