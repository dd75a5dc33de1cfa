// UdpTransport: the reliable datagram channel between the client and one server (the
// directory server, or one conference server).
//
// Over a UDP object of the socket library it
//   - gives every datagram the next 16-bit sequence number (0 is never used);
//   - splits a message longer than 1460 bytes into fragments of 1440 body bytes, each
//     repeating the 20-byte header (at most 255 fragments);
//   - keeps reliable datagrams and sends them again, every 5th tick, when their last
//     transmission lies more than 1000 ms back, 6 transmissions in all, then forgets them;
//   - acknowledges every datagram it receives (the header echoed, command 0xFFFF), drops
//     duplicates (a seq seen within the last 40000 ms), joins fragments into whole messages
//     and hands each whole message once to the owner's `PacketSink`;
//   - accepts datagrams of 20 to 1460 bytes from its server's address and port only.
//
// Resend table (seq -> datagram), walked in seq order on every 5th tick:
//
//   sent at T --(T+1000 < now, tick % 5 == 0)--> sent again ... 6th transmission -> removed
//
// Duplicate table: 40960 slots indexed by seq % 40960, each "unstamped" or stamped with the
// tick count at which its datagram was delivered; a datagram is a duplicate when its slot
// is stamped and now - stamp <= 40000 ms (unsigned, so the wrap of the tick count is
// harmless). Reassembly: one entry per {sender, request seq} with a zeroed buffer, the set
// of fragment indexes received and the time of the last fragment; an entry whose last
// fragment is more than 40000 ms old is dropped when its next fragment arrives and on every
// 5th tick. Reassembly holds at most kMaxReassemblyBytes; a fragment that would start a
// message beyond that is not acknowledged (an acknowledged fragment must be kept).
//
// Times are millisecond tick counts of the injected `Clock`.
//
// Threading: `SendRequest` and `SendReply` may be called from any thread (the UI thread,
// the clock thread and, from inside `PacketSink::OnPacket`, the socket thread); `Tick` runs
// on the clock thread; `OnReceive` on the socket library's thread. The send lock `mu_`
// guards the sequence counter, the resend table, the server address and every use of the
// UDP object; the receive lock `rx_mu_` guards the duplicate and reassembly tables. Lock
// order: `mu_` before `rx_mu_`. The sink runs with neither held. The owner clears the sink,
// then destroys the transport (never from inside its own `OnPacket`); the destructor
// returns only when no callback of the UDP object runs any more.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "platform/net/zq_net.h"

namespace miravo {

// wire format: do not renumber
inline constexpr uint32_t kMaxDatagram = 1460;      // bytes; longer received datagrams are dropped
inline constexpr uint32_t kFragmentBody = 1440;     // body bytes per fragment
inline constexpr uint32_t kMaxFragments = 255;      // the fragment count is one byte
// Timing of the reliable channel. wire format: do not renumber
inline constexpr uint32_t kResendTickPeriod = 5;       // ticks between resend scans
inline constexpr uint32_t kResendAgeMs = 1000;         // resend when older than this
inline constexpr uint32_t kMaxTransmissions = 6;       // then the datagram is forgotten
inline constexpr uint32_t kDuplicateSlots = 40960;     // seq % 40960
inline constexpr uint32_t kDuplicateWindowMs = 40000;  // a slot stamped this recently is a duplicate
inline constexpr uint32_t kReassemblyExpiryMs = 40000; // a partial message idle longer is dropped
inline constexpr uint32_t kFragmentsPerPause = 10;     // a 1 ms pause after every 10 fragments
// Bytes that partial messages may hold in all: a peer (or anyone who forges its address)
// must not make us allocate 367 KB per request seq without bound. Far above real use:
// about 90 messages of the largest size in flight at once.
inline constexpr size_t kMaxReassemblyBytes = 32u << 20;

// Receives whole messages, header included. The data is valid only during the call.
class PacketSink {
 public:
  virtual void OnPacket(const uint8_t* data, uint32_t length) = 0;

 protected:
  ~PacketSink() = default;
};

// A bus participant with the identifier {10,2} (kUdpTransportId) whose QueryIf answers the
// transport itself; owners do not attach it and reach it through their own pointer.
class UdpTransport final : public BusClient, private DatagramSink {
 public:
  struct Deps {
    Clock* clock = nullptr;         // tick counts; not owned, outlives the transport
    ZqUdpClient* udp = nullptr;     // owned (Release on destruction); null: creation failed
    // Host name or dotted address -> IPv4 in network byte order, 0 when unknown.
    std::function<uint32_t(const std::string&)> resolve;
    // The short pause after every 10 fragments; null: sleep 1 ms.
    std::function<void()> pause;
    // Receives trace lines (commands, seqs and times only, never a body); null: none.
    std::function<void(const std::string&)> trace;
  };

  // Uses the socket library: ZqCreateClientUdp, ZqDns2UL, a real 1 ms sleep; traces go to
  // the debug channel (logging/debug/debug_channel.h).
  static std::unique_ptr<UdpTransport> Create(Clock* clock);
  explicit UdpTransport(Deps deps);
  ~UdpTransport();
  UdpTransport(const UdpTransport&) = delete;
  UdpTransport& operator=(const UdpTransport&) = delete;

