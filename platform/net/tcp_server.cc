#include "platform/net/tcp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <errno.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/net/event_loop.h"
#include "platform/net/net_trace.h"
#include "platform/net/sink_gate.h"
#include "platform/net/socket_table.h"

namespace miravo::net_internal {
namespace {

// Bytes read from one connection per readiness event.
constexpr size_t kReadBytes = 64 * 1024;
// Queued bytes are kept in chunks of this size at most (larger sends keep their own).
constexpr size_t kChunkBytes = 64 * 1024;
// Chunks handed to one sendmsg.
constexpr size_t kWriteChunks = 16;
// Connections accepted per readiness event of a listener.
constexpr int kAcceptsPerWake = 64;
// Reads of kReadBytes that a closing connection's input may take per readiness event or
// before its last close; what a peer sends after our Close is read and dropped.
constexpr int kDiscardReads = 16;

constexpr uint64_t kKindListener = 1;
constexpr uint64_t kKindConn = 2;

uint64_t Tag(ZqSocket id, uint64_t kind) { return (static_cast<uint64_t>(id) << 2) | kind; }

struct Conn {
  ZqSocket id = 0;
  ZqSocket listen_id = 0;
  std::shared_ptr<OsSocket> sock;
  std::deque<std::vector<uint8_t>> queue;
  size_t front_offset = 0;  // bytes of queue.front() already written
  size_t queued = 0;        // bytes waiting in all
  uint32_t progress_tick = 0;
  bool write_armed = false;
  // Close was asked for (or a send failed): no more Send, and what arrives is read and
  // dropped instead of delivered. Unread input at the final close would make the system
  // reset the connection and throw away the bytes still on their way to the peer.
  bool closing = false;
  bool input_ended = false;  // the peer ended its side while we were closing
  // Everything went out and our side is shut: waiting for the peer's end (or the stall
  // time) before the descriptor closes, so that late input cannot reset the connection.
  bool lingering = false;
  uint32_t linger_tick = 0;
  bool reported = false;  // OnClose is owed or delivered
};

class TcpServer final : public ZqClientTcp, private EventLoopHandler {
 public:
  explicit TcpServer(const TcpServerOptions& options)
      : options_(options), clock_(options.clock != nullptr ? options.clock : SystemClock::Default()) {}

  bool Start() {
    read_buffer_.reset(new uint8_t[kReadBytes]);
    return loop_.Start();
  }

  ~TcpServer() override {
    std::map<ZqSocket, std::shared_ptr<Conn>> conns;
    std::map<ZqSocket, std::shared_ptr<OsSocket>> listeners;
    {
      MutexLock lock(&mu_);
      conns.swap(conns_);
      listeners.swap(listeners_);
    }
    for (auto& [id, conn] : conns) UnregisterLocalName(id);
    for (auto& [id, sock] : listeners) UnregisterLocalName(id);
  }

  // The loop's release rule (event_loop.h): never waits for a callback running on the
  // object's thread; nothing is delivered after it.
  void Release() override {
    const bool busy_elsewhere = gate_.CloseNoWait();
    {
      MutexLock lock(&mu_);
      released_ = true;
    }
    loop_.Release(busy_elsewhere);
  }

