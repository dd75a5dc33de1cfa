#include "logging/scrivo_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "logging/debug/debug_channel.h"
#include "logging/debug/fd_write.h"

namespace miravo {
namespace {

constexpr char kNewline[] = "\r\n";

char* AppendText(char* p, const char* text) {
  while (*text != '\0') *p++ = *text++;
  return p;
}

// Decimal digits of `value`, padded with '0' to at least `width` digits.
char* AppendUnsigned(char* p, uint32_t value, int width) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n < width) digits[n++] = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

uint32_t SinkValue(uint32_t mode) { return mode >> SCRIVO_SINK_SHIFT; }
bool TruncateOnOpen(uint32_t mode) { return ((mode >> SCRIVO_TRUNCATE_SHIFT) & 0xFu) == 1; }

// Opens an existing file for reading and writing, else creates a new one; either way the
// file is then held with an exclusive lock so that a second log (in this or another
// process) cannot write to it. Returns -1 on failure; `*held` tells whether the failure
// was another log holding the file.
int OpenLogFile(const std::string& name, bool* held) {
  *held = false;
  int fd = ::open(name.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *held = errno == EWOULDBLOCK;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<ScrivoWriter> ScrivoWriter::Open(uint32_t mode, const char* file_name, Clock* clock) {
  if (clock == nullptr) clock = SystemClock::Default();
  std::unique_ptr<ScrivoWriter> writer(new (std::nothrow) ScrivoWriter(mode, clock));
  if (!writer) return nullptr;
  switch (writer->sink()) {
    case ScrivoSink::kFile: {
      std::string name;
      int fd = -1;
      bool held = false;
      if (file_name != nullptr && file_name[0] != '\0') {
        if (std::strlen(file_name) > kScrivoMaxFileNameChars) return nullptr;
        name = file_name;
        fd = OpenLogFile(name, &held);
      } else {
        // The number tells apart logs opened in the same second. It starts from the
        // record's address; a name that another open log (of this or another process)
        // holds is passed over for the next number, so a default log never fails for
        // sharing its second with another.
        const int64_t now = clock->NowMicros();
        auto number = static_cast<unsigned>(reinterpret_cast<uintptr_t>(writer.get()) / alignof(ScrivoWriter) % 100);
        for (unsigned tries = 0; tries < 100; ++tries) {
          name = DefaultFileName(now, (number + tries) % 100);
          fd = OpenLogFile(name, &held);
          if (fd >= 0 || !held) break;
        }
      }
      if (fd < 0) return nullptr;
      off_t end = 0;
      if (TruncateOnOpen(mode)) {
        if (::ftruncate(fd, 0) != 0) {
          ::close(fd);
          return nullptr;
        }
      } else {
        end = ::lseek(fd, 0, SEEK_END);
      }
      if (end < 0 || ::lseek(fd, end, SEEK_SET) < 0) {
        ::close(fd);
        return nullptr;
      }
      writer->fd_ = fd;
      writer->file_name_ = std::move(name);
      break;
    }
    case ScrivoSink::kStdout: {
      // A duplicate, so that closing the log never closes the process's standard output.
      int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
      if (fd < 0) return nullptr;
      writer->fd_ = fd;
      break;
    }
    case ScrivoSink::kDebugger:
    case ScrivoSink::kNone:
      break;
  }
  writer->enabled_ = true;
  return writer;
}

ScrivoWriter::~ScrivoWriter() {
  if (fd_ < 0) return;
  if (sink() == ScrivoSink::kFile) {
    ::fsync(fd_);
    off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position >= 0 && ::ftruncate(fd_, position) != 0) {
      // Nothing to report to: the handle is going away.
    }
  }
  ::close(fd_);
}

ScrivoSink ScrivoWriter::sink() const {
  switch (SinkValue(mode_)) {
    case SCRIVO_SINK_FILE:
      return ScrivoSink::kFile;
    case SCRIVO_SINK_STDOUT:
      return ScrivoSink::kStdout;
    case SCRIVO_SINK_DEBUGGER:
      return ScrivoSink::kDebugger;
    default:
      return ScrivoSink::kNone;
  }
}

std::string ScrivoWriter::DefaultFileName(int64_t now_micros, unsigned number) {
  time_t seconds = static_cast<time_t>(now_micros / 1000000);
  struct tm t {};
  localtime_r(&seconds, &t);
  char name[96];
  std::snprintf(name, sizeof(name), "Scrivo-%d%d%d-%d%d%d-%u.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, number % 100);
  return name;
}

void ScrivoWriter::LocalTime(int64_t now_micros, struct tm* out) {
  int64_t second = now_micros / 1000000;
  if (now_micros < 0 && now_micros % 1000000 != 0) --second;
  if (second != cached_second_) {
    time_t t = static_cast<time_t>(second);
    localtime_r(&t, &cached_tm_);
    cached_second_ = second;
  }
  *out = cached_tm_;
}

size_t ScrivoWriter::FormatHeader(char (&out)[kScrivoHeaderBufferSize]) {
  // Every field is short and of bounded width: the longest header is 56 characters, so
  // the 128-character buffer always holds it.
  char* p = out;
  if (mode_ & SCRIVO_SHOW_SEQUENCE) {
    p = AppendText(p, "SEQ:");
    p = AppendUnsigned(p, sequence_, 7);
    *p++ = ' ';
    ++sequence_;
  }
  if (mode_ & (SCRIVO_SHOW_DATE | SCRIVO_SHOW_TIME)) {
    int64_t now = clock_->NowMicros();
    struct tm t {};
    LocalTime(now, &t);
    if (mode_ & SCRIVO_SHOW_DATE) {
      // "Date:%04d-%02d-%02d "
      p = AppendText(p, "Date:");
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_year + 1900), 4);
      *p++ = '-';
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_mon + 1), 2);
      *p++ = '-';
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_mday), 2);
      *p++ = ' ';
    }
    if (mode_ & SCRIVO_SHOW_TIME) {
      // "Time:%02d-%02d-%02d-%03d "
      int64_t micros = now % 1000000;
      if (micros < 0) micros += 1000000;
      p = AppendText(p, "Time:");
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_hour), 2);
      *p++ = '-';
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_min), 2);
      *p++ = '-';
      p = AppendUnsigned(p, static_cast<uint32_t>(t.tm_sec), 2);
      *p++ = '-';
      p = AppendUnsigned(p, static_cast<uint32_t>(micros / 1000), 3);
      *p++ = ' ';
    }
  }
  if (mode_ & SCRIVO_HEADER_NEWLINE) p = AppendText(p, kNewline);
  if (mode_ & SCRIVO_SHOW_DATA_TAG) p = AppendText(p, "Data:");
  return static_cast<size_t>(p - out);
}

