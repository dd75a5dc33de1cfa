// A fake directory or conference server for loopback tests of the client's UDP protocol.
//
// The peer binds 127.0.0.1 on a free port with plain POSIX sockets and runs its own thread.
// It speaks the server side of the reliable datagram protocol on its own, written from the
// message layout and never with the client's codec, so that one mistake cannot hide on both
// sides:
//   - every datagram it receives (but acknowledgements) is acknowledged with the 20 header
//     bytes echoed and the command set to 0xFFFF, duplicates included;
//   - duplicates (a seq seen before from the same client port) are recorded but not handed
//     on: each client process (or restarted client) numbers its messages from its own start;
//   - fragments are joined (fragment i at body offset i * 1440) and the whole message is
//     handed to the test's handler, once;
//   - the messages the handler answers get the peer's own sequence numbers and go back to
//     the port the message came from; a message longer than 1460 bytes goes out as
//     fragments of 1440 body bytes;
//   - the test can make it ignore received datagrams (as if lost), send the datagrams of its
//     next message in any order, twice or not at all, send raw bytes (also from a second
//     socket, i.e. another port), and resend whatever the client has not acknowledged.
//
// Message layout (big-endian): u16 reserved, u16 command, u32 user id, u32 session id,
// u16 request seq, u16 seq, u8 fragment index, u8 fragment count, u16 reserved, body.
//
// Threading: every method may be called from any thread, also from inside the handler.
// The handler runs on the peer's thread, without the peer's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

using PeerBytes = std::vector<uint8_t>;

// Layout constants of the protocol as the peer knows them. wire format: do not renumber
inline constexpr size_t kPeerHeaderSize = 20;
inline constexpr size_t kPeerMaxDatagram = 1460;
inline constexpr size_t kPeerFragmentBody = 1440;
inline constexpr uint16_t kPeerAckCommand = 0xFFFF;

// Appends big-endian fields.
class PeerWriter {
 public:
  PeerWriter& U8(uint8_t v);
  PeerWriter& U16(uint16_t v);
  PeerWriter& U32(uint32_t v);
  // u16 length counting the terminator, the bytes, a zero byte.
  PeerWriter& Str16(std::string_view text);
  // u32 length counting the terminator, the bytes, a zero byte.
  PeerWriter& Str32(std::string_view text);
  PeerWriter& Raw(const PeerBytes& bytes);
  PeerWriter& Raw(std::string_view bytes);
  const PeerBytes& bytes() const { return bytes_; }

 private:
  PeerBytes bytes_;
};

// Reads big-endian fields; a read past the end answers 0 or "" and sets failed().
class PeerReader {
 public:
  PeerReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Reads `bytes` in place: they must outlive the reader.
  explicit PeerReader(const PeerBytes& bytes) : PeerReader(bytes.data(), bytes.size()) {}
  explicit PeerReader(PeerBytes&&) = delete;
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // The text of a str16 / str32 field: its bytes up to the first zero, never its last byte.
  std::string Str16();
  std::string Str32();
  bool failed() const { return failed_; }
  size_t remaining() const { return size_ - pos_; }

 private:
  std::string Str(size_t length);
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

struct PeerHeader {
  uint16_t reserved0 = 0;
  uint16_t command = 0;
  uint32_t user_id = 0;
  uint32_t session_id = 0;
  uint16_t request_seq = 0;
  uint16_t seq = 0;
  uint8_t fragment_index = 0;
  uint8_t fragment_count = 1;
  uint16_t reserved1 = 0;

  // False when fewer than 20 bytes are given.
  static bool Parse(const uint8_t* data, size_t size, PeerHeader* out);
  void WriteTo(PeerWriter* w) const;
  PeerBytes Bytes() const;
};

// A whole message to send: a header with command and ids (request seq, seq and fragment
// fields 0, filled in when sent) and the body.
PeerBytes PeerMessage(uint16_t command, uint32_t user_id, uint32_t session_id, const PeerBytes& body);
inline PeerBytes PeerMessage(uint16_t command, uint32_t user_id, uint32_t session_id, const PeerWriter& body) {
  return PeerMessage(command, user_id, session_id, body.bytes());
}

// The message id of a chat message that a conference session sent (command 113: str16
// conference id, u32, str16 message id, ...), read from one whole datagram; "" for any
// other datagram.
std::string ChatMessageId(const uint8_t* data, size_t size);

// One datagram the peer received.
struct SeenDatagram {
  PeerHeader header;      // zeroed when the datagram is shorter than a header
  PeerBytes bytes;
  uint16_t from_port = 0;
  bool is_ack = false;     // command 0xFFFF
  bool duplicate = false;  // a seq seen before
  bool ignored = false;    // dropped on request: neither acknowledged nor handed on
  bool to_other_port = false;  // arrived at the second socket: recorded only
};

// One whole message (joined from its fragments) the peer received.
struct SeenMessage {
  SeenMessage(const PeerHeader& h, PeerBytes whole)
      : header(h), bytes(std::move(whole)), body(bytes.begin() + kPeerHeaderSize, bytes.end()) {}
  PeerHeader header;  // of the first fragment that arrived
  PeerBytes bytes;    // header and body
  PeerBytes body;     // the bytes behind the header
  uint16_t from_port = 0;  // the client's port, where the answers go
};

class FakeDirectoryPeer {
 public:
  // Answers a received message with the messages to send back (each built with PeerMessage).
  // An answer whose request seq field is 0 gets the received message's request seq (it is a
  // reply); one with a request seq of its own keeps it.
  using Handler = std::function<std::vector<PeerBytes>(const SeenMessage&)>;

