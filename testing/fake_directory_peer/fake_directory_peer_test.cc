// The fake peer's own behaviour, driven by a bare POSIX socket as the client.
#include "testing/fake_directory_peer/fake_directory_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace miravo {
namespace {

// A raw UDP socket on 127.0.0.1 that talks to the peer.
class RawClient {
 public:
  explicit RawClient(uint16_t peer_port) : peer_port_(peer_port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose one. The client keeps it for its lifetime, so the peer sees
    // one sender.
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  }
  ~RawClient() { close(fd_); }

  void Send(const PeerBytes& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(peer_port_);
    // A failed ASSERT leaves only this method, not the test that called it.
    ASSERT_EQ(sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
  }

  // The next datagram, waiting up to 10 s.
  std::optional<PeerBytes> Receive() {
    pollfd p{fd_, POLLIN, 0};
    // The limit turns a missing datagram into a failed expectation instead of a hanging test.
    if (poll(&p, 1, 10000) != 1) return std::nullopt;
    PeerBytes buffer(65536);
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

 private:
  int fd_;
  uint16_t peer_port_;
};

// The ids are fixed and nonzero so that a test can tell an echoed header from a default one.
PeerBytes Datagram(uint16_t command, uint16_t request_seq, uint16_t seq, uint8_t index, uint8_t count,
                   const PeerBytes& body) {
  PeerHeader h;
  h.command = command;
  h.user_id = 7;
  h.session_id = 9;
  h.request_seq = request_seq;
  h.seq = seq;
  h.fragment_index = index;
  h.fragment_count = count;
  PeerWriter w;
  h.WriteTo(&w);
  w.Raw(body);
  return w.bytes();
}

// Uses EXPECT because ASSERT cannot return a value; after a timeout the caller gets a default
// header.
PeerHeader HeaderOf(const std::optional<PeerBytes>& bytes) {
  PeerHeader h;
  EXPECT_TRUE(bytes.has_value());
  if (bytes) {
    EXPECT_TRUE(PeerHeader::Parse(bytes->data(), bytes->size(), &h));
  }
  return h;
}

// Lengths count the terminator: "ab" is written with length 3, and the empty text with length 1
// and a single zero byte.
TEST(PeerWriterTest, WritesBigEndianFieldsAndReadsThemBack) {
  PeerWriter w;
  w.U16(0x0102).U32(0x03040506).Str16("ab").Str32("");
  const PeerBytes expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00, 0x03, 'a', 'b', 0x00,
                              0x00, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(w.bytes(), expected);
  PeerReader r(w.bytes());
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U32(), 0x03040506u);
  EXPECT_EQ(r.Str16(), "ab");
  EXPECT_EQ(r.Str32(), "");
  EXPECT_FALSE(r.failed());
  // The buffer is used up here, so this read gives 0 and sets the failure flag.
  EXPECT_EQ(r.U16(), 0);
  EXPECT_TRUE(r.failed());
}

TEST(FakeDirectoryPeerTest, AcknowledgesJoinsFragmentsAndRepliesOnce) {
  auto peer = FakeDirectoryPeer::Start();
  ASSERT_NE(peer, nullptr);
  RawClient client(peer->port());
  peer->SetHandler([](const SeenMessage& m) {
    PeerWriter body;
    // Answering with the body size lets the client check the joined length from the reply alone.
    body.U32(static_cast<uint32_t>(m.body.size()));
    return std::vector<PeerBytes>{PeerMessage(m.header.command + 1, 0, 0, body)};
  });

  // A two-fragment request, its second fragment first and then repeated.
  const PeerBytes first(1440, 'a');
  const PeerBytes second(5, 'b');
  // Index 1 of 2 arrives first, so the peer can only store it; the handler has to wait for index
  // 0.
  client.Send(Datagram(1, 40, 41, 1, 2, second));
  EXPECT_EQ(HeaderOf(client.Receive()).seq, 41);  // acknowledged on its own
  client.Send(Datagram(1, 40, 41, 1, 2, second));
  const PeerHeader again = HeaderOf(client.Receive());
  EXPECT_EQ(again.command, kPeerAckCommand);
  EXPECT_EQ(again.seq, 41);
  client.Send(Datagram(1, 40, 40, 0, 2, first));
  const PeerHeader ack = HeaderOf(client.Receive());
  EXPECT_EQ(ack.command, kPeerAckCommand);
  EXPECT_EQ(ack.seq, 40);
  EXPECT_EQ(ack.user_id, 7u);  // every other field echoed

  // The acknowledgement was read first because the peer sends it before calling the handler.
  const auto reply = client.Receive();
  const PeerHeader h = HeaderOf(reply);
  EXPECT_EQ(h.command, 2);
  EXPECT_EQ(h.request_seq, 40);  // a reply carries the request's seq
  EXPECT_EQ(h.seq, 1);           // the peer's own numbering
  PeerReader r(reply->data() + kPeerHeaderSize, reply->size() - kPeerHeaderSize);
  // 1440 + 5 bytes; the repeated fragment adds nothing.
  EXPECT_EQ(r.U32(), 1445u);

  const auto messages = peer->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].header.seq, 41);  // header of the fragment that came first
  const auto seen = peer->Datagrams();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[0].duplicate);
  EXPECT_TRUE(seen[1].duplicate);
  EXPECT_EQ(peer->Unacked(), std::vector<uint16_t>{1});

  client.Send(Datagram(kPeerAckCommand, 40, 1, 0, 1, {}));
  // The peer's thread handles the acknowledgement, so the test has to wait. The seq is recorded
  // under the same lock as the removal, so the next check needs no wait of its own.
  ASSERT_TRUE(peer->WaitUntil([&] { return peer->Unacked().empty(); }));
  EXPECT_EQ(peer->AcksReceived(), std::vector<uint16_t>{1});
}

