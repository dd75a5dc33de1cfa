/*
 * Maps process-wide handle numbers to objects that can report a socket's local address, and holds
 * stateless conversions for socket code. A handle comes from an atomic counter, is registered with
 * a weak reference and is erased on unregistering. ZqGetSkName turns that weak reference into a
 * strong one under the table's mutex, then queries it after the mutex is released.
 */
#include "platform/net/socket_table.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace miravo::net_internal {
namespace {

struct NameTable {
  std::mutex mu;
  std::unordered_map<ZqSocket, std::weak_ptr<LocalNameSource>> entries;
};

NameTable& Table() {
  static NameTable* table = new NameTable;  // never destroyed: objects may outlive statics
  return *table;
}

std::atomic<uint32_t> g_next_handle{1};

}  // namespace

OsSocket::~OsSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool OsSocket::LocalName(uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  // Both outputs stay untouched on failure, and a socket of another family counts as a failure
  // because its bytes would not fit sockaddr_in's layout.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.sin_family != AF_INET) {
    return false;
  }
  if (addr != nullptr) *addr = sa.sin_addr.s_addr;
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return true;
}

ZqSocket NewSocketHandle() {
  uint32_t handle = g_next_handle.fetch_add(1);
  // fetch_add answers the old value: after 4294967295 the counter wraps, this call draws 0 and the
  // second draw gives 1.
  if (handle == 0) handle = g_next_handle.fetch_add(1);  // after 2^32 handles; 0 stays "none"
  return handle;
}

void RegisterLocalName(ZqSocket handle, std::weak_ptr<LocalNameSource> source) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  table.entries[handle] = std::move(source);
}

void UnregisterLocalName(ZqSocket handle) {
  NameTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mu);
  table.entries.erase(handle);
}

int32_t ErrnoToResult(int err) {
  switch (err) {
    case EADDRINUSE:
      return kZqErrAddrInUse;
    case EADDRNOTAVAIL:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return kZqErrAddrNotAvail;
    case EACCES:
    case EPERM:
      return kZqErrAccess;
    case EINVAL:
    case EAFNOSUPPORT:
      return kZqErrInvalid;
    case ECONNREFUSED:
      return kZqErrConnRefused;
    case ETIMEDOUT:
      return kZqErrTimedOut;
    default:
      return kZqErrGeneric;
  }
}

bool ParseLocalAddress(const char* text, uint32_t* addr) {
  if (text == nullptr || text[0] == '\0') {
    *addr = htonl(INADDR_ANY);
    return true;
  }
  in_addr parsed{};
  if (::inet_pton(AF_INET, text, &parsed) == 1) {
    *addr = parsed.s_addr;
    return true;
  }
  uint32_t resolved = ZqDns2UL(text);
  if (resolved == 0) return false;
  *addr = resolved;
  return true;
}

sockaddr_in MakeSockaddr(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  return sa;
}

}  // namespace miravo::net_internal

namespace miravo {

bool ZqGetSkName(ZqSocket handle, uint32_t* addr, uint16_t* port) {
  if (handle == 0 || port == nullptr) return false;
  std::shared_ptr<net_internal::LocalNameSource> source;
  {
    net_internal::NameTable& table = net_internal::Table();
    std::lock_guard<std::mutex> lock(table.mu);
    auto it = table.entries.find(handle);
    if (it == table.entries.end()) return false;
    // The strong reference outlives this block, so the source cannot die during LocalName, and if
    // it is the last one, the destructor runs without the table's mutex held.
    source = it->second.lock();
  }
  if (!source) return false;
  uint32_t a = 0;
  uint16_t p = 0;
  if (!source->LocalName(&a, &p)) return false;
  if (addr != nullptr) *addr = a;
  *port = p;
  return true;
}

}  // namespace miravo
