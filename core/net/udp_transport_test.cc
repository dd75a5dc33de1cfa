// The transport against a recording UDP object: every datagram it sends is kept, and the
// test hands it datagrams as the socket library would, on the test's own thread.
#include "core/net/udp_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/net/server_packet.h"

namespace miravo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kServerAddr = 0x0100007F;  // 127.0.0.1 in network byte order
constexpr uint16_t kServerPort = 8000;

struct Sent {
  ZqSocket handle;
  uint32_t addr;
  uint16_t port;
  Bytes bytes;
};

// The transport owns its UDP object through a raw pointer and lets go of it with Release, so by
// default this object deletes itself there. A test that keeps one on the stack must set
// delete_on_release to false first.
class RecordingUdp final : public ZqUdpClient {
 public:
  void Release() override {
    released = true;
    if (delete_on_release) delete this;
  }
  // Successful opens give 101, 102 and so on. A failed open gives handle 0 and leaves last_handle
  // alone.
  int32_t Open(const char*, uint16_t, ZqSocket* handle) override {
    *handle = open_result == kZqOk ? ++last_handle : 0;
    return open_result;
  }
  void Close(ZqSocket handle) override { closed.push_back(handle); }
  // Counts every call but stores the bytes only while keep is true, so tests with very many
  // datagrams can check numbers without holding the contents. The full length is reported as sent.
  int32_t SendTo(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override {
    ++send_count;
    if (keep) sent.push_back({handle, addr, port, Bytes(data, data + length)});
    return static_cast<int32_t>(length);
  }
  void SetSink(DatagramSink* s) override { sink = s; }
  int32_t OpenViaProxy(const char*, uint16_t, ZqSocket* handle, int type, const char* addr, uint16_t port,
                       const char* u, const char* p) override {
    proxy_type = type;
    proxy = std::string(addr) + ":" + std::to_string(port) + " " + u + "/" + p;
    return Open(nullptr, 0, handle);
  }

  DatagramSink* sink = nullptr;
  std::vector<Sent> sent;
  size_t send_count = 0;
  bool keep = true;
  bool released = false;
  bool delete_on_release = true;
  std::vector<ZqSocket> closed;
  int32_t open_result = kZqOk;
  ZqSocket last_handle = 100;
  int proxy_type = 0;
  std::string proxy;
};

class Collector final : public PacketSink {
 public:
  void OnPacket(const uint8_t* data, uint32_t length) override { packets.emplace_back(data, data + length); }
  std::vector<Bytes> packets;
};

// A message: header with the given command and seq fields, then `body`.
Bytes Message(uint16_t command, const Bytes& body = {}, uint16_t request_seq = 0, uint16_t seq = 0,
              uint8_t index = 0, uint8_t count = 1) {
  // v writes straight into m through the attached pointer, so m gets its full size first and is
  // not resized afterwards. The ids are fixed nonzero values, which lets a test see that they
  // survive sending.
  Bytes m(20 + body.size(), 0);
  ServerPacket v;
  v.Attach(m.data(), static_cast<int32_t>(body.size()), false);
  v.SetCommand(command);
  v.SetIds(0x11223344, 0x55667788);
  v.SetRequestSeq(request_seq);
  v.SetSeq(seq);
  v.SetFragment(index, count);
  std::copy(body.begin(), body.end(), m.begin() + 20);
  return m;
}

// Attached to the given bytes, so those must stay alive while the result is used. A bare 20-byte
// header gives a body length of 0.
ServerPacket HeaderOf(const Bytes& bytes) {
  ServerPacket v;
  v.AttachReadOnly(bytes.data(), static_cast<int32_t>(bytes.size()) - 20);
  return v;
}

Bytes Pattern(size_t size) {
  Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7);
  return b;
}

class UdpTransportTest : public ::testing::Test {
 protected:
  explicit UdpTransportTest(uint32_t start_tick = 100000) : clock_(start_tick) {
    udp_ = new RecordingUdp();
    UdpTransport::Deps deps;
    deps.clock = &clock_;
    deps.udp = udp_;
    // Only "server" resolves; any other name gives 0, which SetServer takes for an unknown host.
    deps.resolve = [](const std::string& host) { return host == "server" ? kServerAddr : 0u; };
    // Instead of sleeping, a pause notes how many datagrams had left by then, so the tests see
    // where pauses fall and take no extra time.
    deps.pause = [this] { pauses_.push_back(udp_->send_count); };
    deps.trace = [this](const std::string& line) { traces_.push_back(line); };
    transport_ = std::make_unique<UdpTransport>(std::move(deps));
    transport_->SetSink(&sink_);
    EXPECT_EQ(transport_->OpenDirect("", 0), kZqOk);
    EXPECT_EQ(transport_->SetServer("server", kServerPort), 0);
  }

