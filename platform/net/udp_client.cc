#include "platform/net/udp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/net/event_loop.h"
#include "platform/net/net_trace.h"
#include "platform/net/sink_gate.h"
#include "platform/net/socket_table.h"
#include "platform/net/socks5_client.h"
#include "platform/net/socks5_codec.h"

namespace miravo::net_internal {
namespace {

// Largest payload of one IPv4 UDP datagram.
constexpr uint32_t kMaxDatagram = 65507;
// Datagrams read with one system call; each slot holds the largest datagram.
constexpr unsigned kBatch = 16;
constexpr size_t kSlotBytes = 65536;
// Batches read from one socket before the others get their turn.
constexpr int kBatchesPerWake = 4;

// Event loop tags: handle << 2 | kind.
constexpr uint64_t kKindData = 0;
constexpr uint64_t kKindControl = 1;

uint64_t Tag(ZqSocket handle, uint64_t kind) { return (static_cast<uint64_t>(handle) << 2) | kind; }

std::atomic<UdpCreateHook> g_hook{nullptr};
std::atomic<void*> g_hook_ctx{nullptr};

struct Entry {
  ZqSocket handle = 0;
  std::shared_ptr<OsSocket> udp;
  // Proxied sockets only: the association's TCP connection and the relay.
  std::shared_ptr<OsSocket> control;
  sockaddr_in relay{};
  std::atomic<bool> relay_lost{false};

  bool via_proxy() const { return control != nullptr; }
};

class UdpClient final : public ZqUdpClient, private EventLoopHandler {
 public:
  explicit UdpClient(const UdpClientOptions& options) : options_(options) {}

  bool Start() {
    slots_.reset(new uint8_t[kBatch * kSlotBytes]);  // left uninitialised: pages come as used
    return loop_.Start();
  }

  ~UdpClient() override {
    std::map<ZqSocket, std::shared_ptr<Entry>> entries;
    {
      MutexLock lock(&mu_);
      entries.swap(entries_);
    }
    for (auto& [handle, entry] : entries) UnregisterLocalName(handle);
  }

  // The loop's release rule (event_loop.h): never waits for a callback running on the
  // object's thread; nothing is delivered after it.
  void Release() override { loop_.Release(gate_.CloseNoWait()); }

  int32_t Open(const char* local_addr, uint16_t port, ZqSocket* handle) override {
    if (handle == nullptr) return kZqErrInvalid;
    auto entry = std::make_shared<Entry>();
    int32_t result = Bind(local_addr, port, &entry->udp);
    if (result != kZqOk) return result;
    return Add(std::move(entry), handle);
  }

  int32_t OpenViaProxy(const char* local_addr, uint16_t port, ZqSocket* handle, int proxy_type,
                       const char* proxy_addr, uint16_t proxy_port, const char* user,
                       const char* password) override {
    if (handle == nullptr || proxy_type != kZqProxySocks5 || proxy_port == 0) return kZqErrInvalid;
    const uint32_t proxy = ZqDns2UL(proxy_addr);
    if (proxy == 0) return kZqErrAddrNotAvail;
    auto entry = std::make_shared<Entry>();
    int32_t result = Bind(local_addr, port, &entry->udp);
    if (result != kZqOk) return result;
    Socks5Association association;
    result = Socks5Associate(proxy, proxy_port, user, password, options_.proxy_timeout_ms, &association);
    if (result != kZqOk) return result;
    entry->control = std::move(association.control);
    entry->relay = MakeSockaddr(association.relay_addr, association.relay_port);
    return Add(std::move(entry), handle);
  }

  void Close(ZqSocket handle) override {
    std::shared_ptr<Entry> entry;
    {
      MutexLock lock(&mu_);
      auto it = entries_.find(handle);
      if (it == entries_.end()) return;
      entry = std::move(it->second);
      entries_.erase(it);
      loop_.Remove(entry->udp->fd());
      if (entry->control) loop_.Remove(entry->control->fd());
    }
    UnregisterLocalName(handle);
    // The descriptors close when the last user (maybe a send in flight) lets go.
  }

