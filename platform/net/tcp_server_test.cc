#include "platform/net/tcp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/net/zq_net.h"
#include "testing/socket_helpers/socket_helpers.h"
#include "testing/wait/blocked_thread.h"

namespace miravo {
namespace {

using net_test::WaitUntil;

// Records every callback; may echo what it receives and close on "bye".
class RecordingTcpSink : public TcpServerSink {
 public:
  // Echo what arrives (and close on "bye") through `server`, from inside the callback.
  void EchoThrough(ZqClientTcp* server) { server_ = server; }
  void OnAccept(ZqSocket socket, ZqSocket listen_socket) override {
    std::lock_guard<std::mutex> lock(mu_);
    accepted_.push_back(socket);
    listen_of_[socket] = listen_socket;
  }
  void OnClose(ZqSocket socket) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_[socket];
  }
  void OnReceive(ZqSocket socket, const uint8_t* data, uint32_t length) override {
    std::string text(reinterpret_cast<const char*>(data), length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_[socket] += text;
    }
    // Calls back into the object from inside the callback.
    if (server_ != nullptr) {
      if (text == "bye") {
        server_->Close(socket);
      } else {
        server_->Send(socket, data, length);
      }
    }
  }
  std::vector<ZqSocket> accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  ZqSocket listen_of(ZqSocket s) {
    std::lock_guard<std::mutex> lock(mu_);
    return listen_of_[s];
  }
  int closes(ZqSocket s) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = closes_.find(s);
    return it == closes_.end() ? 0 : it->second;
  }
  std::map<ZqSocket, int> all_closes() {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  std::string received(ZqSocket s) {
    std::lock_guard<std::mutex> lock(mu_);
    return received_[s];
  }

 private:
  ZqClientTcp* server_ = nullptr;
  std::mutex mu_;
  std::vector<ZqSocket> accepted_;
  std::map<ZqSocket, ZqSocket> listen_of_;
  std::map<ZqSocket, int> closes_;
  std::map<ZqSocket, std::string> received_;
};

struct Releaser {
  void operator()(ZqClientTcp* c) const {
    c->SetSink(nullptr);
    c->Release();
  }
};
using TcpPtr = std::unique_ptr<ZqClientTcp, Releaser>;

uint16_t PortOf(ZqSocket handle) {
  uint16_t port = 0;
  EXPECT_TRUE(ZqGetSkName(handle, nullptr, &port));
  return port;
}

int Connect(uint16_t port, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  sockaddr_in sa = net_test::LoopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until `want` bytes came or the peer closed (10 s bound).
std::string ReadUpTo(int fd, size_t want, bool* closed = nullptr) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      if (closed != nullptr) *closed = true;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(TcpServerTest, AcceptsReceivesEchoesFromInsideTheCallbackAndReportsTheClose) {
  RecordingTcpSink sink;  // outlives the object
  TcpPtr server(ZqCreateClientTcp());
  ASSERT_NE(server, nullptr);
  sink.EchoThrough(server.get());
  server->SetSink(&sink);
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  int client = Connect(PortOf(listener));
  ASSERT_GE(client, 0);
  ASSERT_TRUE(WaitUntil([&] { return sink.accepted().size() == 1; }));
  const ZqSocket conn = sink.accepted()[0];
  EXPECT_NE(conn, listener);
  EXPECT_EQ(sink.listen_of(conn), listener);

  ASSERT_EQ(::send(client, "hello", 5, 0), 5);
  EXPECT_EQ(ReadUpTo(client, 5), "hello");
  EXPECT_EQ(sink.received(conn), "hello");
  // Bytes sent by the owner's thread arrive too.
  EXPECT_EQ(server->Send(conn, Bytes("from owner"), 10), 10);
  EXPECT_EQ(ReadUpTo(client, 10), "from owner");

  ::close(client);
  ASSERT_TRUE(WaitUntil([&] { return sink.closes(conn) == 1; }));
  EXPECT_EQ(server->Send(conn, Bytes("late"), 4), -1);
}

TEST(TcpServerTest, CloseFromTheOwnerOrTheCallbackEndsTheConnectionOnce) {
  RecordingTcpSink sink;  // outlives the object
  TcpPtr server(ZqCreateClientTcp());
  sink.EchoThrough(server.get());
  server->SetSink(&sink);
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("", 0, &listener), kZqOk);
  for (bool from_callback : {false, true}) {
    SCOPED_TRACE(from_callback ? "from the callback" : "from the owner");
    const size_t before = sink.accepted().size();
    int client = Connect(PortOf(listener));
    ASSERT_TRUE(WaitUntil([&] { return sink.accepted().size() == before + 1; }));
    const ZqSocket conn = sink.accepted().back();
    // Bytes queued before Close still reach the peer, then the connection ends.
    EXPECT_EQ(server->Send(conn, Bytes("last words"), 10), 10);
    if (from_callback) {
      ASSERT_EQ(::send(client, "bye", 3, 0), 3);
    } else {
      server->Close(conn);
      server->Close(conn);  // twice is harmless
      EXPECT_EQ(server->Send(conn, Bytes("x"), 1), -1);
    }
    bool closed = false;
    EXPECT_EQ(ReadUpTo(client, 1000, &closed), "last words");
    EXPECT_TRUE(closed);
    ASSERT_TRUE(WaitUntil([&] { return sink.closes(conn) == 1; }));
    ::close(client);
  }
}

// A server on a fake clock with one connected client; tests set options_ before Start.
class TcpClockTest : public ::testing::Test {
 protected:
  TcpClockTest() { options_.clock = &clock_; }
  ~TcpClockTest() override {
    if (client_ >= 0) ::close(client_);
  }
  // Starts the server, connects a client with `receive_buffer` bytes of receive window
  // (0: the system's) and answers the accepted connection.
  ZqSocket StartAndConnect(int receive_buffer) {
    server_.reset(net_internal::CreateTcpServer(options_));
    if (server_ == nullptr) return 0;
    server_->SetSink(&sink_);
    ZqSocket listener = 0;
    if (server_->Listen("127.0.0.1", 0, &listener) != kZqOk) return 0;
    client_ = Connect(PortOf(listener), receive_buffer);
    if (!WaitUntil([&] { return sink_.accepted().size() == 1; })) return 0;
    return sink_.accepted()[0];
  }