  // Hands a datagram to the transport as the socket library would.
  void Receive(const Bytes& bytes, uint32_t addr = kServerAddr, uint16_t port = kServerPort) {
    udp_->sink->OnReceive(udp_->last_handle, addr, port, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }

  size_t AcksSent() const {
    size_t n = 0;
    for (const auto& s : udp_->sent) n += HeaderOf(s.bytes).Command() == kAckCommand;
    return n;
  }

  FakeClock clock_;
  RecordingUdp* udp_;  // owned by the transport
  Collector sink_;
  std::vector<size_t> pauses_;  // datagrams sent when each pause happened
  std::vector<std::string> traces_;
  // Declared last so that it is destroyed first: its callbacks and its sink pointer refer to the
  // members above.
  std::unique_ptr<UdpTransport> transport_;
};

TEST_F(UdpTransportTest, SequenceStartsAtOneAndSkipsZeroOnWrap) {
  const Bytes m = Message(3);
  EXPECT_EQ(transport_->SendRequest(m.data(), 20, false), 1);
  udp_->keep = false;
  for (int i = 2; i <= 65535; ++i) ASSERT_EQ(transport_->SendRequest(m.data(), 20, false), i);
  udp_->keep = true;
  // After 65535 the 16-bit counter would be 0, but 0 is what a refused send returns, so the
  // numbering goes on with 1.
  EXPECT_EQ(transport_->SendRequest(m.data(), 20, false), 1);
  const ServerPacket h = HeaderOf(udp_->sent.back().bytes);
  EXPECT_EQ(h.Seq(), 1);
  EXPECT_EQ(h.RequestSeq(), 1);
}

TEST_F(UdpTransportTest, OneDatagramKeepsTheCallersFieldsAndGoesToTheServer) {
  const Bytes m = Message(1, Pattern(1440));  // 1460 bytes: still one datagram
  EXPECT_EQ(transport_->SendRequest(m.data(), static_cast<uint32_t>(m.size()), true), 1);
  ASSERT_EQ(udp_->sent.size(), 1u);
  const Sent& s = udp_->sent[0];
  EXPECT_EQ(s.addr, kServerAddr);
  EXPECT_EQ(s.port, kServerPort);
  EXPECT_EQ(s.handle, udp_->last_handle);
  // Both fields are 16 bits with the high byte first: request seq at 12 and 13, seq at 14 and 15.
  // The value 1 therefore changes only bytes 13 and 15, and all else must match the caller's
  // message.
  Bytes expected = m;
  expected[13] = 1;  // request seq 1
  expected[15] = 1;  // seq 1
  EXPECT_EQ(s.bytes, expected);
  EXPECT_EQ(transport_->PendingCount(), 1u);
}

TEST_F(UdpTransportTest, LongMessageGoesOutAsFragmentsEachKeptOnItsOwn) {
  const Bytes body = Pattern(1441);
  const Bytes m = Message(9, body);  // 1461 bytes
  // The return value is the first fragment's seq. Both fragments carry it as request seq, while
  // their own seqs are 1 and 2, so each can be acknowledged and resent alone.
  EXPECT_EQ(transport_->SendRequest(m.data(), static_cast<uint32_t>(m.size()), true), 1);
  ASSERT_EQ(udp_->sent.size(), 2u);
  for (uint8_t i = 0; i < 2; ++i) {
    const ServerPacket h = HeaderOf(udp_->sent[i].bytes);
    EXPECT_EQ(h.Command(), 9);
    EXPECT_EQ(h.UserId(), 0x11223344u);
    EXPECT_EQ(h.RequestSeq(), 1);
    EXPECT_EQ(h.Seq(), i + 1);
    EXPECT_EQ(h.FragmentIndex(), i);
    EXPECT_EQ(h.FragmentCount(), 2);
  }
  EXPECT_EQ(udp_->sent[0].bytes.size(), 1460u);
  EXPECT_EQ(udp_->sent[1].bytes.size(), 21u);
  EXPECT_TRUE(std::equal(body.begin(), body.begin() + 1440, udp_->sent[0].bytes.begin() + 20));
  EXPECT_EQ(udp_->sent[1].bytes[20], body[1440]);
  EXPECT_EQ(transport_->PendingCount(), 2u);

  // The ack names seq 2, the second fragment, so the first stays pending although both share
  // request seq 1.
  Receive(Message(kAckCommand, {}, 1, 2));
  EXPECT_EQ(transport_->PendingCount(), 1u);
  Receive(Message(kAckCommand, {}, 1, 77));  // not pending: nothing changes
  EXPECT_EQ(transport_->PendingCount(), 1u);
  EXPECT_TRUE(sink_.packets.empty());
}

TEST_F(UdpTransportTest, SenderPausesAfterEveryTenthFragment) {
  const Bytes m11 = Message(9, Pattern(11 * 1440));
  EXPECT_EQ(transport_->SendRequest(m11.data(), static_cast<uint32_t>(m11.size()), false), 1);
  EXPECT_EQ(udp_->sent.size(), 11u);
  EXPECT_EQ(pauses_, (std::vector<size_t>{10, 11}));  // before the 11th and after it

  pauses_.clear();
  // Ten fragments are the most that leave without a pause. The first message used seqs 1 to 11, so
  // this one starts at 12.
  const Bytes m10 = Message(9, Pattern(10 * 1440));
  EXPECT_EQ(transport_->SendRequest(m10.data(), static_cast<uint32_t>(m10.size()), false), 12);
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(UdpTransportTest, MoreThan255FragmentsAreRefused) {
  udp_->keep = false;
  const Bytes most = Message(9, Bytes(255 * 1440));
  EXPECT_EQ(transport_->SendRequest(most.data(), static_cast<uint32_t>(most.size()), false), 1);
  EXPECT_EQ(udp_->send_count, 255u);
  // One byte more needs 256 fragments, which the 8-bit fragment count cannot hold. The refusal
  // comes before anything is numbered, sent or kept, so even these reliable calls leave nothing
  // pending.
  const Bytes over = Message(9, Bytes(255 * 1440 + 1));
  EXPECT_EQ(transport_->SendRequest(over.data(), static_cast<uint32_t>(over.size()), true), 0);
  EXPECT_EQ(transport_->SendReply(over.data(), static_cast<uint32_t>(over.size()), 5, true), 0);
  EXPECT_EQ(udp_->send_count, 255u);
  EXPECT_EQ(transport_->PendingCount(), 0u);
  udp_->keep = true;
  const Bytes next = Message(3);
  EXPECT_EQ(transport_->SendRequest(next.data(), 20, false), 256);  // no number was used up
}

TEST_F(UdpTransportTest, ReplyCarriesTheAnsweredSeqInEveryDatagram) {
  const Bytes m = Message(0x8002, Pattern(1500));
  // A reply returns the seq it answers, not its own first number. 1500 body bytes make fragments
  // of 1440 and 60, numbered 1 and 2.
  EXPECT_EQ(transport_->SendReply(m.data(), static_cast<uint32_t>(m.size()), 4242, false), 4242);
  ASSERT_EQ(udp_->sent.size(), 2u);
  EXPECT_EQ(HeaderOf(udp_->sent[0].bytes).RequestSeq(), 4242);
  EXPECT_EQ(HeaderOf(udp_->sent[1].bytes).RequestSeq(), 4242);
  EXPECT_EQ(HeaderOf(udp_->sent[1].bytes).Seq(), 2);
  EXPECT_EQ(transport_->SendReply(m.data(), 19, 4242, false), 0);
  EXPECT_EQ(transport_->SendRequest(m.data(), 19, true), 0);
  EXPECT_EQ(udp_->sent.size(), 2u);
}

TEST_F(UdpTransportTest, TracesNeverCarryTheBody) {
  Bytes body;
  for (char c : std::string("hunter2-secret")) body.push_back(static_cast<uint8_t>(c));
  const Bytes m = Message(1, body);
  ASSERT_NE(transport_->SendRequest(m.data(), static_cast<uint32_t>(m.size()), true), 0);
  Receive(Message(2, body, 1, 900));
  clock_.AdvanceMs(2000);
  transport_->Tick(5);
  ASSERT_FALSE(traces_.empty());
  EXPECT_EQ(traces_[0], "sendreq cmd:1 seq:1,time:100000 \n");
  for (const auto& line : traces_) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

// The clock service ticks every 100 ms; a reliable datagram sent at tick 0 goes out again
// on the first 5th tick more than 1000 ms later, six times in all, then is forgotten.
TEST_F(UdpTransportTest, UnacknowledgedRequestIsSentSixTimesOnTheResendSchedule) {
  const uint32_t start = clock_.TickCount();
  const Bytes m = Message(5);
  ASSERT_EQ(transport_->SendRequest(m.data(), 20, true), 1);
  std::vector<uint32_t> sent_at = {0};
  for (uint32_t tick = 1; tick <= 200; ++tick) {
    clock_.AdvanceMs(100);
    const size_t before = udp_->sent.size();
    transport_->Tick(tick);
    if (udp_->sent.size() > before) sent_at.push_back(clock_.TickCount() - start);
  }
  // On tick 10 the age is exactly 1000 ms, which is not enough, so the first resend is on tick 15.
  // The wait then starts over: at 2500 ms the new age is again 1000, so the next is at 3000.
  EXPECT_EQ(sent_at, (std::vector<uint32_t>{0, 1500, 3000, 4500, 6000, 7500}));
  EXPECT_EQ(transport_->PendingCount(), 0u);
  for (const auto& s : udp_->sent) EXPECT_EQ(s.bytes, udp_->sent[0].bytes);  // the same seq each time
}

TEST_F(UdpTransportTest, AcknowledgedRequestIsNotSentAgain) {
  const Bytes m = Message(5);
  ASSERT_EQ(transport_->SendRequest(m.data(), 20, true), 1);
  Receive(Message(kAckCommand, {}, 1, 1));
  clock_.AdvanceMs(5000);
  transport_->Tick(5);
  EXPECT_EQ(udp_->sent.size(), 1u);
  EXPECT_EQ(transport_->PendingCount(), 0u);
}

TEST_F(UdpTransportTest, DatagramIsAcknowledgedWithItsHeaderEchoedAndDelivered) {
  const Bytes d = Message(2, Pattern(30), 17, 300);
  Receive(d);
  ASSERT_EQ(sink_.packets.size(), 1u);
  EXPECT_EQ(sink_.packets[0], d);
  ASSERT_EQ(udp_->sent.size(), 1u);
  // The ack is the datagram's own header, without its body, with the command in bytes 2 and 3 set
  // to 0xFFFF. The echoed seq 300 tells the sender which datagram it covers.
  Bytes ack(d.begin(), d.begin() + 20);
  ack[2] = 0xFF;
  ack[3] = 0xFF;
  EXPECT_EQ(udp_->sent[0].bytes, ack);
  EXPECT_EQ(udp_->sent[0].addr, kServerAddr);
  EXPECT_EQ(udp_->sent[0].port, kServerPort);
}

TEST_F(UdpTransportTest, ForeignOrMisSizedDatagramsAreDroppedWithoutAck) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t addr;
    uint16_t port;
  };
  // Accepted datagrams are 20 to 1460 bytes long and come from the server's exact address and
  // port. The "1461 bytes" case has one body byte too many: 1441 + 20 = 1461.
  const Case cases[] = {
      {"other port", Message(2, {}, 1, 1), kServerAddr, kServerPort + 1},
      {"other address", Message(2, {}, 1, 2), 0x0200007F, kServerPort},
      {"19 bytes", Bytes(19, 0), kServerAddr, kServerPort},
      {"1461 bytes", Message(2, Bytes(1441), 1, 3), kServerAddr, kServerPort},
      {"ack from elsewhere", Message(kAckCommand, {}, 1, 1), kServerAddr, 1},
  };
  // A request is left pending so that the ack from the wrong port has something it could wrongly
  // clear. It is also the one datagram counted in sent below.
  const Bytes m = Message(5);
  ASSERT_EQ(transport_->SendRequest(m.data(), 20, true), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Receive(c.bytes, c.addr, c.port);
    EXPECT_EQ(udp_->sent.size(), 1u);
    EXPECT_TRUE(sink_.packets.empty());
    EXPECT_EQ(transport_->PendingCount(), 1u);
  }
}

// Duplicate detection by slot (seq % 40960) and age, including a clock that starts low
// (below 40000 ms) and one about to wrap past 2^32.
struct DuplicateCase {
  const char* name;
  uint32_t start_tick;
  uint16_t first_seq;
  uint16_t second_seq;
  uint32_t gap_ms;
  bool second_delivered;
};

// The window includes its edge: at 40000 ms the datagram is still a duplicate, at 40001 it is not.
// Since 40961 % 40960 is 1, seqs 1 and 40961 share a slot, and the later one is dropped although
// its seq differs. With the clock at 0, a stamp of 0 must count as used. In the first wrap case
// 0xFFFFFF00 + 0x200 becomes 0x100, and the unsigned difference still gives 512 ms.
const DuplicateCase kDuplicateCases[] = {
    {"same seq soon after", 100000, 9, 9, 10, false},
    {"same seq at the window's edge", 100000, 9, 9, 40000, false},
    {"same seq after the window", 100000, 9, 9, 40001, true},
    {"shared slot 1 and 40961", 100000, 1, 40961, 10, false},
    {"neighbouring seq", 100000, 9, 10, 10, true},
    {"clock starts at 0", 0, 9, 9, 10, false},
    {"clock wraps between them", 0xFFFFFF00u, 9, 9, 0x200, false},
    {"clock wraps, then the window passes", 0xFFFFFF00u, 9, 9, 40001, true},
};

TEST(UdpTransportDuplicateTest, SlotAndAgeDecideWhatIsDelivered) {
  for (const auto& c : kDuplicateCases) {
    SCOPED_TRACE(c.name);
    FakeClock clock(c.start_tick);
    auto* udp = new RecordingUdp();
    UdpTransport::Deps deps;
    deps.clock = &clock;
    deps.udp = udp;
    deps.resolve = [](const std::string&) { return kServerAddr; };
    // Each case has its own transport, so no stamp carries over from the case before. It takes
    // ownership of udp, which is read only while the transport lives.
    UdpTransport transport(std::move(deps));
    Collector sink;
    transport.SetSink(&sink);
    ASSERT_EQ(transport.OpenDirect("", 0), kZqOk);
    ASSERT_EQ(transport.SetServer("server", kServerPort), 0);
    const Bytes a = Message(2, {1}, 1, c.first_seq);
    const Bytes b = Message(2, {2}, 1, c.second_seq);
    udp->sink->OnReceive(1, kServerAddr, kServerPort, a.data(), static_cast<uint32_t>(a.size()));
    clock.AdvanceMs(c.gap_ms);
    udp->sink->OnReceive(1, kServerAddr, kServerPort, b.data(), static_cast<uint32_t>(b.size()));
    ASSERT_FALSE(sink.packets.empty()) << "the first datagram is always delivered";
    EXPECT_EQ(sink.packets.size(), c.second_delivered ? 2u : 1u);
    EXPECT_EQ(udp->sent.size(), 2u) << "both are acknowledged";
  }
}

TEST_F(UdpTransportTest, ReopeningForgetsDuplicateStamps) {
  const Bytes d = Message(2, {}, 1, 5);
  Receive(d);
  EXPECT_EQ(transport_->OpenDirect("", 0), kZqOk);
  EXPECT_EQ(udp_->closed, std::vector<ZqSocket>{101});
  Receive(d);
  EXPECT_EQ(sink_.packets.size(), 2u);
  EXPECT_EQ(udp_->sent.back().handle, 102u);  // the ack leaves on the new socket
}

// Fragments of one reply (request seq 50), each with its own seq; `order` is the arrival
// order of fragment indexes.
class ReassemblyTest : public UdpTransportTest {
 protected:
  // Only the last fragment may be short: with a count of 3, indexes 0 and 1 take 1440 bytes each
  // and index 2 takes bytes 2880 to 2979 of the body.
  Bytes Fragment(uint8_t index, uint8_t count, uint16_t seq) {
    const size_t size = index + 1 < count ? 1440 : 100;
    return Message(0x8006, Bytes(body_.begin() + index * 1440, body_.begin() + index * 1440 + size), 50, seq,
                   index, count);
  }
  Bytes body_ = Pattern(2 * 1440 + 100);
};

TEST_F(ReassemblyTest, FragmentsInAnyOrderAreDeliveredOnceWithTheFirstArrivedHeader) {
  // The last and shortest fragment comes first, so its header opens the message and is the one
  // delivered, with seq 62 and index 2.
  Receive(Fragment(2, 3, 62));
  Receive(Fragment(0, 3, 60));
  EXPECT_TRUE(sink_.packets.empty());
  Receive(Fragment(1, 3, 61));
  ASSERT_EQ(sink_.packets.size(), 1u);
  const Bytes& got = sink_.packets[0];
  ASSERT_EQ(got.size(), 20 + body_.size());
  EXPECT_EQ(HeaderOf(got).Seq(), 62);
  EXPECT_EQ(HeaderOf(got).FragmentIndex(), 2);
  EXPECT_TRUE(std::equal(body_.begin(), body_.end(), got.begin() + 20));
  EXPECT_EQ(AcksSent(), 3u);
  EXPECT_EQ(transport_->PartialCount(), 0u);
  // The message is complete and no longer held, so only the seq stamp stops this copy from opening
  // a new partial message.
  Receive(Fragment(1, 3, 61));  // a late copy is a duplicate
  EXPECT_EQ(sink_.packets.size(), 1u);
  EXPECT_EQ(AcksSent(), 4u);
}

TEST_F(ReassemblyTest, RepeatedFragmentUnderAnotherSeqDoesNotCompleteTheMessage) {
  Receive(Fragment(0, 3, 60));
  // Seq 70 is new, so duplicate detection lets this copy through. Three fragments have arrived
  // after the next line, but only indexes 0 and 1 are filled: completion depends on which indexes
  // came, not on how many datagrams.
  Receive(Fragment(0, 3, 70));  // the same fragment again, numbered anew
  Receive(Fragment(1, 3, 61));
  EXPECT_TRUE(sink_.packets.empty());
  Receive(Fragment(2, 3, 62));
  ASSERT_EQ(sink_.packets.size(), 1u);
  EXPECT_TRUE(std::equal(body_.begin(), body_.end(), sink_.packets[0].begin() + 20));
}

TEST_F(ReassemblyTest, FragmentIndexOutsideItsCountIsIgnored) {
  Receive(Message(0x8006, Bytes(10), 50, 80, 3, 3));  // unknown message
  EXPECT_EQ(transport_->PartialCount(), 0u);
  Receive(Fragment(0, 3, 60));
  Receive(Message(0x8006, Bytes(10), 50, 81, 5, 3));  // known message
  // Index 3 is valid for the count of 9 this one claims, but the message was opened with room for
  // 3, and that first count decides.
  Receive(Message(0x8006, Bytes(10), 50, 82, 3, 9));  // beyond the count the message began with
  Receive(Fragment(1, 3, 61));
  EXPECT_TRUE(sink_.packets.empty());
  EXPECT_EQ(AcksSent(), 5u);  // still acknowledged
  Receive(Fragment(2, 3, 62));
  EXPECT_EQ(sink_.packets.size(), 1u);
}

TEST_F(ReassemblyTest, FragmentAfterTheExpiryStartsTheMessageAnew) {
  Receive(Fragment(0, 3, 60));
  Receive(Fragment(1, 3, 61));
  // No tick runs here. The age is checked when a fragment arrives, so the old fragments 0 and 1
  // are given up without waiting for the periodic expiry. Fragment 2 then opens the new message,
  // which is why the delivered header has seq 62.
  clock_.AdvanceMs(40001);
  Receive(Fragment(2, 3, 62));
  EXPECT_TRUE(sink_.packets.empty());
  Receive(Fragment(0, 3, 63));
  Receive(Fragment(1, 3, 64));
  ASSERT_EQ(sink_.packets.size(), 1u);
  EXPECT_EQ(HeaderOf(sink_.packets[0]).Seq(), 62);
}

TEST_F(ReassemblyTest, StalledPartialMessageExpiresOnTheTick) {
  Receive(Fragment(0, 3, 60));
  // At exactly 40000 ms the message is kept. One more millisecond makes it old enough, but it goes
  // only on the next tick divisible by 5.
  clock_.AdvanceMs(40000);
  transport_->Tick(5);
  EXPECT_EQ(transport_->PartialCount(), 1u);
  clock_.AdvanceMs(1);
  transport_->Tick(6);  // not a 5th tick
  EXPECT_EQ(transport_->PartialCount(), 1u);
  transport_->Tick(10);
  EXPECT_EQ(transport_->PartialCount(), 0u);
}

TEST_F(ReassemblyTest, PartialMessagesAreBoundedInMemory) {
  udp_->keep = false;
  // Room is counted for the whole message as soon as its first fragment arrives: 255 fragments of
  // 1440 bytes and a header are 367220 bytes, though only 1440 body bytes have come.
  const size_t each = 20 + 255 * 1440;
  const size_t fit = kMaxReassemblyBytes / each;
  for (size_t i = 0; i <= fit; ++i) {
    Receive(Message(0x8006, Bytes(1440), static_cast<uint16_t>(1000 + i), static_cast<uint16_t>(1000 + i), 0, 255));
  }
  EXPECT_EQ(transport_->PartialCount(), fit);
  // The fragment that found no room is not acknowledged: the server sends it again.
  EXPECT_EQ(udp_->send_count, fit) << "only kept fragments are acknowledged";
  clock_.AdvanceMs(40001);
  transport_->Tick(5);
  EXPECT_EQ(transport_->PartialCount(), 0u);
  // Its resend is taken now that there is room.
  const uint16_t refused = static_cast<uint16_t>(1000 + fit);
  Receive(Message(0x8006, Bytes(1440), refused, refused, 0, 255));
  EXPECT_EQ(transport_->PartialCount(), 1u);
  EXPECT_EQ(udp_->send_count, fit + 1);
}

TEST_F(UdpTransportTest, WithoutSinkDatagramsAreOnlyAcknowledged) {
  transport_->SetSink(nullptr);
  Receive(Message(2, {}, 1, 1));
  EXPECT_TRUE(sink_.packets.empty());
  EXPECT_EQ(AcksSent(), 1u);
}

// The owner clears the sink before it goes away: a delivery already running on the socket
// thread must have returned by then, or it would call into a destroyed owner.
TEST_F(UdpTransportTest, ClearingTheSinkWaitsForADeliveryRunningOnAnotherThread) {
  class BlockingSink final : public PacketSink {
   public:
    void OnPacket(const uint8_t*, uint32_t) override {
      entered.set_value();
      release.get_future().wait();
      // Set as the last step, so true means that the callback's work is over.
      finished = true;
    }
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
  };
  BlockingSink blocking;
  transport_->SetSink(&blocking);
  std::future<void> entered = blocking.entered.get_future();
  std::thread socket_thread([this] { Receive(Message(2, {}, 1, 1)); });
  ASSERT_EQ(entered.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::promise<bool> cleared;  // whether the delivery had finished when SetSink returned
  std::future<bool> cleared_future = cleared.get_future();
  std::thread owner_thread([&] {
    transport_->SetSink(nullptr);
    // Read right after SetSink returns: false here would mean that clearing did not wait for the
    // delivery.
    cleared.set_value(blocking.finished.load());
  });
  // While the delivery is held, clearing cannot have returned (a wrong early return shows
  // up here; a right implementation simply lets the bound pass).
  EXPECT_EQ(cleared_future.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  blocking.release.set_value();
  EXPECT_TRUE(cleared_future.get());
  socket_thread.join();
  owner_thread.join();

  // A new seq, so the missing delivery comes from the cleared sink and not from duplicate
  // detection.
  Receive(Message(2, {}, 1, 2));  // nothing is delivered any more
  EXPECT_TRUE(blocking.finished.load());
  EXPECT_EQ(AcksSent(), 2u);
}

TEST_F(UdpTransportTest, ClearingTheSinkFromInsideItsOwnDeliveryReturnsAndEndsDelivery) {
  class SelfClearingSink final : public PacketSink {
   public:
    explicit SelfClearingSink(UdpTransport* t) : transport(t) {}
    void OnPacket(const uint8_t*, uint32_t) override {
      ++calls;
      // The wait that protects other threads would never end here, because the delivery it waits
      // for is the one making this call.
      transport->SetSink(nullptr);  // must not wait for this very call
    }
    UdpTransport* transport;
    int calls = 0;
  };
  SelfClearingSink sink(transport_.get());
  transport_->SetSink(&sink);
  Receive(Message(2, {}, 1, 1));
  Receive(Message(2, {}, 1, 2));
  EXPECT_EQ(sink.calls, 1);
  EXPECT_EQ(AcksSent(), 2u);
}

TEST_F(UdpTransportTest, OpeningPassesTheLibraryResultAndProxySettings) {
  EXPECT_EQ(transport_->OpenViaProxy("", 0, "10.0.0.1", 1080, "bob", "pw"), kZqOk);
  EXPECT_EQ(udp_->proxy_type, 3);
  EXPECT_EQ(udp_->proxy, "10.0.0.1:1080 bob/pw");
  udp_->open_result = kZqErrConnRefused;
  EXPECT_EQ(transport_->OpenDirect("", 0), kZqErrConnRefused);
  const Bytes m = Message(3);
  const size_t before = udp_->sent.size();
  EXPECT_EQ(transport_->SendRequest(m.data(), 20, true), 1);  // numbered and kept, not sent
  EXPECT_EQ(udp_->sent.size(), before);
  EXPECT_EQ(transport_->PendingCount(), 1u);
}

TEST_F(UdpTransportTest, SetServerRejectsUnknownHostOrPortZero) {
  // This call fails on the address, because the name resolves to 0; the next one fails on the
  // port.
  EXPECT_EQ(transport_->SetServer("nowhere", kServerPort), -1);
  EXPECT_EQ(transport_->SetServer("server", 0), -1);
  Receive(Message(2, {}, 1, 1));  // the stored port 0 matches no sender
  EXPECT_TRUE(sink_.packets.empty());
  EXPECT_EQ(transport_->SetServer("server", kServerPort), 0);
}

TEST(UdpTransportLifecycleTest, WithoutUdpObjectNothingIsSentButRequestsStillExpire) {
  FakeClock clock(5000);
  UdpTransport::Deps deps;
  // Only the clock is set. The callbacks are empty, and since calling an empty std::function
  // throws, the transport has to test them before use.
  deps.clock = &clock;
  UdpTransport transport(std::move(deps));
  EXPECT_EQ(transport.OpenDirect("", 0), -1);
  const Bytes m = Message(3);
  EXPECT_EQ(transport.SendRequest(m.data(), 20, true), 1);
  // Ten seconds of ticks cover six attempts 1500 ms apart, which are counted although no datagram
  // leaves.
  for (uint32_t tick = 1; tick <= 100; ++tick) {
    clock.AdvanceMs(100);
    transport.Tick(tick);
  }
  EXPECT_EQ(transport.PendingCount(), 0u);
}

TEST_F(UdpTransportTest, AnswersItselfUnderItsBusIdentifier) {
  void* found = nullptr;
  EXPECT_TRUE(transport_->QueryIf(&kUdpTransportId, &found));
  EXPECT_EQ(found, transport_.get());
  found = nullptr;
  EXPECT_FALSE(transport_->QueryIf(&kMainServerClientId, &found));
  EXPECT_EQ(found, nullptr);
  // The array holds kMaxClientIds entries because GetIds is given no length to respect.
  InterfaceId ids[kMaxClientIds];
  int32_t count = 0;
  ASSERT_TRUE(transport_->GetIds(ids, &count));
  ASSERT_EQ(count, 1);
  EXPECT_EQ(ids[0].Number(), 522);
}

TEST(UdpTransportLifecycleTest, DestructionDetachesClosesAndReleasesTheUdpObject) {
  FakeClock clock;
  RecordingUdp udp;  // outlives the transport so that the calls can be checked
  udp.delete_on_release = false;
  {
    UdpTransport::Deps deps;
    deps.clock = &clock;
    deps.udp = &udp;
    UdpTransport transport(std::move(deps));
    EXPECT_NE(udp.sink, nullptr);
    ASSERT_EQ(transport.OpenDirect("", 0), kZqOk);
  }
  // A sink left in place would let a late datagram reach a destroyed transport.
  EXPECT_EQ(udp.sink, nullptr);
  EXPECT_EQ(udp.closed, std::vector<ZqSocket>{101});
  EXPECT_TRUE(udp.released);
}

}  // namespace
}  // namespace miravo
