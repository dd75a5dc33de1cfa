// XmlLogWriter: writes the appends to XML log files (xml_log_file.h) on a thread of its
// own, so that the thread that stores a message (the user-interface thread) pays only for
// handing it over, whatever the file holds and however many files take the message (a
// room of 100 writes 99 transcripts per message of the user).
//
//   Queue(job) --> [ job job job ] --> writer thread: for each job and file,
//   any thread        FIFO              CheckXmlLogAhead (a file new to the process is
//                                        parsed whole outside the lock), then under the
//                                        global file lock: AppendToXmlLog (no sync);
//                                        then one fdatasync per file of the batch
//
// Jobs are written in the order queued, so the entries of one file keep their order. A
// reader that must see everything stored so far (the conversation log viewer, a day-file
// viewer, a test) calls Flush first. More than kMaxQueuedBytes waiting makes Queue wait
// for the writer: a flood costs the sender time, never unbounded memory. A file that
// cannot be written loses only that job's entries and is counted in failures().
//
// A held writer (SetHeld) writes only what a Flush waits for: a test holds it to tell a
// reader that flushes from one that does not, or to fill the queue past its bound.
//
// Threading: Queue and failures from any thread; Flush from any thread but the writer's,
// never while holding the global file lock (the writer needs it to finish). The process's
// writer (Process) lives to the end of the program and writes what is queued before it
// goes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/store/xml_log_file.h"

namespace miravo {

class XmlLogWriter {
 public:
  struct Job {
    std::vector<std::string> paths;  // each gets the same entries, in this order
    std::string root;                // the top-level element that holds them
    std::string entries;             // serialised elements
    uint64_t rotate_bytes = kXmlLogRotateBytes;
  };

  // Bytes of entries that may wait before Queue waits for the writer.
  static constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

  XmlLogWriter();
  // Writes what is queued, then ends the thread.
  ~XmlLogWriter();
  XmlLogWriter(const XmlLogWriter&) = delete;
  XmlLogWriter& operator=(const XmlLogWriter&) = delete;

  void Queue(Job job);
  // Returns once every job queued before the call is in its files.
  void Flush();
  // Files that could not be written so far.
  uint64_t failures() const { return failures_.load(std::memory_order_relaxed); }
  // While held, the thread takes jobs only for a waiting Flush (a queue past
  // kMaxQueuedBytes stays full, so senders wait). Released, it writes what is queued.
  void SetHeld(bool held);

  static XmlLogWriter* Process();

 private:
  void Run();
  void Write(const std::deque<Job>& batch);
  // The analysis cannot see that both condition variables are bound to `mu_`.
  static void WaitOn(CondVar* cv) NO_THREAD_SAFETY_ANALYSIS { cv->Wait(); }

  Mutex mu_;
  CondVar wake_{&mu_};  // a job or the stop for the writer
  CondVar done_{&mu_};  // a batch written, for Flush and a waiting Queue
  std::deque<Job> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t queued_ GUARDED_BY(mu_) = 0;   // jobs queued since the start
  uint64_t written_ GUARDED_BY(mu_) = 0;  // of those, jobs written (or failed)
  bool stop_ GUARDED_BY(mu_) = false;
  bool held_ GUARDED_BY(mu_) = false;
  int flushing_ GUARDED_BY(mu_) = 0;  // Flush calls waiting
  std::atomic<uint64_t> failures_{0};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace miravo