  FakeClock clock_;
  net_internal::TcpServerOptions options_;
  RecordingTcpSink sink_;  // outlives the object
  TcpPtr server_;
  int client_ = -1;
};

TEST_F(TcpClockTest, BytesQueuedBeforeCloseReachAPeerThatKeptTalkingAndTheEndIsClean) {
  options_.stall_timeout_ms = 5000;
  options_.check_interval_ms = 10;
  // A small receive window keeps most of the bytes in our side's buffers until the end.
  const ZqSocket conn = StartAndConnect(4096);
  ASSERT_NE(conn, 0u);
  const int client = client_;
  std::string data(1u << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  ASSERT_EQ(server_->Send(conn, Bytes(data), static_cast<uint32_t>(data.size())), static_cast<int32_t>(data.size()));
  server_->Close(conn);
  // The player still sends after the close (a keep-alive, a next request).
  ASSERT_EQ(::send(client, "more", 4, 0), 4);
  std::string got;
  int error = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
    if (n < 0) error = errno;
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(error, 0) << "the connection was reset";
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(WaitUntil([&] { return sink_.closes(conn) == 1; }));
  // Late input is still dropped rather than answered with a reset.
  ASSERT_EQ(::send(client, "late", 4, 0), 4);
  // A peer that never closes its side: our end waits for the stall time, then goes.
  uint16_t port = 0;
  EXPECT_TRUE(ZqGetSkName(conn, nullptr, &port));
  clock_.AdvanceMs(5000);
  EXPECT_TRUE(WaitUntil([&] { return !ZqGetSkName(conn, nullptr, &port); }));
  EXPECT_EQ(sink_.closes(conn), 1);
}

TEST(TcpServerTest, APortHeldByAnyListenerIsReportedAsInUse) {
  TcpPtr first(ZqCreateClientTcp());
  TcpPtr second(ZqCreateClientTcp());
  ZqSocket held = 0;
  ASSERT_EQ(first->Listen("127.0.0.1", 0, &held), kZqOk);
  const uint16_t ours = PortOf(held);
  int foreign = net_test::PlainSocket(SOCK_STREAM);
  ASSERT_EQ(::listen(foreign, 4), 0);
  const uint16_t theirs = net_test::LocalPort(foreign);
  ZqSocket any_held = 0;
  ASSERT_EQ(first->Listen("", 0, &any_held), kZqOk);
  const uint16_t ours_on_any = PortOf(any_held);

  struct Case {
    const char* name;
    ZqClientTcp* object;
    const char* addr;
    uint16_t port;
  };
  const Case cases[] = {
      {"same object, same address", first.get(), "127.0.0.1", ours},
      {"other object, same address", second.get(), "127.0.0.1", ours},
      {"other object, all addresses over a loopback listener", second.get(), "", ours},
      {"loopback over an all-addresses listener", second.get(), "127.0.0.1", ours_on_any},
      {"a program's own listener", second.get(), "127.0.0.1", theirs},
      {"a program's own listener, all addresses", second.get(), "", theirs},
  };
  for (const auto& c : cases) {
    ZqSocket out = 4242;
    EXPECT_EQ(c.object->Listen(c.addr, c.port, &out), kZqErrAddrInUse) << c.name;
    EXPECT_EQ(out, 4242u) << c.name;
  }
  ZqSocket out = 4242;
  EXPECT_EQ(second->Listen("198.51.100.7", 0, &out), kZqErrAddrNotAvail);
  EXPECT_EQ(second->Listen("127.0.0.1", 0, nullptr), kZqErrInvalid);
  // A closed listener frees its port.
  first->Close(held);
  EXPECT_EQ(second->Listen("127.0.0.1", ours, &out), kZqOk);
  ::close(foreign);
}

TEST_F(TcpClockTest, APeerThatNeverReadsGetsABoundedQueueAndIsClosedAfterTheStall) {
  options_.max_queued_bytes = 256 * 1024;
  options_.stall_timeout_ms = 5000;
  options_.check_interval_ms = 10;
  const ZqSocket conn = StartAndConnect(4096);
  ASSERT_NE(conn, 0u);

  // Fill the kernel's buffers and then our queue; every call returns at once.
  const std::string chunk(64 * 1024, 'q');
  int accepted_sends = 0;
  int32_t result = 0;
  for (int i = 0; i < 4000 && result != -1; ++i) {
    result = server_->Send(conn, Bytes(chunk), static_cast<uint32_t>(chunk.size()));
    if (result != -1) {
      EXPECT_EQ(result, static_cast<int32_t>(chunk.size()));
      ++accepted_sends;
    }
    EXPECT_LE(net_internal::TcpQueuedBytes(server_.get(), conn), options_.max_queued_bytes);
  }
  ASSERT_EQ(result, -1) << "the queue never filled";
  EXPECT_GT(accepted_sends, 0);
  EXPECT_GT(net_internal::TcpQueuedBytes(server_.get(), conn), 0u);
  // Still full: refused again, nothing half-queued.
  const size_t queued = net_internal::TcpQueuedBytes(server_.get(), conn);
  EXPECT_EQ(server_->Send(conn, Bytes(chunk), static_cast<uint32_t>(chunk.size())), -1);
  EXPECT_EQ(net_internal::TcpQueuedBytes(server_.get(), conn), queued);
  EXPECT_EQ(sink_.closes(conn), 0);

  clock_.AdvanceMs(5001);
  ASSERT_TRUE(WaitUntil([&] { return sink_.closes(conn) == 1; }));
  EXPECT_EQ(server_->Send(conn, Bytes("x"), 1), -1);
  EXPECT_EQ(net_internal::TcpQueuedBytes(server_.get(), conn), 0u);
}

TEST_F(TcpClockTest, PendingBytesAreWhatThePeerHasNotTakenYet) {
  const ZqSocket conn = StartAndConnect(4096);
  ASSERT_NE(conn, 0u);
  EXPECT_EQ(net_internal::TcpPendingBytes(server_.get(), conn), 0u);
  // More than the peer's small window: the rest waits in the system or in our queue.
  const std::string data(1024 * 1024, 'p');
  ASSERT_EQ(server_->Send(conn, Bytes(data), static_cast<uint32_t>(data.size())), static_cast<int32_t>(data.size()));
  const size_t pending = net_internal::TcpPendingBytes(server_.get(), conn);
  EXPECT_GT(pending, 0u);
  EXPECT_LE(pending, data.size());
  EXPECT_GE(pending, net_internal::TcpQueuedBytes(server_.get(), conn));
  // Once the peer has read everything, nothing is pending.
  EXPECT_EQ(ReadUpTo(client_, data.size()).size(), data.size());
  EXPECT_TRUE(WaitUntil([&] { return net_internal::TcpPendingBytes(server_.get(), conn) == 0; }));
  EXPECT_EQ(net_internal::TcpPendingBytes(server_.get(), 987654), 0u);  // unknown connection
}

TEST_F(TcpClockTest, AReaderThatKeepsUpIsNeverCutOffAndGetsEveryByteInOrder) {
  options_.max_queued_bytes = 128 * 1024;
  options_.stall_timeout_ms = 1000;
  const ZqSocket conn = StartAndConnect(8192);
  ASSERT_NE(conn, 0u);
  const int client = client_;
  // 8 MB in numbered pieces; the reader is slower than the writer, so the queue is used.
  // The reader waits for exactly what the writer sends, a whole number of pieces.
  constexpr size_t kPiece = 1000;
  constexpr size_t kTotal = (8u << 20) / kPiece * kPiece;
  std::string expected;
  std::thread reader_thread;
  std::string got;
  reader_thread = std::thread([&] { got = ReadUpTo(client, kTotal); });
  uint32_t counter = 0;
  while (expected.size() < kTotal) {
    std::string piece(kPiece, '\0');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>((counter * 31 + i) & 0xFF);
    while (server_->Send(conn, Bytes(piece), static_cast<uint32_t>(piece.size())) == -1) {
      std::this_thread::yield();  // queue full: wait for the reader
    }
    expected += piece;
    ++counter;
    if (counter % 64 == 0) clock_.AdvanceMs(100);  // time passes, but bytes keep moving
  }
  reader_thread.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(sink_.closes(conn), 0);
}

TEST(TcpServerTest, ConnectionIdsAreNeverReusedAndEachCloseIsReportedOnce) {
  RecordingTcpSink sink;  // outlives the object
  TcpPtr server(ZqCreateClientTcp());
  sink.EchoThrough(server.get());
  server->SetSink(&sink);
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  constexpr int kCycles = 150;
  for (int i = 0; i < kCycles; ++i) {
    int client = Connect(PortOf(listener));
    ASSERT_GE(client, 0);
    ASSERT_TRUE(WaitUntil([&] { return sink.accepted().size() == static_cast<size_t>(i + 1); }));
    const ZqSocket conn = sink.accepted().back();
    switch (i % 3) {
      case 0:  // the peer closes
        ::close(client);
        break;
      case 1:  // the owner closes, then the peer
        server->Close(conn);
        ASSERT_TRUE(WaitUntil([&] { return sink.closes(conn) == 1; }));
        ::close(client);
        break;
      case 2:  // both at once
        server->Close(conn);
        ::close(client);
        break;
    }
    ASSERT_TRUE(WaitUntil([&] { return sink.closes(conn) >= 1; }));
  }
  const std::vector<ZqSocket> ids = sink.accepted();
  EXPECT_EQ(std::set<ZqSocket>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::set<ZqSocket>(ids.begin(), ids.end()).count(listener), 0u);
  // One more round trip through the loop so that a double report would have arrived.
  int client = Connect(PortOf(listener));
  ASSERT_TRUE(WaitUntil([&] { return sink.accepted().size() == kCycles + 1; }));
  ::close(client);
  ASSERT_TRUE(WaitUntil([&] { return sink.closes(sink.accepted().back()) == 1; }));
  for (const auto& [id, count] : sink.all_closes()) EXPECT_EQ(count, 1) << "socket " << id;
}

TEST(TcpServerTest, AConnectionAcceptedWithoutASinkIsClosedRatherThanLeaked) {
  TcpPtr server(ZqCreateClientTcp());
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  int client = Connect(PortOf(listener));
  ASSERT_GE(client, 0);
  bool closed = false;
  EXPECT_EQ(ReadUpTo(client, 1, &closed), "");
  EXPECT_TRUE(closed);
  ::close(client);
}

// A sink whose callbacks take a lock of the owner's, like a server that guards its
// connection table with one lock on every entry.
class LockingSink final : public TcpServerSink {
 public:
  void OnAccept(ZqSocket, ZqSocket) override { Enter(); }
  void OnClose(ZqSocket) override { Enter(); }
  void OnReceive(ZqSocket, const uint8_t*, uint32_t) override { Enter(); }
  std::mutex owner_lock;
  std::atomic<int> waiting{0};
  std::atomic<int> done{0};

 private:
  void Enter() {
    waiting.fetch_add(1);
    { std::lock_guard<std::mutex> lock(owner_lock); }
    done.fetch_add(1);  // last touch of the sink
  }
};

TEST(TcpServerTest, ReleaseUnderALockTheRunningCallbackWaitsForDoesNotDeadlock) {
  ZqClientTcp* server = ZqCreateClientTcp();
  auto sink = std::make_unique<LockingSink>();
  server->SetSink(sink.get());
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  const uint16_t port = PortOf(listener);
  {
    std::lock_guard<std::mutex> owner(sink->owner_lock);
    int client = Connect(port);
    ASSERT_TRUE(WaitUntil([&] { return sink->waiting.load() == 1; }));  // OnAccept blocked on our lock
    server->Release();                                                  // must return
    ::close(client);
  }
  // The callback that was running finishes; nothing else is delivered after Release.
  ASSERT_TRUE(WaitUntil([&] { return sink->done.load() == 1; }));
  // The object is gone: its listener no longer accepts.
  ASSERT_TRUE(WaitUntil([&] { return Connect(port) < 0; }));
  EXPECT_EQ(sink->waiting.load(), 1);
}

// Releases the object from inside its first receive; counts every callback.
class SelfReleasingSink final : public TcpServerSink {
 public:
  explicit SelfReleasingSink(ZqClientTcp* server) : server_(server) {}
  void OnAccept(ZqSocket, ZqSocket) override { calls.fetch_add(1); }
  void OnClose(ZqSocket) override { calls.fetch_add(1); }
  void OnReceive(ZqSocket, const uint8_t*, uint32_t) override {
    calls.fetch_add(1);
    if (!released.exchange(true)) server_->Release();
  }
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};

 private:
  ZqClientTcp* server_;
};

TEST(TcpServerTest, ReleasingFromInsideACallbackFreesTheObjectAfterIt) {
  ZqClientTcp* server = ZqCreateClientTcp();
  ASSERT_NE(server, nullptr);
  SelfReleasingSink sink(server);  // outlives the object
  server->SetSink(&sink);
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  const uint16_t port = PortOf(listener);
  int first = Connect(port);
  int second = Connect(port);
  ASSERT_TRUE(WaitUntil([&] { return sink.calls.load() == 2; }));  // both accepted
  ASSERT_EQ(::send(first, "x", 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return sink.released.load(); }));
  // The object goes with its thread: its listener and connections close, silently.
  uint16_t gone = 0;
  ASSERT_TRUE(WaitUntil([&] { return !ZqGetSkName(listener, nullptr, &gone); }));
  bool closed = false;
  EXPECT_EQ(ReadUpTo(second, 1, &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(sink.calls.load(), 3);
  ::close(first);
  ::close(second);
}

class BlockingSink : public TcpServerSink {
 public:
  void OnAccept(ZqSocket, ZqSocket) override {}
  void OnClose(ZqSocket) override {}
  void OnReceive(ZqSocket, const uint8_t*, uint32_t) override {
    entered.store(true);
    while (!go.load()) std::this_thread::yield();
    if (cleared.load()) ran_after_clear.store(true);
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  std::atomic<bool> cleared{false};
  std::atomic<bool> ran_after_clear{false};
};

TEST(TcpServerTest, ClearingTheSinkWaitsForTheRunningCallback) {
  BlockingSink sink;  // outlives the object
  TcpPtr server(ZqCreateClientTcp());
  server->SetSink(&sink);
  ZqSocket listener = 0;
  ASSERT_EQ(server->Listen("127.0.0.1", 0, &listener), kZqOk);
  int client = Connect(PortOf(listener));
  ASSERT_EQ(::send(client, "x", 1, 0), 1);
  ASSERT_TRUE(WaitUntil([&] { return sink.entered.load(); }));
  std::atomic<pid_t> clearer_tid{0};
  std::thread clearer([&] {
    clearer_tid.store(testing::CurrentThreadId());
    server->SetSink(nullptr);
    sink.cleared.store(true);
  });
  // The clearer must block while the callback runs; one that returned fails here.
  ASSERT_TRUE(WaitUntil([&] {
    return sink.cleared.load() || (clearer_tid.load() != 0 && testing::ThreadBlockedOnFutex(clearer_tid.load()));
  }));
  EXPECT_FALSE(sink.cleared.load());
  sink.go.store(true);
  clearer.join();
  EXPECT_FALSE(sink.ran_after_clear.load());
  ::close(client);
}

}  // namespace
}  // namespace miravo