  // Binds 127.0.0.1:`port` (0: a free port; the second socket always takes a free one)
  // and starts the thread; null when a socket cannot be had (the port is taken).
  static std::unique_ptr<FakeDirectoryPeer> Start(uint16_t port = 0);
  ~FakeDirectoryPeer();  // stops the thread and joins it
  FakeDirectoryPeer(const FakeDirectoryPeer&) = delete;
  FakeDirectoryPeer& operator=(const FakeDirectoryPeer&) = delete;

  uint16_t port() const { return port_; }
  uint16_t other_port() const { return other_port_; }  // the second socket's port
  static constexpr const char* kHost = "127.0.0.1";

  void SetHandler(Handler handler);
  // Acknowledge received datagrams (default on).
  void SetAutoAck(bool on);
  // The next `count` received datagrams are dropped as if lost on the way.
  void IgnoreNextReceived(int count);
  // The datagrams of the next message sent go out in this order: an index may repeat (a
  // duplicate) or be left out (a loss). Applies to one message.
  void ScriptNextSend(std::vector<int> order);
  // The seq the next datagram gets (default 1). 0 is skipped like the client does.
  void SetNextSeq(uint16_t seq);

  // Where messages go that answer nothing (Send, SendRaw, ResendUnacked): learned from the
  // first datagram received, or set here.
  void SetClient(uint16_t port);
  uint16_t client_port() const;

  // Sends a message (fragmented when longer than 1460 bytes) and keeps its datagrams until
  // acknowledged. `request_seq` 0 makes it a request (request seq = its first seq). Answers
  // the request seq used, 0 when no client is known.
  uint16_t Send(const PeerBytes& message, uint16_t request_seq = 0);
  // Sends bytes exactly as given, from the peer's socket or from its second socket.
  void SendRaw(const PeerBytes& bytes, bool from_other_port = false);
  // Sends again every datagram the client has not acknowledged.
  void ResendUnacked();

  // What the peer saw (copies).
  std::vector<SeenDatagram> Datagrams() const;
  std::vector<SeenMessage> Messages() const;
  // Seqs of the client's acknowledgements, in arrival order.
  std::vector<uint16_t> AcksReceived() const;
  // Seqs the peer sent that the client has not acknowledged.
  std::vector<uint16_t> Unacked() const;
  size_t DatagramCount() const;
  size_t MessageCount() const;

  // Waits up to `timeout` for `pred` (evaluated without the peer's lock) to hold; re-checks
  // whenever the peer receives something. Answers whether it held.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool WaitForDatagrams(size_t count) { return WaitUntil([&] { return DatagramCount() >= count; }); }
  bool WaitForMessages(size_t count) { return WaitUntil([&] { return MessageCount() >= count; }); }

 private:
  struct Partial {
    PeerHeader header;
    uint8_t count = 0;
    std::set<uint8_t> have;
    size_t last_length = 0;  // body bytes of the last fragment, once it arrived
    PeerBytes body;
  };

  FakeDirectoryPeer() = default;
  void Run();
  void OnDatagram(const uint8_t* data, size_t size, uint16_t from_port);
  void SendTo(int fd, const PeerBytes& bytes, uint16_t port);
  // Send to `port`; 0 when the port is 0.
  uint16_t SendToPort(const PeerBytes& message, uint16_t request_seq, uint16_t port);
  uint16_t NextSeqLocked() REQUIRES(mu_);
  // The condition variable is bound to mu_, which the analysis cannot see through.
  void WaitEventFor(std::chrono::steady_clock::duration d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(d);
  }

  int fd_ = -1;
  int other_fd_ = -1;
  uint16_t port_ = 0;
  uint16_t other_port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  Handler handler_ GUARDED_BY(mu_);
  bool auto_ack_ GUARDED_BY(mu_) = true;
  int ignore_next_ GUARDED_BY(mu_) = 0;
  std::vector<int> script_ GUARDED_BY(mu_);
  bool has_script_ GUARDED_BY(mu_) = false;
  uint16_t seq_ GUARDED_BY(mu_) = 0;  // the last seq given
  uint16_t client_port_ GUARDED_BY(mu_) = 0;
  std::vector<SeenDatagram> datagrams_ GUARDED_BY(mu_);
  std::vector<SeenMessage> messages_ GUARDED_BY(mu_);
  std::vector<uint16_t> acks_ GUARDED_BY(mu_);
  // Keyed by {client port, seq} and {client port, request seq}.
  std::set<std::pair<uint16_t, uint16_t>> seen_seqs_ GUARDED_BY(mu_);
  std::map<std::pair<uint16_t, uint16_t>, Partial> partials_ GUARDED_BY(mu_);
  std::map<uint16_t, PeerBytes> unacked_ GUARDED_BY(mu_);
};

}  // namespace miravo
