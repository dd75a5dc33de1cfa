#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/zq_net.h"
#include "testing/socket_helpers/socket_helpers.h"

namespace miravo {
namespace {

using net_test::Loopback;
using net_test::WaitUntil;

using net_test::Received;
using net_test::RecordingSink;

// Deletes through Release.
struct Releaser {
  void operator()(ZqUdpClient* c) const { c->Release(); }
};
using UdpPtr = std::unique_ptr<ZqUdpClient, Releaser>;

UdpPtr NewClient() { return UdpPtr(ZqCreateClientUdp()); }

uint16_t PortOf(ZqSocket handle) {
  uint16_t port = 0;
  EXPECT_TRUE(ZqGetSkName(handle, nullptr, &port));
  return port;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

TEST(UdpClientTest, DatagramsTravelBothWaysOnLoopbackWithTheirSource) {
  RecordingSink sink_a, sink_b;  // outlive the objects
  UdpPtr a = NewClient();
  UdpPtr b = NewClient();
  ASSERT_TRUE(a && b);
  a->SetSink(&sink_a);
  b->SetSink(&sink_b);
  ZqSocket ha = 0, hb1 = 0, hb2 = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &ha), kZqOk);
  ASSERT_EQ(b->Open("", 0, &hb1), kZqOk);
  ASSERT_EQ(b->Open(nullptr, 0, &hb2), kZqOk);
  EXPECT_NE(hb1, hb2);
  uint32_t bound = 1;
  uint16_t port = 0;
  ASSERT_TRUE(ZqGetSkName(ha, &bound, &port));
  EXPECT_EQ(bound, Loopback());

  EXPECT_EQ(a->SendTo(ha, Loopback(), PortOf(hb1), Bytes("to one"), 6), 6);
  EXPECT_EQ(a->SendTo(ha, Loopback(), PortOf(hb2), Bytes("to two"), 6), 6);
  ASSERT_TRUE(WaitUntil([&] { return sink_b.count() == 2; }));
  for (const Received& r : sink_b.got()) {
    EXPECT_EQ(r.addr, Loopback());
    EXPECT_EQ(r.port, PortOf(ha));
    EXPECT_EQ(r.handle, r.data == "to one" ? hb1 : hb2);
  }
  // The answer goes back to the source the sink reported.
  const Received first = sink_b.got()[0];
  EXPECT_EQ(b->SendTo(first.handle, first.addr, first.port, Bytes("back"), 4), 4);
  ASSERT_TRUE(WaitUntil([&] { return sink_a.count() == 1; }));
  EXPECT_EQ(sink_a.got()[0].data, "back");
  EXPECT_EQ(sink_a.got()[0].handle, ha);
  EXPECT_EQ(sink_a.got()[0].port, PortOf(first.handle));
  a->SetSink(nullptr);
  b->SetSink(nullptr);
}

TEST(UdpClientTest, LargestAndEmptyDatagramsArriveWhole) {
  RecordingSink sink;
  UdpPtr a = NewClient();
  a->SetSink(&sink);
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  std::string big(65507, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(a->SendTo(h, Loopback(), PortOf(h), Bytes(big), static_cast<uint32_t>(big.size())), 65507);
  EXPECT_EQ(a->SendTo(h, Loopback(), PortOf(h), nullptr, 0), 0);
  EXPECT_EQ(a->SendTo(h, Loopback(), PortOf(h), Bytes(big), 65508), -1);
  ASSERT_TRUE(WaitUntil([&] { return sink.count() == 2; }));
  EXPECT_EQ(sink.got()[0].data, big);
  EXPECT_EQ(sink.got()[1].data, "");
  a->SetSink(nullptr);
}

TEST(UdpClientTest, OpenReportsWhyItFailed) {
  UdpPtr a = NewClient();
  ZqSocket taken = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &taken), kZqOk);
  const uint16_t busy = PortOf(taken);
  struct Case {
    const char* name;
    const char* addr;
    uint16_t port;
    int32_t result;
  };
  const Case cases[] = {
      {"port held by another socket", "127.0.0.1", busy, kZqErrAddrInUse},
      {"any address on a held port", "", busy, kZqErrAddrInUse},
      {"address of no local adapter", "198.51.100.7", 0, kZqErrAddrNotAvail},
      {"text that names nothing", "no-such-host.invalid", 0, kZqErrAddrNotAvail},
  };
  for (const auto& c : cases) {
    ZqSocket handle = 12345;
    EXPECT_EQ(a->Open(c.addr, c.port, &handle), c.result) << c.name;
    EXPECT_EQ(handle, 12345u) << c.name;
  }
  EXPECT_EQ(a->Open("", 0, nullptr), kZqErrInvalid);
}

