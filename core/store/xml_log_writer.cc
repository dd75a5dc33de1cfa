#include "core/store/xml_log_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "core/util/file_locks.h"

namespace miravo {

XmlLogWriter::XmlLogWriter() : thread_([this] { Run(); }) {}

XmlLogWriter::~XmlLogWriter() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.Signal();
  thread_.join();
}

XmlLogWriter* XmlLogWriter::Process() {
  static XmlLogWriter writer;
  return &writer;
}

void XmlLogWriter::Queue(Job job) {
  {
    MutexLock lock(&mu_);
    while (queued_bytes_ > kMaxQueuedBytes && std::this_thread::get_id() != thread_.get_id()) WaitOn(&done_);
    queued_bytes_ += job.entries.size();
    queue_.push_back(std::move(job));
    ++queued_;
  }
  wake_.Signal();
}

void XmlLogWriter::Flush() {
  MutexLock lock(&mu_);
  const uint64_t target = queued_;
  if (written_ >= target) return;
  ++flushing_;
  wake_.Signal();  // a held writer takes the jobs for it
  while (written_ < target) WaitOn(&done_);
  --flushing_;
}

void XmlLogWriter::SetHeld(bool held) {
  {
    MutexLock lock(&mu_);
    held_ = held;
  }
  wake_.Signal();
}

void XmlLogWriter::Run() {
  for (;;) {
    std::deque<Job> batch;
    {
      MutexLock lock(&mu_);
      while ((queue_.empty() || (held_ && flushing_ == 0)) && !stop_) WaitOn(&wake_);
      if (queue_.empty()) return;  // stopped, and nothing left
      batch.swap(queue_);
    }
    Write(batch);
    {
      MutexLock lock(&mu_);
      for (const Job& job : batch) queued_bytes_ -= job.entries.size();
      written_ += batch.size();
    }
    done_.SignalAll();
  }
}

void XmlLogWriter::Write(const std::deque<Job>& batch) {
  std::set<std::string> written;
  for (const Job& job : batch) {
    XmlLogAppend what;
    what.root = job.root;
    what.entries = job.entries;
    what.rotate_bytes = job.rotate_bytes;
    what.sync = false;  // once per file, below
    for (const std::string& path : job.paths) {
      // The first append to a file parses it whole: not under the lock, which the
      // user-interface thread takes for every path and setting it reads.
      CheckXmlLogAhead(path, what.root, GlobalFileLock());
      ScopedLock lock(GlobalFileLock());
      if (AppendToXmlLog(path, what).ok) {
        written.insert(path);
      } else {
        failures_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
  // Outside the lock: a sync may take a while, and readers wait for nothing of it.
  for (const std::string& path : written) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    ::close(fd);
  }
}

}  // namespace miravo
