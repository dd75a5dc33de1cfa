#include "platform/cab/cab_archive.h"

#include <errno.h>
#include <fcntl.h>
#include <mspack.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace miravo {
namespace {

// The two "file names" the decompression library is given: it opens the cabinet by the
// first and the entry being extracted by the second. Nothing else can be opened.
constexpr char kCabinetName[] = "<cabinet>";
constexpr char kOutputName[] = "<entry>";

// Where the bytes of the cabinet come from.
struct Source {
  int fd = -1;        // a cabinet file, read with pread
  std::string bytes;  // or a cabinet held in memory (when fd < 0)
  off_t size = 0;
};

// Where the entry being extracted goes.
struct Sink {
  std::string* bytes = nullptr;  // appended to, up to max_bytes
  size_t max_bytes = 0;
  int fd = -1;  // or written to this descriptor (when bytes is null), up to max_bytes
  size_t written = 0;
};

// An mspack_system whose files are the Source and the current Sink. The library only
// sees pointers to the embedded `base`; the struct is standard layout so the cast back is
// sound.
struct System {
  mspack_system base;
  const Source* source;
  Sink* sink;  // null while nothing is being extracted
};

// One file handle handed to the library.
struct Handle {
  System* system;
  bool output;
  off_t position;
};

mspack_file* SysOpen(mspack_system* self, const char* filename, int mode) {
  System* sys = reinterpret_cast<System*>(self);
  bool output;
  if (std::strcmp(filename, kCabinetName) == 0 && mode == MSPACK_SYS_OPEN_READ) {
    output = false;
  } else if (std::strcmp(filename, kOutputName) == 0 && mode == MSPACK_SYS_OPEN_WRITE && sys->sink != nullptr) {
    output = true;
  } else {
    return nullptr;
  }
  Handle* h = static_cast<Handle*>(std::malloc(sizeof(Handle)));
  if (h == nullptr) return nullptr;
  *h = Handle{sys, output, 0};
  return reinterpret_cast<mspack_file*>(h);
}

// The library can call these with a null handle after a failed open on some damaged
// cabinets: answer an error rather than touch it.
void SysClose(mspack_file* file) { std::free(file); }

int SysRead(mspack_file* file, void* buffer, int bytes) {
  Handle* h = reinterpret_cast<Handle*>(file);
  if (h == nullptr || h->output || bytes < 0) return -1;
  const Source* src = h->system->source;
  if (h->position >= src->size) return 0;
  size_t want = static_cast<size_t>(bytes);
  size_t left = static_cast<size_t>(src->size - h->position);
  if (want > left) want = left;
  size_t done = 0;
  if (src->fd < 0) {
    std::memcpy(buffer, src->bytes.data() + h->position, want);
    done = want;
  } else {
    // The library takes a short read for the end of the file, so read all that is asked.
    while (done < want) {
      ssize_t n = ::pread(src->fd, static_cast<char*>(buffer) + done, want - done, h->position + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
  }
  h->position += static_cast<off_t>(done);
  return static_cast<int>(done);
}

int SysWrite(mspack_file* file, void* buffer, int bytes) {
  Handle* h = reinterpret_cast<Handle*>(file);
  if (h == nullptr) return -1;
  Sink* sink = h->system->sink;
  if (!h->output || bytes < 0 || sink == nullptr) return -1;
  size_t size = static_cast<size_t>(bytes);
  if (sink->bytes != nullptr) {
    if (size > sink->max_bytes - sink->bytes->size()) return -1;
    sink->bytes->append(static_cast<const char*>(buffer), size);
  } else {
    if (size > sink->max_bytes - sink->written) return -1;
    sink->written += size;
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::write(sink->fd, static_cast<const char*>(buffer) + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<size_t>(n);
    }
  }
  h->position += static_cast<off_t>(size);
  return bytes;
}

int SysSeek(mspack_file* file, off_t offset, int mode) {
  Handle* h = reinterpret_cast<Handle*>(file);
  if (h == nullptr || h->output) return -1;
  off_t size = h->system->source->size;
  off_t base;
  switch (mode) {
    case MSPACK_SYS_SEEK_START: base = 0; break;
    case MSPACK_SYS_SEEK_CUR: base = h->position; break;
    case MSPACK_SYS_SEEK_END: base = size; break;
    default: return -1;
  }
  // Offsets come from the cabinet's headers: anything outside the file is damage.
  if (offset < -base || offset > size - base) return -1;
  h->position = base + offset;
  return 0;
}

off_t SysTell(mspack_file* file) {
  Handle* h = reinterpret_cast<Handle*>(file);
  return h == nullptr ? -1 : h->position;
}

// The library's warnings ("... has bad checksum") are not logged: the failure comes back
// as a result.
void SysMessage(mspack_file*, const char*, ...) {}

void* SysAlloc(mspack_system*, size_t bytes) { return std::malloc(bytes); }
void SysFree(void* ptr) { std::free(ptr); }
void SysCopy(void* src, void* dest, size_t bytes) { std::memmove(dest, src, bytes); }

bool LibraryUsable() {
  static const bool usable = [] {
    int result;
    MSPACK_SYS_SELFTEST(result);
    return result == MSPACK_ERR_OK;
  }();
  return usable;
}

uint16_t DosDate(const mscabd_file& f) {
  return static_cast<uint16_t>(((f.date_y - 1980) & 0x7F) << 9 | (f.date_m & 0x0F) << 5 | (f.date_d & 0x1F));
}

uint16_t DosTime(const mscabd_file& f) {
  return static_cast<uint16_t>((f.time_h & 0x1F) << 11 | (f.time_m & 0x3F) << 5 | ((f.time_s >> 1) & 0x1F));
}

}  // namespace

struct CabArchive::Impl {
  Source source;
  System system{};
  mscab_decompressor* decompressor = nullptr;
  mscabd_cabinet* cabinet = nullptr;
  std::vector<mscabd_file*> files;

  Impl() {
    system.base = mspack_system{SysOpen, SysClose, SysRead, SysWrite, SysSeek, SysTell, SysMessage,
                                SysAlloc, SysFree, SysCopy, nullptr};
    system.source = &source;
    system.sink = nullptr;
  }
  ~Impl() {
    if (cabinet != nullptr) decompressor->close(decompressor, cabinet);
    if (decompressor != nullptr) mspack_destroy_cab_decompressor(decompressor);
    if (source.fd >= 0) ::close(source.fd);
  }

  bool Extract(size_t index, Sink* sink) {
    if (index >= files.size()) return false;
    system.sink = sink;
    int err = decompressor->extract(decompressor, files[index], kOutputName);
    system.sink = nullptr;
    return err == MSPACK_ERR_OK;
  }
};

bool CabArchive::Available() { return LibraryUsable(); }

CabArchive::CabArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CabArchive::~CabArchive() = default;

std::unique_ptr<CabArchive> CabArchive::OpenFile(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->source.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (impl->source.fd < 0) return nullptr;
  struct stat st;
  if (::fstat(impl->source.fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  impl->source.size = st.st_size;
  return OpenImpl(std::move(impl));
}

std::unique_ptr<CabArchive> CabArchive::OpenBytes(std::string_view bytes) {
  auto impl = std::make_unique<Impl>();
  impl->source.bytes.assign(bytes);
  impl->source.size = static_cast<off_t>(bytes.size());
  return OpenImpl(std::move(impl));
}

std::unique_ptr<CabArchive> CabArchive::OpenImpl(std::unique_ptr<Impl> impl) {
  if (!LibraryUsable()) return nullptr;
  impl->decompressor = mspack_create_cab_decompressor(&impl->system.base);
  if (impl->decompressor == nullptr) return nullptr;
  impl->cabinet = impl->decompressor->open(impl->decompressor, kCabinetName);
  if (impl->cabinet == nullptr) return nullptr;
  std::unique_ptr<CabArchive> archive(new CabArchive(std::move(impl)));
  for (mscabd_file* f = archive->impl_->cabinet->files; f != nullptr; f = f->next) {
    archive->impl_->files.push_back(f);
    CabEntry entry;
    entry.name = f->filename != nullptr ? f->filename : "";
    entry.size = f->length;
    entry.dos_date = DosDate(*f);
    entry.dos_time = DosTime(*f);
    entry.attributes = static_cast<uint16_t>(f->attribs);
    archive->entries_.push_back(std::move(entry));
  }
  return archive;
}

bool CabArchive::ExtractToBytes(size_t index, std::string* out, size_t max_bytes) {
  if (index >= entries_.size() || entries_[index].size > max_bytes) return false;
  std::string bytes;
  bytes.reserve(std::min<size_t>(entries_[index].size, 1u << 20));  // the stored size may lie
  Sink sink;
  sink.bytes = &bytes;
  sink.max_bytes = entries_[index].size;
  if (!impl_->Extract(index, &sink) || bytes.size() != entries_[index].size) return false;
  *out = std::move(bytes);
  return true;
}

bool CabArchive::ExtractToFd(size_t index, int fd, size_t max_bytes) {
  if (fd < 0 || index >= entries_.size() || entries_[index].size > max_bytes) return false;
  Sink sink;
  sink.fd = fd;
  sink.max_bytes = entries_[index].size;
  return impl_->Extract(index, &sink);
}

}  // namespace miravo
