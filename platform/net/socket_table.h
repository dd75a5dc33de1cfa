// Shared plumbing of the socket library: the owner of one OS descriptor, the process-wide
// handle numbers and the table that `ZqGetSkName` reads, the mapping of errno values to the
// library's result codes, and the parsing of local address texts.
//
// Threading: any; the table has its own lock and calls nothing while holding it.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "platform/net/zq_net.h"

namespace miravo::net_internal {

// Answers the local address (network order) and port (host order) of one handle.
class LocalNameSource {
 public:
  virtual ~LocalNameSource() = default;
  [[nodiscard]] virtual bool LocalName(uint32_t* addr, uint16_t* port) = 0;
};

// Owns one descriptor and closes it when the last reference goes. Shared between the
// object's tables and whoever is using the descriptor at that moment, so that a Close on
// one thread never lets another thread write into a descriptor number that got reused.
class OsSocket final : public LocalNameSource {
 public:
  explicit OsSocket(int fd) : fd_(fd) {}
  ~OsSocket() override;
  OsSocket(const OsSocket&) = delete;
  OsSocket& operator=(const OsSocket&) = delete;
  int fd() const { return fd_; }
  [[nodiscard]] bool LocalName(uint32_t* addr, uint16_t* port) override;

 private:
  const int fd_;
};

// A new handle number: process-wide, counting up from 1, never 0 and never handed out twice
// while the process runs (2^32 - 1 of them).
ZqSocket NewSocketHandle();

// The table behind ZqGetSkName. Entries are weak: a source that died answers nothing.
void RegisterLocalName(ZqSocket handle, std::weak_ptr<LocalNameSource> source);
void UnregisterLocalName(ZqSocket handle);

// errno of a failed socket call as a result code of Open, OpenViaProxy or Listen.
int32_t ErrnoToResult(int err);

// The address text of Open and Listen: null or empty is any address (INADDR_ANY), else a
// dotted address or a host name. False when it names nothing.
[[nodiscard]] bool ParseLocalAddress(const char* text, uint32_t* addr);

// A sockaddr_in of an address in network order and a port in host order.
sockaddr_in MakeSockaddr(uint32_t addr, uint16_t port);

}  // namespace miravo::net_internal