TEST(UdpClientTest, ClosedAndUnknownHandlesNeitherSendNorName) {
  UdpPtr a = NewClient();
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  const uint16_t port = PortOf(h);
  a->Close(h);
  a->Close(h);  // twice is harmless
  uint16_t after = 0;
  EXPECT_FALSE(ZqGetSkName(h, nullptr, &after));
  EXPECT_EQ(a->SendTo(h, Loopback(), port, Bytes("x"), 1), -1);
  EXPECT_EQ(a->SendTo(h + 1000, Loopback(), port, Bytes("x"), 1), -1);
  // Handles are never handed out again.
  ZqSocket next = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &next), kZqOk);
  EXPECT_NE(next, h);
}

// A sink that complains when it is called after its owner cleared it.
class GuardedSink final : public DatagramSink {
 public:
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override {
    calls.fetch_add(1);
    // Some work, so that clearing often meets a running callback.
    volatile int spin = 0;
    for (int i = 0; i < 2000; ++i) spin = spin + i;
    if (cleared.load()) late.fetch_add(1);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> cleared{false};
  std::atomic<int> late{0};
};

// Holds the object's thread in the first callback until released, then counts.
class BurstSink final : public DatagramSink {
 public:
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override {
    if (calls.fetch_add(1) == 0) {
      entered = true;
      while (!release.load()) std::this_thread::yield();
    }
  }
  std::atomic<size_t> calls{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
};

// The receive buffer granted is real: a burst that it holds waits in the socket while the
// object's thread is kept from reading, and all of it arrives afterwards. 8 MiB holds
// more than the 4 MiB every socket gets at its open (about 3,600 such datagrams); where
// the process may not go beyond net.core.rmem_max, the burst is sized to what it got.
TEST(UdpClientTest, AGrantedReceiveBufferHoldsABurstWhileTheThreadIsBusy) {
  BurstSink sink;
  UdpPtr a = NewClient();
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  a->SetSink(&sink);
  EXPECT_EQ(a->SetReceiveBuffer(h + 1000, 1 << 20), -1);
  const int32_t granted = a->SetReceiveBuffer(h, 8 << 20);
  int cap = 0;
  {
    std::ifstream rmem_max("/proc/sys/net/core/rmem_max");
    rmem_max >> cap;
  }
  ASSERT_GE(granted, std::min(8 << 20, cap));  // never less than the system's own cap

  const int fd = net_test::PlainSocket(SOCK_DGRAM);
  const sockaddr_in to = net_test::LoopbackAddr(PortOf(h));
  const std::vector<uint8_t> datagram(1064, 0x5A);
  ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
            1064);
  ASSERT_TRUE(WaitUntil([&] { return sink.entered.load(); }));
  // The system books each such datagram at about 2.3 KB of twice the granted size; 4 KB
  // leaves room for kernels that book more.
  const size_t burst = static_cast<size_t>(granted) / 2048;
  size_t sent = 0;
  for (size_t i = 0; i < burst; ++i) {
    if (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
        1064) {
      ++sent;
    }
  }
  ::close(fd);
  EXPECT_EQ(sent, burst);
  sink.release = true;
  EXPECT_TRUE(WaitUntil([&] { return sink.calls.load() == burst + 1; })) << sink.calls.load() << " of " << burst + 1;
  a->SetSink(nullptr);
}

TEST(UdpClientTest, NoCallbackRunsAfterClearingTheSinkWhileAFloodArrives) {
  // Each cleared sink stays alive and counts any call that comes after its clear returned.
  UdpPtr a = NewClient();
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  const uint16_t port = PortOf(h);
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    int fd = net_test::PlainSocket(SOCK_DGRAM);
    sockaddr_in to = net_test::LoopbackAddr(port);
    while (flooding.load()) ::sendto(fd, "flood", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::close(fd);
  });
  std::vector<std::unique_ptr<GuardedSink>> sinks;
  for (int round = 0; round < 20; ++round) {
    sinks.push_back(std::make_unique<GuardedSink>());
    a->SetSink(sinks.back().get());
    ASSERT_TRUE(WaitUntil([&] { return sinks.back()->calls.load() >= 5; }));
    a->SetSink(nullptr);
    sinks.back()->cleared.store(true);
  }
  // The flood went on through every later round, so a wrongly kept sink had its chance.
  flooding.store(false);
  flood.join();
  for (const auto& sink : sinks) EXPECT_EQ(sink->late.load(), 0);
}

class SelfClearingSink : public DatagramSink {
 public:
  explicit SelfClearingSink(bool release) : release_(release) {}
  void set_client(ZqUdpClient* client) { client_ = client; }
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override {
    if (calls.fetch_add(1) > 0) return;
    if (release_) {
      client_->Release();
    } else {
      client_->SetSink(nullptr);
    }
    returned.store(true);
  }
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};

 private:
  ZqUdpClient* client_ = nullptr;
  bool release_;
};

