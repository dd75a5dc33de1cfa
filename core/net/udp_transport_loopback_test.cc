// The transport over the real socket library, against the fake server on 127.0.0.1. The
// server encodes with its own writer; time is a FakeClock; waits are bounded conditions.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "core/net/server_packet.h"
#include "core/net/udp_transport.h"
#include "logging/debug/debug_channel.h"
#include "platform/net/zq_net.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using Bytes = std::vector<uint8_t>;

// Collects deliveries, which arrive on the socket library's thread.
class Deliveries final : public PacketSink {
 public:
  void OnPacket(const uint8_t* data, uint32_t length) override {
    MutexLock lock(&mu_);
    packets_.emplace_back(data, data + length);
  }
  // Returns a copy made under the lock, so a test can index the result while the socket thread
  // appends more.
  std::vector<Bytes> Get() {
    MutexLock lock(&mu_);
    return packets_;
  }
  size_t Count() {
    MutexLock lock(&mu_);
    return packets_.size();
  }

 private:
  Mutex mu_;
  std::vector<Bytes> packets_ GUARDED_BY(mu_);
};

// The values repeat every 256 bytes, and 1440 leaves 160 when divided by 256, so neighbouring
// fragments start at different values: byte 0 is 1, byte 1440 is 33. Fragments joined in the wrong
// order therefore fail the comparison.
Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

uint16_t SeqOf(const Bytes& message) {
  ServerPacket v;
  v.AttachReadOnly(message.data(), static_cast<int32_t>(message.size()) - kServerHeaderSize);
  return v.Seq();
}

class UdpTransportLoopbackTest : public ::testing::Test {
 protected:
  // The default start lies far above the 40000 ms window that the duplicate and expiry checks use.
  // Low clock values are met only in the subclass that asks for them.
  explicit UdpTransportLoopbackTest(uint32_t start_tick = 1000000) : clock_(start_tick) {}

  void SetUp() override {
    // gtest runs TearDown even after a failed assertion here, so TearDown has to cope with members
    // that were not set.
    ASSERT_TRUE(ZqInitSocket());
    peer_ = FakeDirectoryPeer::Start();
    ASSERT_NE(peer_, nullptr);
    UdpTransport::Deps deps;
    deps.clock = &clock_;
    deps.udp = ZqCreateClientUdp();
    ASSERT_NE(deps.udp, nullptr);
    deps.resolve = [](const std::string& host) { return ZqDns2UL(host.c_str()); };
    // Trace lines can come from the test's thread, when it sends or ticks, and from the library's
    // thread, when a datagram arrives, hence the lock.
    deps.trace = [this](const std::string& line) {
      MutexLock lock(&trace_mu_);
      traces_.push_back(line);
    };
    transport_ = std::make_unique<UdpTransport>(std::move(deps));
    transport_->SetSink(&deliveries_);
    ASSERT_EQ(transport_->OpenDirect("", 0), kZqOk);
    ASSERT_EQ(transport_->SetServer(FakeDirectoryPeer::kHost, peer_->port()), 0);
  }

  void TearDown() override {
    if (transport_) transport_->SetSink(nullptr);
    // Destroyed here and not by the fixture's destructor: traces_ and trace_mu_ are declared after
    // transport_, so they would be destroyed before it while its trace callback still refers to
    // them.
    transport_.reset();
    peer_.reset();
    ZqCleanSocket();
  }

  // An unreliable request, so that the server learns the client's port.
  void Introduce() {
    const Bytes hello = PeerMessage(99, 0, 0, PeerBytes{});
    ASSERT_NE(transport_->SendRequest(hello.data(), static_cast<uint32_t>(hello.size()), false), 0);
    ASSERT_TRUE(peer_->WaitForMessages(1));
  }