  int32_t Listen(const char* addr, uint16_t port, ZqSocket* socket) override {
    if (socket == nullptr) return kZqErrInvalid;
    // An IPv6 literal (such as "::1") listens on IPv6 only; anything else is IPv4.
    in6_addr local6{};
    const bool v6 = addr != nullptr && std::strchr(addr, ':') != nullptr && ::inet_pton(AF_INET6, addr, &local6) == 1;
    uint32_t local = 0;
    if (!v6 && !ParseLocalAddress(addr, &local)) return kZqErrAddrNotAvail;
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoToResult(errno);
    auto sock = std::make_shared<OsSocket>(fd);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));  // restarts reuse TIME_WAIT ports
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
      sockaddr_in6 sa6{};
      sa6.sin6_family = AF_INET6;
      sa6.sin6_port = htons(port);
      sa6.sin6_addr = local6;
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa6), sizeof(sa6)) != 0) return ErrnoToResult(errno);
    } else {
      sockaddr_in sa = MakeSockaddr(local, port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) return ErrnoToResult(errno);
    }
    if (::listen(fd, SOMAXCONN) != 0) return ErrnoToResult(errno);
    const ZqSocket id = NewSocketHandle();
    {
      MutexLock lock(&mu_);
      if (released_) return kZqErrGeneric;
      if (!loop_.Add(fd, EPOLLIN, Tag(id, kKindListener))) return ErrnoToResult(errno);
      listeners_[id] = sock;
    }
    RegisterLocalName(id, sock);
    *socket = id;
    return kZqOk;
  }

  void Close(ZqSocket socket) override {
    std::shared_ptr<OsSocket> listener;
    {
      MutexLock lock(&mu_);
      auto lit = listeners_.find(socket);
      if (lit != listeners_.end()) {
        listener = std::move(lit->second);
        listeners_.erase(lit);
        disarmed_.erase(socket);
        loop_.Remove(listener->fd());
      } else {
        auto it = conns_.find(socket);
        if (it == conns_.end() || it->second->closing) return;
        it->second->closing = true;
        close_requests_.push_back(socket);
      }
    }
    if (listener) {
      UnregisterLocalName(socket);
      return;
    }
    loop_.Wake();
  }

  int32_t Send(ZqSocket socket, const uint8_t* data, uint32_t length) override {
    if (data == nullptr && length > 0) return -1;
    int32_t result = -1;
    bool wake = false;
    {
      MutexLock lock(&mu_);
      if (released_) return -1;
      auto it = conns_.find(socket);
      if (it == conns_.end() || it->second->closing) return -1;
      Conn& conn = *it->second;
      if (length == 0) return 0;
      if (conn.queued + length > options_.max_queued_bytes) return -1;
      size_t written = 0;
      if (conn.queued == 0) {
        ssize_t n = ::send(conn.sock->fd(), data, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          // The connection is dead; the thread closes it and reports it.
          conn.closing = true;
          close_requests_.push_back(socket);
          wake = true;
        } else {
          written = n < 0 ? 0 : static_cast<size_t>(n);
          result = static_cast<int32_t>(length);
        }
      } else {
        result = static_cast<int32_t>(length);
      }
      if (result >= 0 && written < length) wake = Enqueue(conn, data + written, length - written);
    }
    if (wake) loop_.Wake();
    return result;
  }

  void SetSink(TcpServerSink* sink) override { gate_.Set(sink); }

  size_t QueuedBytes(ZqSocket socket) {
    MutexLock lock(&mu_);
    auto it = conns_.find(socket);
    return it == conns_.end() ? 0 : it->second->queued;
  }

  size_t PendingBytes(ZqSocket socket) {
    MutexLock lock(&mu_);
    auto it = conns_.find(socket);
    if (it == conns_.end()) return 0;
    int unsent = 0;  // in the system's send buffer, not yet sent (the peer's window is full)
    if (::ioctl(it->second->sock->fd(), SIOCOUTQNSD, &unsent) != 0 || unsent < 0) unsent = 0;
    return it->second->queued + static_cast<size_t>(unsent);
  }

 private:
  // Queues bytes; answers whether the thread must be woken (first bytes waiting: the stall
  // check must start).
  bool Enqueue(Conn& conn, const uint8_t* data, size_t length) REQUIRES(mu_) {
    const bool was_empty = conn.queued == 0;
    if (!conn.queue.empty() && conn.queue.back().size() + length <= kChunkBytes) {
      conn.queue.back().insert(conn.queue.back().end(), data, data + length);
    } else {
      std::vector<uint8_t> chunk;
      chunk.reserve(std::max(length, std::min(kChunkBytes, options_.max_queued_bytes)));
      chunk.assign(data, data + length);
      conn.queue.push_back(std::move(chunk));
    }
    conn.queued += length;
    if (!was_empty) return false;
    conn.progress_tick = clock_->TickCount();
    SetWriteInterest(conn, true);
    const bool first_pending = pending_.empty();
    pending_.insert(conn.id);
    return first_pending;
  }

  void SetWriteInterest(Conn& conn, bool on) REQUIRES(mu_) {
    if (conn.write_armed == on) return;
    conn.write_armed = on;
    const uint32_t events =
        (conn.input_ended ? 0u : static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP)) | (on ? EPOLLOUT : 0u);
    (void)loop_.Modify(conn.sock->fd(), events, Tag(conn.id, kKindConn));
  }

  // EventLoopHandler, on the object's thread.
  void OnLoopStart() override { gate_.BindCallbackThread(); }

  int WaitTimeoutMs() override {
    MutexLock lock(&mu_);
    const bool timed = !pending_.empty() || !disarmed_.empty() || !lingering_.empty();
    return timed ? static_cast<int>(options_.check_interval_ms) : -1;
  }

  void OnReady(uint64_t tag, uint32_t events) override {
    const uint64_t kind = tag & 3;
    const auto id = static_cast<ZqSocket>(tag >> 2);
    if (kind == kKindListener) {
      AcceptAll(id);
      return;
    }
    if ((events & EPOLLOUT) != 0) Flush(id);
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP | EPOLLERR)) != 0) ReadFrom(id);
  }

  void AfterRound() override {
    HandleCloseRequests();
    CheckStalls();
    RearmListeners();
  }

  void AcceptAll(ZqSocket listen_id) {
    std::shared_ptr<OsSocket> listener;
    {
      MutexLock lock(&mu_);
      auto it = listeners_.find(listen_id);
      if (it == listeners_.end()) return;
      listener = it->second;
    }
    for (int i = 0; i < kAcceptsPerWake; ++i) {
      int fd = ::accept4(listener->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: stop listening for a moment instead of spinning on the
          // pending connection; RearmListeners tries again.
          NetTrace("tcp listener %u: accept failed (%s), pausing", listen_id, std::strerror(errno));
          MutexLock lock(&mu_);
          if (listeners_.count(listen_id) != 0) {
            (void)loop_.Modify(listener->fd(), 0, Tag(listen_id, kKindListener));
            disarmed_.insert(listen_id);
          }
        }
        return;
      }
      auto conn = std::make_shared<Conn>();
      conn->id = NewSocketHandle();
      conn->listen_id = listen_id;
      conn->sock = std::make_shared<OsSocket>(fd);
      {
        MutexLock lock(&mu_);
        if (released_) return;
        if (!loop_.Add(fd, EPOLLIN | EPOLLRDHUP, Tag(conn->id, kKindConn))) continue;
        conns_[conn->id] = conn;
      }
      RegisterLocalName(conn->id, conn->sock);
      TcpServerSink* sink = gate_.Enter();
      if (sink == nullptr) {
        // Nobody would ever hear of this connection or close it.
        Remove(conn->id, /*report=*/false);
        continue;
      }
      sink->OnAccept(conn->id, listen_id);
      gate_.Leave();
    }
  }

  void ReadFrom(ZqSocket id) {
    std::shared_ptr<Conn> conn;
    bool closing = false;
    {
      MutexLock lock(&mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      conn = it->second;
      closing = conn->closing;
    }
    if (closing) {
      Discard(id, conn.get());
      return;
    }
    ssize_t n = ::recv(conn->sock->fd(), read_buffer_.get(), kReadBytes, MSG_DONTWAIT);
    if (n > 0) {
      TcpServerSink* sink = gate_.Enter();
      if (sink == nullptr) return;
      sink->OnReceive(id, read_buffer_.get(), static_cast<uint32_t>(n));
      gate_.Leave();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    Remove(id, /*report=*/true);  // peer closed, or an error
  }

  // Reads and drops the input of a closing connection (at most kDiscardReads reads; more
  // comes with the next event). When the peer has ended its side only the flushing goes
  // on; an error ends the connection.
  void Discard(ZqSocket id, Conn* conn) {
    for (int i = 0; i < kDiscardReads; ++i) {
      ssize_t n = ::recv(conn->sock->fd(), read_buffer_.get(), kReadBytes, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        Remove(id, /*report=*/true);
        return;
      }
      bool lingering = false;
      {
        MutexLock lock(&mu_);
        lingering = conn->lingering;
        if (!lingering && !conn->input_ended) {
          conn->input_ended = true;
          const bool armed = conn->write_armed;
          conn->write_armed = !armed;  // forces the new event mask to be set
          SetWriteInterest(*conn, armed);
        }
      }
      if (lingering) Remove(id, /*report=*/true);  // both sides ended: close in order
      return;
    }
  }

  // A closed connection sent everything: our side is shut (the peer reads the end after
  // the last byte), and the descriptor closes when the peer ends its side too, or after
  // the stall time. A peer that ended already is closed at once.
  void Finish(ZqSocket id) {
    bool close_now = false;
    {
      MutexLock lock(&mu_);
      auto it = conns_.find(id);
      if (it == conns_.end() || it->second->lingering) return;
      Conn& conn = *it->second;
      close_now = conn.input_ended || ::shutdown(conn.sock->fd(), SHUT_WR) != 0;
      if (!close_now) {
        conn.lingering = true;
        conn.linger_tick = clock_->TickCount();
        lingering_.insert(id);
        conn.write_armed = true;
        SetWriteInterest(conn, false);  // input only
      }
    }
    if (close_now) Remove(id, /*report=*/true, /*drain=*/true);
  }

  // Reads and drops what waits in a connection's input before its last close, so that the
  // close ends the connection in order instead of resetting it.
  void DrainInput(int fd) {
    for (int i = 0; i < kDiscardReads; ++i) {
      ssize_t n = ::recv(fd, read_buffer_.get(), kReadBytes, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
    }
  }

  void Flush(ZqSocket id) {
    bool failed = false;
    {
      MutexLock lock(&mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      Conn& conn = *it->second;
      while (!conn.queue.empty()) {
        iovec iov[kWriteChunks];
        size_t count = 0;
        for (auto chunk = conn.queue.begin(); chunk != conn.queue.end() && count < kWriteChunks; ++chunk, ++count) {
          size_t skip = count == 0 ? conn.front_offset : 0;
          iov[count] = {chunk->data() + skip, chunk->size() - skip};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = count;
        ssize_t n = ::sendmsg(conn.sock->fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
          failed = errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
          break;
        }
        Consume(conn, static_cast<size_t>(n));
        conn.progress_tick = clock_->TickCount();
      }
      if (!failed && conn.queue.empty()) {
        pending_.erase(id);
        if (!conn.closing) {
          SetWriteInterest(conn, false);
          return;
        }
      }
      if (!failed && !conn.queue.empty()) return;
    }
    if (failed) {
      Remove(id, /*report=*/true);
    } else {
      Finish(id);  // a closed connection whose last bytes left
    }
  }

  static void Consume(Conn& conn, size_t n) {
    conn.queued -= n;
    while (n > 0) {
      std::vector<uint8_t>& front = conn.queue.front();
      size_t left = front.size() - conn.front_offset;
      if (n < left) {
        conn.front_offset += n;
        return;
      }
      n -= left;
      conn.queue.pop_front();
      conn.front_offset = 0;
    }
  }

  // Takes a connection out of every table and closes it; delivers OnClose when it is owed
  // and `report` is set. With `drain` (a close we asked for, nothing left to send) the
  // input is read first so that the system ends the connection in order.
  void Remove(ZqSocket id, bool report, bool drain = false) {
    std::shared_ptr<Conn> conn;
    bool deliver = false;
    {
      MutexLock lock(&mu_);
      auto it = conns_.find(id);
      if (it == conns_.end()) return;
      conn = std::move(it->second);
      conns_.erase(it);
      pending_.erase(id);
      lingering_.erase(id);
      loop_.Remove(conn->sock->fd());
      deliver = report && !conn->reported;
      conn->reported = true;
    }
    UnregisterLocalName(id);
    if (drain) DrainInput(conn->sock->fd());
    conn.reset();  // closes the descriptor
    if (deliver) DeliverClose(id);
  }

  void DeliverClose(ZqSocket id) {
    TcpServerSink* sink = gate_.Enter();
    if (sink == nullptr) return;
    sink->OnClose(id);
    gate_.Leave();
  }

  void HandleCloseRequests() {
    std::vector<ZqSocket> requests;
    {
      MutexLock lock(&mu_);
      requests.swap(close_requests_);
    }
    for (ZqSocket id : requests) {
      bool finish = false;
      bool deliver = false;
      {
        MutexLock lock(&mu_);
        auto it = conns_.find(id);
        if (it == conns_.end()) continue;
        Conn& conn = *it->second;
        deliver = !conn.reported;
        conn.reported = true;
        if (!conn.lingering) {
          finish = conn.queued == 0;
          if (!finish) {
            // The queued bytes still go out (input is dropped meanwhile), then we finish.
            conn.write_armed = false;
            SetWriteInterest(conn, true);
          }
        }
      }
      if (finish) Finish(id);
      if (deliver) DeliverClose(id);
    }
  }

  void CheckStalls() {
    std::vector<ZqSocket> stalled;
    std::vector<ZqSocket> ended;
    {
      MutexLock lock(&mu_);
      const uint32_t now = clock_->TickCount();
      for (ZqSocket id : pending_) {
        auto it = conns_.find(id);
        if (it != conns_.end() && now - it->second->progress_tick >= options_.stall_timeout_ms) {
          stalled.push_back(id);
        }
      }
      for (ZqSocket id : lingering_) {
        auto it = conns_.find(id);
        if (it != conns_.end() && now - it->second->linger_tick >= options_.stall_timeout_ms) {
          ended.push_back(id);
        }
      }
    }
    for (ZqSocket id : stalled) {
      NetTrace("tcp connection %u: no send progress for %u ms, closed", id, options_.stall_timeout_ms);
      Remove(id, /*report=*/true);
    }
    // The peer of a finished connection never ended its side: close anyway.
    for (ZqSocket id : ended) Remove(id, /*report=*/true, /*drain=*/true);
  }

  void RearmListeners() {
    MutexLock lock(&mu_);
    for (ZqSocket id : disarmed_) {
      auto it = listeners_.find(id);
      if (it == listeners_.end()) continue;
      (void)loop_.Modify(it->second->fd(), EPOLLIN, Tag(id, kKindListener));
    }
    disarmed_.clear();
  }

  const TcpServerOptions options_;
  Clock* const clock_;
  Mutex mu_;
  std::map<ZqSocket, std::shared_ptr<Conn>> conns_ GUARDED_BY(mu_);
  std::map<ZqSocket, std::shared_ptr<OsSocket>> listeners_ GUARDED_BY(mu_);
  std::set<ZqSocket> pending_ GUARDED_BY(mu_);    // connections with queued bytes
  std::set<ZqSocket> lingering_ GUARDED_BY(mu_);  // finished connections awaiting the peer's end
  std::set<ZqSocket> disarmed_ GUARDED_BY(mu_);   // listeners paused after accept failures
  std::vector<ZqSocket> close_requests_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
  std::unique_ptr<uint8_t[]> read_buffer_;  // object's thread only
  SinkGate<TcpServerSink> gate_;
  EventLoop loop_{this};
};

}  // namespace

ZqClientTcp* CreateTcpServer(const TcpServerOptions& options) {
  auto server = std::make_unique<TcpServer>(options);
  if (!server->Start()) return nullptr;  // no thread runs: the destructor is enough
  return server.release();
}

size_t TcpQueuedBytes(ZqClientTcp* server, ZqSocket socket) {
  auto* ours = dynamic_cast<TcpServer*>(server);
  return ours == nullptr ? 0 : ours->QueuedBytes(socket);
}

size_t TcpPendingBytes(ZqClientTcp* server, ZqSocket socket) {
  auto* ours = dynamic_cast<TcpServer*>(server);
  return ours == nullptr ? 0 : ours->PendingBytes(socket);
}

}  // namespace miravo::net_internal

namespace miravo {

ZqClientTcp* ZqCreateClientTcp() { return net_internal::CreateTcpServer(net_internal::TcpServerOptions{}); }

}  // namespace miravo
