// A fake tracking server for loopback tests of the streaming engine, and the library
// behind the `fake_tracking_server` program.
//
// It binds a UDP socket with plain POSIX calls, runs its own thread, and speaks the
// server side of the engine's protocol with its own byte writer, written from the message
// layouts and never with the engine's codec, so that one mistake cannot hide on both sides:
//
//   3 ping               -> 4, the same bytes with the command changed
//   5 address query      -> 6, the address and port it sees (observed layout)
//   7 login              -> 8, the node's id, then the address it sees (or zeros)
//   11 log-off           -> recorded
//   13 registration      -> 14 (the record text is kept)
//   17 cache register    -> kept per channel and node (type 0 forgets the node)
//   19 node query        -> 20 with the given channel's node records, or, when the
//                           channel lists its caches, the records (13) of the nodes that
//                           registered a cache of it

//   21 channel info      -> 22 with the channel description
//   33 media description -> 34
//   35 tag head          -> 36
//   27 connect by server -> 29 with the same six fields, to the target node's address
//                           (learnt from its login or pings)
//   as a data node: 23 -> 24 (one run), 25 -> 38 pieces of each packet (ret 3 for a
//   packet it lacks), 37 -> 38 with the pieces asked for
//
// Message layout: 8 zero bytes, flag (bit 0: fragment), cmd (u16 big-endian), ret; then
// big-endian fields. A string is u16 (length + 1), the bytes, a zero byte; a counted block
// u16 n and n bytes. Observed layout of an address: octets last to first, port least
// significant byte first. Node layout: octets first to last, port most significant first.
//
// Test controls: stay silent (for all or some commands), answer some commands with a
// failing `ret`, cut replies into fragments (in order or reversed), leave the address out
// of login replies.
//
// Threading: every method may be called from any thread. The server's thread answers
// without holding the lock while it sends.
#pragma once

#include <array>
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
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

using TrackerBytes = std::vector<uint8_t>;
using TrackerId = std::array<uint8_t, 16>;

// Layout constants as the fake knows them. wire format: do not renumber
inline constexpr size_t kTrackerHeaderSize = 12;
inline constexpr size_t kTrackerMaxDatagram = 1084;
inline constexpr size_t kTrackerPieceBytes = 1024;
inline constexpr size_t kTrackerFragmentHeader = 36;

// Commands as the fake knows them. wire format: do not renumber
namespace tracker_cmd {
inline constexpr uint16_t kPing = 3, kPingReply = 4, kMapIp = 5, kMapIpReply = 6, kLogin = 7, kLoginReply = 8,
                          kLogoff = 11, kRegAddr = 13, kRegAddrReply = 14, kRegisterCache = 17,
                          kQueryNodes = 19, kNodes = 20, kReadInfo = 21, kInfo = 22, kQueryRange = 23,
                          kRange = 24, kRequestPackets = 25, kPacketData = 26, kConnectByServer = 27,
                          kConnectRequest = 29, kReadSdp = 33, kSdp = 34, kReadTagHead = 35, kTagHead = 36,
                          kRequestPacketList = 37, kServerPacketData = 38;
}

// Appends big-endian fields.
class TrackerWriter {
 public:
  TrackerWriter& U8(uint8_t v);
  TrackerWriter& U16(uint16_t v);
  TrackerWriter& U32(uint32_t v);
  TrackerWriter& Id(const TrackerId& id);
  // u16 (length + 1), the bytes, a zero byte.
  TrackerWriter& Str(std::string_view text);
  // u16 n, the n bytes.
  TrackerWriter& Block(const TrackerBytes& bytes);
  TrackerWriter& Raw(const TrackerBytes& bytes);
  TrackerWriter& Raw(const uint8_t* data, size_t size);
  const TrackerBytes& bytes() const { return bytes_; }

 private:
  TrackerBytes bytes_;
};