  // Sends a one-datagram message from the server and waits until it is delivered: every
  // datagram the server sent before it has then been handled by the client.
  void Marker(size_t deliveries_after) {
    // deliveries_after is the total expected with the marker included: 2 when one message should
    // be delivered before it, 1 when everything before it should be dropped.
    peer_->Send(PeerMessage(0x8FFF, 0, 0, PeerBytes{'m'}));
    ASSERT_TRUE(peer_->WaitUntil([&] { return deliveries_.Count() >= deliveries_after; }));
  }

  size_t AcksFor(uint16_t seq) {
    size_t n = 0;
    for (uint16_t s : peer_->AcksReceived()) n += s == seq;
    return n;
  }

  FakeClock clock_;
  std::unique_ptr<FakeDirectoryPeer> peer_;
  Deliveries deliveries_;
  std::unique_ptr<UdpTransport> transport_;
  Mutex trace_mu_;
  std::vector<std::string> traces_ GUARDED_BY(trace_mu_);
};

TEST_F(UdpTransportLoopbackTest, RequestIsAnsweredAndBothSidesAcknowledge) {
  // Command 1 is answered with 2 and the value 41 with 42, so a request that was merely echoed
  // could not pass for the reply.
  peer_->SetHandler([](const SeenMessage& m) {
    PeerReader r(m.body);
    PeerWriter reply;
    reply.U32(r.U32() + 1).Str16("ok");
    return std::vector<PeerBytes>{PeerMessage(m.header.command + 1, 0, 0, reply)};
  });
  PeerWriter body;
  body.U32(41);
  const Bytes request = PeerMessage(1, 0, 0, body);
  const uint16_t seq = transport_->SendRequest(request.data(), static_cast<uint32_t>(request.size()), true);
  ASSERT_NE(seq, 0);
  ASSERT_TRUE(peer_->WaitUntil([&] { return deliveries_.Count() == 1 && peer_->Unacked().empty(); }));
  const Bytes reply = deliveries_.Get()[0];
  ServerPacket v;
  v.AttachReadOnly(reply.data(), static_cast<int32_t>(reply.size()) - kServerHeaderSize);
  EXPECT_EQ(v.Command(), 2);
  EXPECT_EQ(v.RequestSeq(), seq);
  EXPECT_EQ(v.GetU32(), 42u);
  EXPECT_EQ(v.GetString16(), "ok");
  EXPECT_FALSE(v.Failed());
  // The server's ack of the request travels apart from the reply and may be handled later, so this
  // is waited for and not checked at once.
  ASSERT_TRUE(peer_->WaitUntil([&] { return transport_->PendingCount() == 0; }));
}

TEST_F(UdpTransportLoopbackTest, ThreeFragmentReplyInOrder201IsDeliveredOnce) {
  Introduce();
  const Bytes body = Pattern(2 * 1440 + 100);
  peer_->ScriptNextSend({2, 0, 1});
  const uint16_t request_seq = peer_->Send(PeerMessage(0x8006, 5, 6, body), 77);
  ASSERT_EQ(request_seq, 77);
  ASSERT_TRUE(peer_->WaitUntil([&] { return peer_->Unacked().empty(); }));  // all three acknowledged
  Marker(2);
  const auto got = deliveries_.Get();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_EQ(got[0].size(), kServerHeaderSize + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), got[0].begin() + kServerHeaderSize));
  // The server's first message takes seqs 1, 2 and 3 for its fragments, so fragment 2 carries 3.
  // The joined message keeps the header that opened it, not that of fragment 0.
  EXPECT_EQ(SeqOf(got[0]), 3);  // the header of fragment 2, which arrived first
}

TEST_F(UdpTransportLoopbackTest, DuplicateIsAcknowledgedTwiceAndDeliveredOnce) {
  Introduce();
  peer_->ScriptNextSend({0, 0});
  peer_->Send(PeerMessage(0x8010, 0, 0, PeerBytes{1, 2, 3}));
  // A repeated datagram still gets an ack, because the first ack may be the one that was lost.
  // This is the server's first datagram, so its seq is 1.
  ASSERT_TRUE(peer_->WaitUntil([&] { return AcksFor(1) == 2; }));
  Marker(2);
  EXPECT_EQ(deliveries_.Count(), 2u);  // the message once, then the marker
}