  // Thread: any. Null stops delivery and returns only when no delivery runs on another
  // thread (from inside `OnPacket` it returns at once; that call is the last).
  void SetSink(PacketSink* sink);
  // Thread: any. Resolves `host` without the lock, then stores address and port (also when
  // invalid). 0 when both are non-zero, else -1.
  int32_t SetServer(const std::string& host, uint16_t port);
  // Thread: any. Closes an open socket (and forgets the duplicate stamps), then opens a new
  // one; answers the socket library's result, -1 without a UDP object.
  int32_t OpenDirect(const std::string& local_addr, uint16_t local_port);
  int32_t OpenViaProxy(const std::string& local_addr, uint16_t local_port, const std::string& proxy_addr,
                       uint16_t proxy_port, const std::string& user, const std::string& password);

  // Thread: any. Sends a whole message (header + body, `length` >= 20) as a request: its
  // datagrams get request seq = the first one's seq. Answers that seq; 0 when nothing was
  // sent (shorter than 20 bytes, or more than 255 fragments).
  uint16_t SendRequest(const uint8_t* message, uint32_t length, bool reliable);
  // As SendRequest, with request seq = `request_seq` (the request being answered) in every
  // datagram. Answers `request_seq`, or 0 when nothing was sent.
  uint16_t SendReply(const uint8_t* message, uint32_t length, uint16_t request_seq, bool reliable);

  // Thread: clock. `tick` is the clock service's tick number: on every 5th, resends what is
  // due and drops stale partial messages.
  void Tick(uint32_t tick);

  // BusClient. Thread: any.
  [[nodiscard]] bool QueryIf(const InterfaceId* id, void** out) override;
  [[nodiscard]] bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // For tests and benchmarks: datagrams waiting for an acknowledgement, and partial
  // messages being joined.
  size_t PendingCount();
  size_t PartialCount();

 private:
  struct Pending {
    uint32_t transmissions = 0;
    uint32_t last_sent = 0;
    std::vector<uint8_t> datagram;
  };
  struct PartialKey {
    uint32_t addr;
    uint16_t port;
    uint16_t request_seq;
    bool operator<(const PartialKey& o) const;
  };
  struct Partial {
    uint32_t last_time = 0;
    uint8_t count = 0;
    uint32_t received = 0;        // distinct fragment indexes received
    uint32_t last_body = 0;       // body bytes of the last fragment, once it arrived
    std::vector<bool> have;       // have[i]: fragment i arrived
    std::vector<uint8_t> buffer;  // zeroed: header of the first fragment, then the bodies
  };
  struct DuplicateSlot {
    uint32_t stamp = 0;
    bool stamped = false;
  };

  // DatagramSink, on the socket library's thread.
  void OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override;

  uint16_t Send(const uint8_t* message, uint32_t length, uint16_t request_seq, bool reliable, bool is_reply);
  uint16_t NextSeqLocked() REQUIRES(mu_);
  void TransmitLocked(const uint8_t* data, uint32_t length) REQUIRES(mu_);
  void SendAck(const uint8_t* header, uint32_t addr, uint16_t port);
  int32_t Open(bool proxy, const std::string& local_addr, uint16_t local_port, const std::string& proxy_addr,
               uint16_t proxy_port, const std::string& user, const std::string& password);
  // What became of a received fragment. kNoRoom: the reassembly budget is full; the
  // fragment is neither stamped nor acknowledged, so the sender sends it again later.
  // kNotOurs: an index outside its message, acknowledged and dropped (no copy could fit).
  enum class FragmentFate { kKept, kNoRoom, kNotOurs };
  // Stores a fragment; when it completes its message, the whole message goes to `joined`.
  [[nodiscard]] FragmentFate ReassembleLocked(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length,
                                      uint32_t now, std::vector<uint8_t>* joined) REQUIRES(rx_mu_);
  void DropPartialLocked(std::map<PartialKey, Partial>::iterator it) REQUIRES(rx_mu_);
  // The condition variable is bound to mu_, which the analysis cannot see through.
  void WaitDeliveryDone() REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS { delivery_done_.Wait(); }
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  Clock* const clock_;
  std::function<uint32_t(const std::string&)> resolve_;
  std::function<void()> pause_;
  std::function<void(const std::string&)> trace_;

  Mutex mu_;
  ZqUdpClient* udp_ GUARDED_BY(mu_);
  ZqSocket socket_ GUARDED_BY(mu_) = 0;
  uint16_t seq_ GUARDED_BY(mu_) = 0;  // the last seq given
  uint32_t server_addr_ GUARDED_BY(mu_) = 0;
  uint16_t server_port_ GUARDED_BY(mu_) = 0;
  PacketSink* sink_ GUARDED_BY(mu_) = nullptr;
  int delivering_ GUARDED_BY(mu_) = 0;  // sink calls running now
  CondVar delivery_done_{&mu_};
  std::map<uint16_t, Pending> pending_ GUARDED_BY(mu_);

  Mutex rx_mu_ ACQUIRED_AFTER(mu_);
  std::vector<DuplicateSlot> duplicates_ GUARDED_BY(rx_mu_);
  std::map<PartialKey, Partial> partials_ GUARDED_BY(rx_mu_);
  size_t partial_bytes_ GUARDED_BY(rx_mu_) = 0;
};

}  // namespace miravo