  int32_t SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data,
                 uint32_t length) override {
    if (data == nullptr && length > 0) return -1;
    std::shared_ptr<Entry> entry = Find(handle);
    if (!entry) return -1;
    sockaddr_in to = MakeSockaddr(addr, port);
    if (!entry->via_proxy()) {
      if (length > kMaxDatagram) return -1;
      ssize_t n = ::sendto(entry->udp->fd(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      return n < 0 ? -1 : static_cast<int32_t>(n);
    }
    if (length > kMaxDatagram - kSocksUdpHeaderIpv4 || entry->relay_lost.load()) return -1;
    uint8_t header[kSocksUdpHeaderIpv4];
    WriteSocksUdpHeader(addr, port, header);
    iovec parts[2] = {{header, sizeof(header)}, {const_cast<uint8_t*>(data), length}};
    msghdr msg{};
    msg.msg_name = &entry->relay;
    msg.msg_namelen = sizeof(entry->relay);
    msg.msg_iov = parts;
    msg.msg_iovlen = 2;
    ssize_t n = ::sendmsg(entry->udp->fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < static_cast<ssize_t>(sizeof(header))) return -1;
    return static_cast<int32_t>(n - static_cast<ssize_t>(sizeof(header)));
  }

  void SetSink(DatagramSink* sink) override { gate_.Set(sink); }

  int32_t SetReceiveBuffer(ZqSocket handle, int32_t bytes) override {
    std::shared_ptr<Entry> entry = Find(handle);
    if (!entry || bytes <= 0) return -1;
    return SizeReceiveBuffer(entry->udp->fd(), bytes);
  }

 private:
  std::shared_ptr<Entry> Find(ZqSocket handle) {
    MutexLock lock(&mu_);
    auto it = entries_.find(handle);
    return it == entries_.end() ? nullptr : it->second;
  }

  // Best effort: forced beyond the system's cap when the process may, else as large as the
  // cap allows. Answers the usable bytes granted (the kernel reports twice the usable
  // size), -1 when it cannot tell.
  static int32_t SizeReceiveBuffer(int fd, int wanted) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof(wanted)) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof(wanted));
    }
    int granted = 0;
    socklen_t length = sizeof(granted);
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return -1;
    if (granted / 2 < wanted) {
      NetTrace("udp: receive buffer %d bytes of %d asked (raise net.core.rmem_max)", granted / 2, wanted);
    }
    return granted / 2;
  }

  int32_t Bind(const char* local_addr, uint16_t port, std::shared_ptr<OsSocket>* out) {
    uint32_t addr = 0;
    if (!ParseLocalAddress(local_addr, &addr)) return kZqErrAddrNotAvail;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoToResult(errno);
    auto sock = std::make_shared<OsSocket>(fd);
    if (options_.receive_buffer_bytes > 0) (void)SizeReceiveBuffer(fd, options_.receive_buffer_bytes);
    sockaddr_in sa = MakeSockaddr(addr, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return ErrnoToResult(errno);
    *out = std::move(sock);
    return kZqOk;
  }

  int32_t Add(std::shared_ptr<Entry> entry, ZqSocket* handle) {
    entry->handle = NewSocketHandle();
    {
      MutexLock lock(&mu_);
      if (!loop_.Add(entry->udp->fd(), EPOLLIN, Tag(entry->handle, kKindData))) return ErrnoToResult(errno);
      if (entry->control &&
          !loop_.Add(entry->control->fd(), EPOLLIN | EPOLLRDHUP, Tag(entry->handle, kKindControl))) {
        const int err = errno;
        loop_.Remove(entry->udp->fd());
        return ErrnoToResult(err);
      }
      entries_[entry->handle] = entry;
    }
    RegisterLocalName(entry->handle, entry->udp);
    *handle = entry->handle;
    return kZqOk;
  }

  // EventLoopHandler, on the object's thread.
  void OnLoopStart() override { gate_.BindCallbackThread(); }

  void OnReady(uint64_t tag, uint32_t /*events*/) override {
    std::shared_ptr<Entry> entry = Find(static_cast<ZqSocket>(tag >> 2));
    if (!entry) return;  // closed since the event was queued
    if ((tag & 3) == kKindControl) {
      WatchControl(*entry);
    } else {
      Receive(*entry);
    }
  }

  // The association lives as long as its TCP connection. Anything the proxy sends there is
  // read and ignored; when it closes, sends on the handle fail from then on.
  void WatchControl(Entry& entry) {
    uint8_t scratch[256];
    ssize_t n = ::recv(entry.control->fd(), scratch, sizeof(scratch), MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    if (!entry.relay_lost.exchange(true)) {
      NetTrace("socks5: control connection of socket %u closed; the proxy dropped the association", entry.handle);
    }
    MutexLock lock(&mu_);
    loop_.Remove(entry.control->fd());
  }

  void Receive(Entry& entry) {
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_in from[kBatch];
    for (int round = 0; round < kBatchesPerWake; ++round) {
      for (unsigned i = 0; i < kBatch; ++i) {
        iovs[i] = {slots_.get() + i * kSlotBytes, kSlotBytes};
        msgs[i].msg_hdr = msghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(entry.udp->fd(), msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      // The gate is entered per datagram, not per batch: a sink that clears itself (or
      // releases the object) inside its callback must not hear the rest of the batch, and
      // an owner clearing it from outside waits for one datagram at most.
      for (int i = 0; i < n; ++i) {
        DatagramSink* sink = gate_.Enter();
        if (sink == nullptr) break;  // no sink: the rest of the batch is dropped
        Deliver(entry, sink, from[i], slots_.get() + i * kSlotBytes, msgs[i].msg_len);
        gate_.Leave();
      }
      if (static_cast<unsigned>(n) < kBatch) return;
    }
  }

  void Deliver(const Entry& entry, DatagramSink* sink, const sockaddr_in& from, const uint8_t* data,
               uint32_t length) {
    if (from.sin_family != AF_INET) return;
    if (!entry.via_proxy()) {
      sink->OnReceive(entry.handle, from.sin_addr.s_addr, ntohs(from.sin_port), data, length);
      return;
    }
    // Only the relay may speak on a proxied socket: anything else could forge a source.
    if (from.sin_addr.s_addr != entry.relay.sin_addr.s_addr || from.sin_port != entry.relay.sin_port) return;
    SocksUdpDatagram datagram;
    if (ParseSocksUdpHeader(std::span<const uint8_t>(data, length), &datagram) != SocksUdpResult::kOk) return;
    sink->OnReceive(entry.handle, datagram.addr, datagram.port, data + datagram.payload_offset,
                    length - static_cast<uint32_t>(datagram.payload_offset));
  }

  const UdpClientOptions options_;
  Mutex mu_;
  std::map<ZqSocket, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::unique_ptr<uint8_t[]> slots_;  // callback thread only
  SinkGate<DatagramSink> gate_;
  EventLoop loop_{this};
};

}  // namespace

ZqUdpClient* CreateUdpClient(const UdpClientOptions& options) {
  auto client = std::make_unique<UdpClient>(options);
  if (!client->Start()) return nullptr;  // no thread runs: the destructor is enough
  return client.release();
}

void SetUdpCreateHook(UdpCreateHook hook, void* ctx) {
  g_hook_ctx.store(ctx);
  g_hook.store(hook);
}

}  // namespace miravo::net_internal

namespace miravo {

ZqUdpClient* ZqCreateClientUdp(void* /*reserved*/) {
  net_internal::UdpCreateHook hook = net_internal::g_hook.load();
  if (hook != nullptr) return hook(net_internal::g_hook_ctx.load());
  return net_internal::CreateUdpClient(net_internal::UdpClientOptions{});
}

}  // namespace miravo