// Reads big-endian fields; a read past the end answers 0 or "" and sets failed().
class TrackerReader {
 public:
  TrackerReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  TrackerId Id();
  std::string Str();
  size_t remaining() const { return size_ - pos_; }
  bool failed() const { return failed_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// A whole message: the 12-byte header (flag 0) and the body.
TrackerBytes TrackerMessage(uint16_t cmd, uint8_t ret, const TrackerBytes& body);
inline TrackerBytes TrackerMessage(uint16_t cmd, uint8_t ret, const TrackerWriter& body) {
  return TrackerMessage(cmd, ret, body.bytes());
}
// The datagrams of `message` cut into fragments of at most `piece_bytes` body bytes each,
// under message id `id`.
std::vector<TrackerBytes> TrackerFragments(const TrackerBytes& message, const TrackerId& id, size_t piece_bytes);

// Address layouts of an IPv4 address given as dotted text.
TrackerBytes ObservedAddressBytes(const std::string& dotted, uint16_t port);
TrackerBytes NodeAddressBytes(const std::string& dotted, uint16_t port);

// 32 hexadecimal digits (shorter texts right-aligned behind '0's) to an id; "" is zero.
TrackerId TrackerIdFromHex(std::string_view hex);

// How reply 20 names a channel's caches (TrackerChannel::nodes_from_caches).
enum class NodeListPolicy {
  // At most the count the query asks for, the latest to register first, as a tracker
  // answers: an engine that asks for 4 nodes learns of the 4 newest.
  kCountAsked,
  // As many as fit one datagram, the latest to register first, listed oldest first: more
  // than the engine asks for, older (nearer the source) nodes among them.
  kAsManyAsFit,
};

// The channel the server describes and, as a data node, serves.
struct TrackerChannel {
  TrackerId id{};
  std::string info;  // reply 22
  std::string sdp;   // reply 34
  uint8_t head_type = 'H';
  TrackerBytes tag_head;  // reply 36
  uint32_t nodes_value = 0;
  uint16_t nodes_flag = 0;
  std::vector<std::string> nodes;  // address records of reply 20
  // True: reply 20 names, instead of `nodes`, the nodes that registered a cache of the
  // channel (17 with type 1 or 2, holding data or not, as a tracker lists the channel's
  // viewers), each by its registration record (13), the asking node left out, as
  // `node_list_policy` says.
  bool nodes_from_caches = false;
  NodeListPolicy node_list_policy = NodeListPolicy::kCountAsked;
  // As a data node: the packets it holds (their ids give the run of reply 24).
  std::map<uint32_t, TrackerBytes> packets;
};

// One datagram the server received.
struct TrackerSeen {
  uint8_t flag = 0;
  uint16_t cmd = 0;
  uint8_t ret = 0;
  TrackerBytes bytes;
  std::string from_addr;  // dotted
  uint16_t from_port = 0;
  uint64_t at_ms = 0;  // steady clock, for ordering only
};

class FakeTrackingServer {
 public:
  // Binds `bind_address`:`port` (0: a free port) and starts the thread; null when the
  // socket cannot be had.
  static std::unique_ptr<FakeTrackingServer> Start(const std::string& bind_address = "127.0.0.1",
                                                   uint16_t port = 0);
  // A server without a socket or a thread, for simulated networks: it answers through
  // Handle only, and keeps no record of what it saw.
  static std::unique_ptr<FakeTrackingServer> CreateOffline();

  // One datagram the server would send.
  struct Datagram {
    TrackerBytes bytes;
    std::string addr;  // dotted
    uint16_t port = 0;
  };
  // Bytes in, bytes out: the answers to one datagram from from_addr:from_port, as the
  // socket thread would send them.
  std::vector<Datagram> Handle(const uint8_t* data, size_t size, const std::string& from_addr, uint16_t from_port);
  ~FakeTrackingServer();  // stops the thread (flag) and joins it
  FakeTrackingServer(const FakeTrackingServer&) = delete;
  FakeTrackingServer& operator=(const FakeTrackingServer&) = delete;

  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  void SetChannel(TrackerChannel channel);
  // Adds packets to the channel as a live source publishes them (without copying the
  // channel).
  void AddPackets(const std::map<uint32_t, TrackerBytes>& packets);
  // Nothing is answered (everything is still recorded).
  void SetSilent(bool silent);
  // No answer to this command.
  void SetSilentFor(uint16_t cmd, bool silent);
  // The answer to this command carries `ret` (0 restores normal answers).
  void SetFailingRet(uint16_t cmd, uint8_t ret);
  // Replies whose body is longer than `piece_bytes` go out as fragments of that many body
  // bytes (0: never), reversed when asked.
  void SetFragmentReplies(size_t piece_bytes, bool reversed = false);
  // Login replies carry the address the server sees (default) or zeros.
  void SetReportAddressInLogin(bool report);

  // Sends bytes exactly as given to addr:port, from the server's socket or from a second
  // socket on another port.
  void SendRaw(const TrackerBytes& bytes, const std::string& addr, uint16_t port, bool from_other_port = false);

  // What the server saw.
  std::vector<TrackerSeen> Received() const;
  std::vector<TrackerSeen> Received(uint16_t cmd) const;
  size_t Count(uint16_t cmd) const;
  // Packet payload bytes the server has sent as a data node (replies 38).
  uint64_t PacketBytesServed() const;
  // The record texts of the registrations (13), in arrival order.
  std::vector<std::string> Registrations() const;
  void ClearReceived();
  // Waits up to `bound` for `pred` (evaluated without the lock), re-checking whenever a
  // datagram arrives.
  bool WaitUntil(const std::function<bool()>& pred,
                 std::chrono::milliseconds bound = std::chrono::milliseconds(10000));
  bool WaitForCount(uint16_t cmd, size_t count) {
    return WaitUntil([&] { return Count(cmd) >= count; });
  }

 private:
  struct Reply {
    TrackerBytes message;
    std::string addr;
    uint16_t port = 0;
  };
  struct Endpoint {
    std::string addr;
    uint16_t port = 0;
    bool operator==(const Endpoint&) const = default;
  };
  // A node's cache of one channel as it registered it (17); `since` orders the nodes by
  // when they started to hold the channel.
  struct Cache {
    uint16_t type = 0;
    uint32_t first = 0, last = 0;
    uint64_t since = 0;
  };

  FakeTrackingServer() = default;
  void Run();
  void OnDatagram(const uint8_t* data, size_t size, const std::string& from_addr, uint16_t from_port);
  // The replies to one message; the lock is held.
  std::vector<Reply> Answer(const TrackerSeen& seen) REQUIRES(mu_);
  // Pieces of one packet answering request `cmd` (25 or 37), whose failing ret applies.
  // The records of reply 20 for a query from `asker` for `asked` nodes when the channel
  // lists its caches.
  std::vector<std::string> CacheNodes(const Endpoint& asker, uint16_t asked) REQUIRES(mu_);
  void AnswerPackets(uint16_t cmd, const TrackerId& channel, uint32_t packet_id, const std::vector<uint32_t>& offsets,
                     const std::string& addr, uint16_t port, std::vector<Reply>* out) REQUIRES(mu_);
  void Send(int fd, const TrackerBytes& bytes, const std::string& addr, uint16_t port);
  // The failing ret set for `cmd`, else `normal`.
  uint8_t RetFor(uint16_t cmd, uint8_t normal) const REQUIRES(mu_);
  void WaitSignal(std::chrono::steady_clock::duration d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)cv_.WaitFor(d);
  }

  int fd_ = -1;
  int other_fd_ = -1;
  std::string address_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  TrackerChannel channel_ GUARDED_BY(mu_);
  bool silent_ GUARDED_BY(mu_) = false;
  std::set<uint16_t> silent_for_ GUARDED_BY(mu_);
  std::map<uint16_t, uint8_t> failing_ret_ GUARDED_BY(mu_);
  size_t piece_bytes_ GUARDED_BY(mu_) = 0;
  bool reversed_ GUARDED_BY(mu_) = false;
  bool report_address_ GUARDED_BY(mu_) = true;
  bool record_ GUARDED_BY(mu_) = true;  // keep what was received (not offline)
  uint32_t next_message_id_ GUARDED_BY(mu_) = 1;
  std::map<TrackerId, Endpoint> nodes_ GUARDED_BY(mu_);
  std::vector<TrackerSeen> seen_ GUARDED_BY(mu_);
  std::vector<std::string> registrations_ GUARDED_BY(mu_);
  std::map<TrackerId, std::string> records_ GUARDED_BY(mu_);  // node -> latest record (13)
  std::map<TrackerId, std::map<TrackerId, Cache>> caches_ GUARDED_BY(mu_);  // channel -> node -> cache
  uint64_t cache_count_ GUARDED_BY(mu_) = 0;
  uint64_t packet_bytes_served_ GUARDED_BY(mu_) = 0;
};

}  // namespace miravo
