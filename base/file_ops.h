// File operations behind a small interface, so that tests can inject faults (a write that
// fails midway, a full disk) and check that nothing is lost.
//
// `WriteFileAtomic` is how every configuration, cache and log file of the suite is saved:
// the bytes go to a temporary file in the same folder, which is flushed and then renamed
// over the old file, so a crash or a failure at any step leaves either the old or the new
// file whole, never a mixture.
//
// Threading: any; the objects hold no state of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

class FileOps {
 public:
  virtual ~FileOps() = default;
  // open(2) semantics; returns a descriptor or -1 with errno set.
  virtual int Open(const std::string& path, int flags, mode_t mode) = 0;
  // write(2) semantics: may write less than asked.
  virtual ssize_t Write(int fd, const void* data, size_t size) = 0;
  virtual int Fsync(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  virtual int Unlink(const std::string& path) = 0;

  // The real operations of the machine; never destroyed.
  static FileOps* Default();
};

// Forwards everything to another FileOps; derive from it to override one call.
class FileOpsWrapper : public FileOps {
 public:
  explicit FileOpsWrapper(FileOps* target) : target_(target) {}
  int Open(const std::string& path, int flags, mode_t mode) override { return target_->Open(path, flags, mode); }
  ssize_t Write(int fd, const void* data, size_t size) override { return target_->Write(fd, data, size); }
  int Fsync(int fd) override { return target_->Fsync(fd); }
  int Close(int fd) override { return target_->Close(fd); }
  int Rename(const std::string& from, const std::string& to) override { return target_->Rename(from, to); }
  int Unlink(const std::string& path) override { return target_->Unlink(path); }

 private:
  FileOps* target_;
};

// Replaces the file at `path` with `bytes`: temporary file in the same folder, full write,
// fsync, rename. A new file gets `mode` (0600 for files that may hold secrets); an existing
// file keeps its own mode, narrowed to `mode` plus owner read/write (a 0600 file stays 0600).
// Returns false and leaves the old file untouched on any failure.
[[nodiscard]] bool WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                                   FileOps* ops = nullptr);

// Reads a whole file. Returns false (and leaves *out unchanged) when it cannot be read.
[[nodiscard]] bool ReadFileToString(const std::string& path, std::string* out);

// mkdir -p for the absolute folder `path`: the folders it makes get mode 0700 (those that
// exist stay as they are). False when one cannot be made.
[[nodiscard]] bool MakePrivateFolders(const std::string& path);

}  // namespace miravo