TEST(FakeDirectoryPeerTest, FragmentsScriptsAndResendsItsOwnMessages) {
  auto peer = FakeDirectoryPeer::Start();
  ASSERT_NE(peer, nullptr);
  RawClient client(peer->port());
  // The ignored datagram still teaches the peer the client's port, which Send needs below.
  peer->IgnoreNextReceived(1);
  client.Send(Datagram(3, 5, 5, 0, 1, {}));  // lost: no acknowledgement
  ASSERT_TRUE(peer->WaitForDatagrams(1));
  EXPECT_TRUE(peer->Datagrams()[0].ignored);
  EXPECT_EQ(peer->MessageCount(), 0u);

  // 2890 bytes make three fragments of 1440, 1440 and 10 bytes.
  PeerBytes body(2 * 1440 + 10);
  // The pattern repeats after 256 bytes, and 1440 is not a multiple of that, so a fragment cut at
  // the wrong offset would show: byte 0 is 0, byte 1440 is 96.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  peer->SetNextSeq(65535);
  peer->ScriptNextSend({2, 2, 0});  // fragment 2 twice, fragment 1 lost
  // Without a request seq the message takes its first seq, 65535, for all three fragments.
  EXPECT_EQ(peer->Send(PeerMessage(0x8001, 1, 2, body)), 65535);
  std::vector<PeerHeader> got;
  for (int i = 0; i < 3; ++i) got.push_back(HeaderOf(client.Receive()));
  EXPECT_EQ(got[0].fragment_index, 2);
  EXPECT_EQ(got[1].fragment_index, 2);
  EXPECT_EQ(got[2].fragment_index, 0);
  EXPECT_EQ(got[0].seq, 2);  // 65535, then 1 (0 is skipped), then 2
  EXPECT_EQ(got[2].seq, 65535);
  for (const auto& h : got) {
    EXPECT_EQ(h.request_seq, 65535);
    EXPECT_EQ(h.fragment_count, 3);
  }

  // Nothing was acknowledged, so all three go out again, in seq order.
  peer->ResendUnacked();
  std::vector<uint16_t> seqs;
  for (int i = 0; i < 3; ++i) {
    const auto bytes = client.Receive();
    seqs.push_back(HeaderOf(bytes).seq);
    // The script held fragment 1 back, so this is its first arrival and the place to compare its
    // bytes.
    if (HeaderOf(bytes).fragment_index == 1) {
      ASSERT_EQ(bytes->size(), 20u + 1440u);
      EXPECT_TRUE(std::equal(bytes->begin() + 20, bytes->end(), body.begin() + 1440));
    }
  }
  // Ascending seqs put the wrapped numbers first: fragments 1, 2 and then 0.
  EXPECT_EQ(seqs, (std::vector<uint16_t>{1, 2, 65535}));
}

}  // namespace
}  // namespace miravo