TEST_F(UdpTransportLoopbackTest, UnacknowledgedRequestIsSentExactlySixTimes) {
  peer_->SetAutoAck(false);
  const Bytes request = PeerMessage(5, 0, 0, PeerBytes(8, 0));
  const uint32_t start = clock_.TickCount();
  const uint16_t seq = transport_->SendRequest(request.data(), static_cast<uint32_t>(request.size()), true);
  for (uint32_t tick = 1; tick <= 300; ++tick) {
    // Time moves before the tick, so Tick(n) runs at start + 100 * n ms. The loop covers 30
    // seconds of fake time without sleeping, well beyond the last resend.
    clock_.AdvanceMs(100);
    transport_->Tick(tick);
  }
  EXPECT_EQ(transport_->PendingCount(), 0u);
  ASSERT_TRUE(peer_->WaitForDatagrams(6));
  // A last datagram behind them: once it has arrived, nothing else is on its way.
  const Bytes marker = PeerMessage(6, 0, 0, PeerBytes{});
  ASSERT_NE(transport_->SendRequest(marker.data(), static_cast<uint32_t>(marker.size()), false), 0);
  ASSERT_TRUE(peer_->WaitForDatagrams(7));
  const auto seen = peer_->Datagrams();
  ASSERT_EQ(seen.size(), 7u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(seen[i].header.seq, seq);
    EXPECT_EQ(seen[i].header.command, 5);
  }
  EXPECT_EQ(seen[6].header.command, 6);

  std::vector<uint32_t> resent_at;
  {
    MutexLock lock(&trace_mu_);
    for (const auto& line : traces_) {
      unsigned cmd, s, times, time;
      if (std::sscanf(line.c_str(), "resend cmd:%u,seq:%u, times:%u, time:%u", &cmd, &s, &times, &time) == 4) {
        resent_at.push_back(time - start);
      }
    }
  }
  // Five resends after the first send make the six datagrams seen above. The steps are 1500 ms
  // because a resend needs an age above 1000 ms and falls on a fifth tick, which comes every 500
  // ms.
  EXPECT_EQ(resent_at, (std::vector<uint32_t>{1500, 3000, 4500, 6000, 7500}));
}

TEST_F(UdpTransportLoopbackTest, DatagramFromAnotherPortIsDroppedWithoutAck) {
  Introduce();
  PeerHeader h;
  h.command = 0x8020;
  h.request_seq = 500;
  h.seq = 500;
  peer_->SendRaw(h.Bytes(), /*from_other_port=*/true);
  Marker(1);
  EXPECT_EQ(deliveries_.Count(), 1u);  // the marker alone
  EXPECT_EQ(AcksFor(500), 0u);
  for (const auto& d : peer_->Datagrams()) EXPECT_FALSE(d.to_other_port);
}

TEST_F(UdpTransportLoopbackTest, StalledPartialMessageExpiresOnTheTick) {
  Introduce();
  peer_->ScriptNextSend({0});  // fragments 1 and 2 lost for now
  peer_->Send(PeerMessage(0x8006, 0, 0, Pattern(2 * 1440 + 10)), 90);
  ASSERT_TRUE(peer_->WaitUntil([&] { return AcksFor(1) == 1; }));
  EXPECT_EQ(transport_->PartialCount(), 1u);
  // One millisecond past the 40000 ms limit. The tick number is 5 because the expiry runs only on
  // multiples of five.
  clock_.AdvanceMs(40001);
  transport_->Tick(5);
  EXPECT_EQ(transport_->PartialCount(), 0u);
  // The rest arrives: without fragment 0 (acknowledged, so never resent) nothing is whole.
  peer_->ResendUnacked();
  ASSERT_TRUE(peer_->WaitUntil([&] { return peer_->Unacked().empty(); }));
  Marker(1);
  EXPECT_EQ(deliveries_.Count(), 1u);
}