bool ScrivoWriter::Emit(std::string_view payload, bool has_payload) {
  char header[kScrivoHeaderBufferSize];
  size_t header_len = FormatHeader(header);
  bool trailer = (mode_ & SCRIVO_RECORD_NEWLINE) != 0;
  if (!has_payload) payload = {};
  switch (sink()) {
    case ScrivoSink::kFile:
    case ScrivoSink::kStdout: {
      // Header, payload and trailer go out in one call, so that a record is never split
      // by another writer of the same file or standard output.
      struct iovec iov[3];
      int count = 0;
      if (header_len > 0) iov[count++] = {header, header_len};
      if (!payload.empty()) iov[count++] = {const_cast<char*>(payload.data()), payload.size()};
      if (trailer) iov[count++] = {const_cast<char*>(kNewline), 2};
      size_t wanted = header_len + payload.size();
      size_t done = 0;
      // Standard output may be a pipe whose reader has gone: that is a failed write.
      const bool may_be_pipe = sink() == ScrivoSink::kStdout;
      if (count > 0 && wanted + 2 <= kScrivoRecordBufferSize) {
        // Short records: one plain write from one buffer.
        char record[kScrivoRecordBufferSize];
        size_t len = 0;
        for (int i = 0; i < count; ++i) {
          std::memcpy(record + len, iov[i].iov_base, iov[i].iov_len);
          len += iov[i].iov_len;
        }
        struct iovec one = {record, len};
        done = WriteFully(fd_, &one, 1, may_be_pipe);
      } else if (count > 0) {
        done = WriteFully(fd_, iov, count, may_be_pipe);
      }
      return has_payload && done >= wanted;
    }
    case ScrivoSink::kDebugger: {
      std::string text(header, header_len);
      text.append(payload);
      if (trailer) text.append(kNewline);
      DebugChannelWrite(text);
      return has_payload;
    }
    case ScrivoSink::kNone:
      return false;
  }
  return false;
}

bool ScrivoWriter::WriteString(const char* text) {
  if (text == nullptr || !enabled_) return false;
  return Emit(std::string_view(text), true);
}

bool ScrivoWriter::WriteBinary(const void* data, uint32_t length) {
  if (data == nullptr || !enabled_ || (mode_ & SCRIVO_NO_BINARY)) return false;
  // Only a file takes binary payloads; other sinks get header and trailer alone.
  bool to_file = sink() == ScrivoSink::kFile;
  return Emit(std::string_view(static_cast<const char*>(data), length), to_file);
}

void ScrivoWriter::Flush() {
  if (sink() == ScrivoSink::kFile && fd_ >= 0) ::fsync(fd_);
}

}  // namespace miravo