TEST(UdpClientTest, ClearingTheSinkFromInsideItsCallbackDoesNotWaitForItself) {
  SelfClearingSink first(/*release=*/false);
  RecordingSink second;
  UdpPtr a = NewClient();
  first.set_client(a.get());
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  a->SetSink(&first);
  ASSERT_EQ(a->SendTo(h, Loopback(), PortOf(h), Bytes("1"), 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return first.returned.load(); }));
  // The object still works and only the new sink hears the next datagram.
  a->SetSink(&second);
  ASSERT_EQ(a->SendTo(h, Loopback(), PortOf(h), Bytes("2"), 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return second.count() == 1; }));
  EXPECT_EQ(first.calls.load(), 1);
  a->SetSink(nullptr);
}

TEST(UdpClientTest, ReleasingFromInsideTheCallbackFreesTheObjectAfterIt) {
  SelfClearingSink sink(/*release=*/true);
  ZqUdpClient* a = ZqCreateClientUdp();
  sink.set_client(a);
  ZqSocket h = 0;
  ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
  a->SetSink(&sink);
  ASSERT_EQ(a->SendTo(h, Loopback(), PortOf(h), Bytes("1"), 1), 1);
  ASSERT_TRUE(WaitUntil([&] { return sink.returned.load(); }));
  // The handle is gone with the object.
  uint16_t port = 0;
  ASSERT_TRUE(WaitUntil([&] { return !ZqGetSkName(h, nullptr, &port); }));
  EXPECT_EQ(sink.calls.load(), 1);
}

// Blocks in its first call until told to go on.
class HoldingSink : public DatagramSink {
 public:
  void OnReceive(ZqSocket, uint32_t, uint16_t, const uint8_t*, uint32_t) override {
    entered.store(true);
    while (!go.load()) std::this_thread::yield();
  }
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
};

TEST(UdpClientTest, ASinkThatClearsItselfHearsNothingMoreOfTheDatagramsReadWithIt) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released inside the callback" : "cleared inside the callback");
    ZqUdpClient* a = ZqCreateClientUdp();
    ASSERT_NE(a, nullptr);
    ZqSocket h = 0;
    ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
    const uint16_t port = PortOf(h);
    HoldingSink holding;
    SelfClearingSink clearing(release);
    clearing.set_client(a);
    a->SetSink(&holding);
    int fd = net_test::PlainSocket(SOCK_DGRAM);
    sockaddr_in to = net_test::LoopbackAddr(port);
    ASSERT_EQ(::sendto(fd, "0", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    ASSERT_TRUE(WaitUntil([&] { return holding.entered.load(); }));
    // While the object's thread is held, ten datagrams wait in the socket: the next read
    // takes them together, and the first of them makes the new sink clear itself.
    for (int i = 1; i <= 10; ++i) {
      ASSERT_EQ(::sendto(fd, "n", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 1);
    }
    ::close(fd);
    a->SetSink(&clearing);
    holding.go.store(true);
    ASSERT_TRUE(WaitUntil([&] { return clearing.returned.load(); }));
    if (release) {
      // The object is gone once its handle is: the thread has left the batch by then.
      uint16_t gone_port = 0;
      ASSERT_TRUE(WaitUntil([&] { return !ZqGetSkName(h, nullptr, &gone_port); }));
    } else {
      a->SetSink(nullptr);  // waits for anything still running on the object's thread
      a->Release();
    }
    EXPECT_EQ(clearing.calls.load(), 1);
  }
}

TEST(UdpClientTest, ReleaseWhileAFloodArrivesReturnsAndStopsDelivery) {
  for (int round = 0; round < 10; ++round) {
    ZqUdpClient* a = ZqCreateClientUdp();
    ZqSocket h = 0;
    ASSERT_EQ(a->Open("127.0.0.1", 0, &h), kZqOk);
    GuardedSink sink;
    a->SetSink(&sink);
    const uint16_t port = PortOf(h);
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      int fd = net_test::PlainSocket(SOCK_DGRAM);
      sockaddr_in to = net_test::LoopbackAddr(port);
      while (flooding.load()) ::sendto(fd, "flood", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      ::close(fd);
    });
    ASSERT_TRUE(WaitUntil([&] { return sink.calls.load() >= 3; }));
    a->Release();  // returns without waiting for the callback that may be running
    // The object is freed once that callback has returned; nothing is delivered after.
    uint16_t gone_port = 0;
    ASSERT_TRUE(WaitUntil([&] { return !ZqGetSkName(h, nullptr, &gone_port); }));
    sink.cleared.store(true);
    const int calls_at_free = sink.calls.load();
    flooding.store(false);
    flood.join();
    EXPECT_EQ(sink.late.load(), 0);
    EXPECT_EQ(sink.calls.load(), calls_at_free);
  }
}

}  // namespace
}  // namespace miravo