class LowTickLoopbackTest : public UdpTransportLoopbackTest {
 protected:
  LowTickLoopbackTest() : UdpTransportLoopbackTest(0) {}
};

// At tick 1000 a slot that was never used, if it simply held 0, would look only 1000 ms old and
// its message would be dropped as a duplicate. Starting the clock at 0 shows that unused slots are
// told apart.
TEST_F(LowTickLoopbackTest, MessagesAreDeliveredWhileTheTickCountIsBelow40000) {
  Introduce();
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(1000);
    peer_->Send(PeerMessage(0x8030, 0, 0, PeerBytes{static_cast<uint8_t>(i)}));
    ASSERT_TRUE(peer_->WaitUntil([&] { return deliveries_.Count() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_LT(clock_.TickCount(), 40000u);
}

// Sends standard error (where the debug channel writes) to a temporary file for a scope.
class CapturedStderr {
 public:
  // The constructor uses EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. Swapping the descriptor catches what is written to standard error,
  // whichever stream object wrote it.
  CapturedStderr() : file_(std::tmpfile()), saved_(dup(STDERR_FILENO)) {
    EXPECT_NE(file_, nullptr);
    EXPECT_GE(saved_, 0);
    if (file_ != nullptr) (void)dup2(fileno(file_), STDERR_FILENO);
  }
  ~CapturedStderr() {
    Restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  // Puts standard error back and answers what was written meanwhile.
  std::string Take() {
    Restore();
    std::string text;
    if (file_ == nullptr) return text;
    // The file shares its offset with the descriptor that was writing, so it stands at the end
    // until it is rewound.
    std::rewind(file_);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file_)) > 0;) text.append(buffer, n);
    return text;
  }

 private:
  // Takes effect at most once: afterwards saved_ is -1, so the destructor may call it again after
  // Take. It also does nothing when dup failed.
  void Restore() {
    if (saved_ >= 0) {
      (void)dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::FILE* file_;
  int saved_;
};

TEST(UdpTransportCreateTest, CreateUsesTheSocketLibraryAndTracesToTheDebugChannel) {
  ASSERT_TRUE(ZqInitSocket());
  const bool was_enabled = DebugChannelEnabled();
  SetDebugChannelEnabled(true);
  std::string traced;
  {
    // This scope ends before ZqCleanSocket, so the peer and the transport are gone when the
    // library is shut down.
    auto peer = FakeDirectoryPeer::Start();
    ASSERT_NE(peer, nullptr);
    FakeClock clock(4242);
    auto transport = UdpTransport::Create(&clock);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->SetServer("", 1), -1);
    ASSERT_EQ(transport->OpenDirect("", 0), kZqOk);
    ASSERT_EQ(transport->SetServer("127.0.0.1", peer->port()), 0);
    const Bytes m = PeerMessage(1, 0, 0, PeerBytes{});
    CapturedStderr capture;
    ASSERT_EQ(transport->SendRequest(m.data(), static_cast<uint32_t>(m.size()), true), 1);
    ASSERT_TRUE(peer->WaitForMessages(1));
    ASSERT_TRUE(peer->WaitUntil([&] { return transport->PendingCount() == 0; }));
    traced = capture.Take();
  }
  SetDebugChannelEnabled(was_enabled);
  ZqCleanSocket();
  // The clock is never advanced, so both lines carry 4242 and can be matched in full.
  EXPECT_NE(traced.find("sendreq cmd:1 seq:1,time:4242 \n"), std::string::npos) << traced;
  EXPECT_NE(traced.find("recvack seq:1,time:4242 \n"), std::string::npos) << traced;
}

}  // namespace
}  // namespace miravo
