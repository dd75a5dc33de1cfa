#include "platform/secret/secret_store.h"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/user_dirs.h"
#include "platform/secret/password.h"

namespace miravo {
namespace {

// Key file layout: magic, then the key. wire format: do not renumber
constexpr char kKeyMagic[4] = {'M', 'V', 'K', '1'};
constexpr size_t kKeyFileSize = sizeof(kKeyMagic) + crypto_secretbox_KEYBYTES;

constexpr int kSodiumBase64 = sodium_base64_VARIANT_ORIGINAL;

// Closes a descriptor at the end of a scope.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadFull(int fd, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteFull(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads the key from an open key file after checking what the file is: a regular file of
// `owner`, no access for group or others, exactly kKeyFileSize bytes with the magic.
bool LoadKey(int fd, uid_t owner, uint8_t* key) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != owner || (st.st_mode & 077) != 0) return false;
  if (st.st_size != static_cast<off_t>(kKeyFileSize)) return false;
  uint8_t bytes[kKeyFileSize];
  bool ok = ReadFull(fd, bytes, sizeof(bytes)) && std::memcmp(bytes, kKeyMagic, sizeof(kKeyMagic)) == 0;
  if (ok) std::memcpy(key, bytes + sizeof(kKeyMagic), crypto_secretbox_KEYBYTES);
  sodium_memzero(bytes, sizeof(bytes));
  return ok;
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates `folder` and any missing folder above it, each 0700. Existing folders are left as
// they are.
bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  std::string parent = ParentOf(folder);
  if (parent != folder && !MakeFolders(parent)) return false;
  return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

// Writes a new random key to `path`. The bytes go to a private temporary file first, which
// is then linked to `path`: link never replaces an existing name (also not a dangling
// symbolic link), so a key file appears whole or not at all, and of two processes that
// start at once exactly one wins. False with errno EEXIST when `path` exists.
bool CreateKeyFile(const std::string& path, uint8_t* key) {
  if (!MakeFolders(ParentOf(path))) return false;
  std::string tmp = path + ".tmpXXXXXX";
  int raw_fd = ::mkstemp(tmp.data());  // 0600, O_EXCL
  if (raw_fd < 0) return false;
  uint8_t bytes[kKeyFileSize];
  std::memcpy(bytes, kKeyMagic, sizeof(kKeyMagic));
  crypto_secretbox_keygen(bytes + sizeof(kKeyMagic));
  bool ok;
  {
    ScopedFd fd(raw_fd);
    ok = ::fchmod(fd.get(), 0600) == 0 && WriteFull(fd.get(), bytes, sizeof(bytes)) && ::fsync(fd.get()) == 0;
  }
  int link_errno = 0;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    link_errno = errno;
  }
  ::unlink(tmp.c_str());
  if (ok) {
    std::memcpy(key, bytes + sizeof(kKeyMagic), crypto_secretbox_KEYBYTES);
    ScopedFd dir(::open(ParentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) ::fsync(dir.get());
  }
  sodium_memzero(bytes, sizeof(bytes));
  if (link_errno != 0) errno = link_errno;
  return ok;
}

}  // namespace

SecretStore::SecretStore(const std::array<uint8_t, kKeySize>& key) : key_(key) {}

SecretStore::~SecretStore() { sodium_memzero(key_.data(), key_.size()); }

std::unique_ptr<SecretStore> SecretStore::Open(const std::string& key_path) {
  return OpenForOwner(key_path, ::geteuid());
}

std::unique_ptr<SecretStore> SecretStore::OpenForOwner(const std::string& key_path, uid_t owner) {
  static_assert(kKeySize == crypto_secretbox_KEYBYTES);
  if (key_path.empty() || sodium_init() < 0) return nullptr;
  std::array<uint8_t, kKeySize> key;
  std::unique_ptr<SecretStore> store;
  // Two rounds: when another process creates the file between our open and our create, the
  // second round reads its key.
  for (int round = 0; round < 2 && store == nullptr; ++round) {
    // O_NOFOLLOW refuses a symbolic link; O_NONBLOCK keeps a FIFO planted there from
    // blocking the open (LoadKey then refuses it as not a regular file).
    int raw_fd = ::open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw_fd >= 0) {
      ScopedFd fd(raw_fd);
      if (!LoadKey(fd.get(), owner, key.data())) break;
      store.reset(new SecretStore(key));
    } else if (errno != ENOENT) {
      break;
    } else if (CreateKeyFile(key_path, key.data())) {
      store.reset(new SecretStore(key));
    } else if (errno != EEXIST) {
      break;
    }
  }
  sodium_memzero(key.data(), key.size());
  return store;
}

std::string SecretStore::DefaultKeyPath() {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? "" : folder + "/secret.key";
}

bool SecretStore::IsProtected(std::string_view stored) { return stored.starts_with(kProtectedPrefix); }

std::string SecretStore::Protect(std::string_view plain) const {
  std::vector<uint8_t> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const uint8_t*>(plain.data()),
                        plain.size(), blob.data(), key_.data());
  std::string out(kProtectedPrefix);
  size_t b64_size = sodium_base64_ENCODED_LEN(blob.size(), kSodiumBase64);  // counts the terminator
  size_t start = out.size();
  out.resize(start + b64_size);
  sodium_bin2base64(out.data() + start, b64_size, blob.data(), blob.size(), kSodiumBase64);
  out.resize(start + b64_size - 1);
  return out;
}

bool SecretStore::Reveal(std::string_view stored, std::string* plain, SecretForm* form) const {
  if (stored.size() > kMaxStoredSize) return false;
  std::string result;
  SecretForm found;
  if (stored.empty()) {
    found = SecretForm::kEmpty;
  } else if (IsProtected(stored)) {
    std::string_view b64 = stored.substr(kProtectedPrefix.size());
    std::vector<uint8_t> blob(b64.size() / 4 * 3 + 3);
    size_t blob_size = 0;
    const char* end = nullptr;
    if (sodium_base642bin(blob.data(), blob.size(), b64.data(), b64.size(), nullptr, &blob_size, &end,
                          kSodiumBase64) != 0 ||
        end != b64.data() + b64.size()) {
      return false;
    }
    constexpr size_t kOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (blob_size < kOverhead) return false;
    result.resize(blob_size - kOverhead);
    if (crypto_secretbox_open_easy(reinterpret_cast<uint8_t*>(result.data()), blob.data() + crypto_secretbox_NONCEBYTES,
                                   blob_size - crypto_secretbox_NONCEBYTES, blob.data(), key_.data()) != 0) {
      return false;
    }
    found = SecretForm::kProtected;
  } else {
    // Legacy values: the scrambled form when it passes its check, else the text as typed.
    result = UnscramblePassword(stored);
    if (!result.empty()) {
      found = SecretForm::kScrambled;
    } else {
      result.assign(stored);
      found = SecretForm::kPlain;
    }
  }
  *plain = std::move(result);
  if (form != nullptr) *form = found;
  return true;
}

}  // namespace miravo
