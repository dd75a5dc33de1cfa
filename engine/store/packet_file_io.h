// PacketFileIo: the few file operations of the packet file store, behind an interface so
// that tests can make a write or a read fail (leveldb `Env` style).
//
// The real implementation creates the store's temporary file anonymously: O_TMPFILE in the
// temporary folder where the file system supports it, otherwise an exclusive mkstemp name
// beginning with "zp_" that is unlinked at once. Either way no other process can open the
// file by name, and it disappears when the descriptor is closed.
//
// Threading: any; the objects hold no state of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace miravo {

class PacketFileIo {
 public:
  virtual ~PacketFileIo() = default;
  // Creates an anonymous read-write temporary file (mode 0600) in `folder`. Returns a
  // descriptor, or -1 with errno set.
  virtual int CreateTemp(const std::string& folder) = 0;
  // pwrite(2) and pread(2) semantics: may transfer less than asked; -1 on error.
  virtual ssize_t PWrite(int fd, const void* data, size_t size, uint64_t offset) = 0;
  virtual ssize_t PRead(int fd, void* data, size_t size, uint64_t offset) = 0;
  virtual int Close(int fd) = 0;

  // The real operations of the machine; never destroyed.
  static PacketFileIo* Default();
};

// Forwards everything to another PacketFileIo; derive from it to override one call.
class PacketFileIoWrapper : public PacketFileIo {
 public:
  explicit PacketFileIoWrapper(PacketFileIo* target) : target_(target) {}
  int CreateTemp(const std::string& folder) override { return target_->CreateTemp(folder); }
  ssize_t PWrite(int fd, const void* data, size_t size, uint64_t offset) override {
    return target_->PWrite(fd, data, size, offset);
  }
  ssize_t PRead(int fd, void* data, size_t size, uint64_t offset) override {
    return target_->PRead(fd, data, size, offset);
  }
  int Close(int fd) override { return target_->Close(fd); }

 private:
  PacketFileIo* target_;
};

// The system's temporary folder: $TMPDIR when set and not empty, else "/tmp".
std::string TempFolder();

}  // namespace miravo
