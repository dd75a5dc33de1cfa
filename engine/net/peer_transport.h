// PeerTransport: the engine component that owns the engine's one UDP socket, through
// which every message to the tracking server and to every peer node travels (bus
// identifier {10,6}).
//
//   builders --SendTo--> send queue --send thread (paced)--> socket
//   socket --OnReceive--> receive queue --receive thread--> Dispatch --> handler of the
//       command --> ServerSession / NodeLinkManager / ChannelManager (found on the bus)
//
// Datagram bytes live in 1536-byte blocks of two pools (one per direction, 32 blocks per
// chunk). The send thread paces: after each datagram it pauses by how many still wait
// (0-10 waiting: 10 ms, 11: 9, 12: 8, 13-14: 7, 15-16: 6, 17-20: 5, 21-25: 4, 26-33: 3,
// 34-50: 2, 51 and more: none). The receive thread dispatches without pausing. A thread
// whose queue is empty blocks until a datagram is queued or the transport stops: an idle
// transport does not wake up.
//
// The receive side is built so that the socket library's thread, which must keep the
// socket's buffer from overflowing, does as little as it can per datagram:
//   socket thread:   lock, a spare block (else one from the pool), copy, append, unlock,
//                    signal
//   receive thread:  takes everything queued (up to kReceiveBatch) at once, dispatches
//                    it without the lock, keeps the blocks as spares at once
// so the receive thread takes the lock twice per batch instead of twice per datagram, and
// the socket thread seldom waits behind a receive thread that the machine's load took off
// the processor while it held the lock. The socket's own buffer is asked to hold
// a burst (EngineTuning::receive_buffer_bytes); what the system grants is logged.
//
// Both queues are bounded (kMaxReceiveQueue, kMaxSendQueue: the oldest datagram makes
// room); once a queue that grew past kQueueReportLength has drained, the drops are logged
// and the freed memory is handed back to the system.
//
// Sender rules: some commands are accepted only from the tracking server (its address
// AND port, as given to Open), some only from anyone else; others from anyone. Fragmented
// messages are joined by a Reassembler keyed by message id and source.
//
// Log: the trace line of a received message is charged to its sender's share of the log
// (EngineContext::PeerDebugPrintf, PeerLogLimits); when the receive queue has drained, the
// summary lines of the senders whose window ended are written.
//
// Threading: builders, Open and the getters from any thread; OnReceive on the socket
// library's thread; Dispatch and every handler on the receive thread. The queue lock
// guards both queues and pools and nothing is called while it is held. The socket lock
// keeps the UDP object alive while the send thread uses it; Open and the destructor take
// it to replace or release the object. Handlers call other components without holding any
// transport lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "engine/net/engine_context.h"
#include "engine/net/engine_messages.h"
#include "engine/net/peer_transport_api.h"
#include "engine/net/reassembler.h"
#include "engine/store/block_pool.h"
#include "platform/net/zq_net.h"

namespace miravo {

// Sizes and limits of the transport.
inline constexpr uint32_t kTransportBlockSize = 1536;      // one datagram per pool block
inline constexpr uint32_t kTransportBlocksPerChunk = 32;
inline constexpr uint32_t kMaxSendLength = 2048;           // SendTo refuses longer messages
inline constexpr uint32_t kMaxReceiveLength = kLargePacketSize;  // 1084
inline constexpr uint32_t kQueueReportLength = 120;        // longer queues are reported
inline constexpr uint32_t kIdlePauseMs = 10;
// Datagrams each queue holds at most (24 and 6 MiB of blocks). The receive queue faces
// anyone who can send to our port, and the send queue fills with answers to them: when a
// queue is full the oldest datagram is dropped (stale data is worth least), the drops are
// counted, and one log line reports them when the queue has drained.
inline constexpr size_t kMaxReceiveQueue = 16384;
inline constexpr size_t kMaxSendQueue = 4096;
// Datagrams a receive pass takes off the queue at once: enough that the lock is taken
// seldom, few enough that the blocks in flight add little to the queue's bound.
inline constexpr size_t kReceiveBatch = 1024;

// The pause in ms after a datagram while `waiting` datagrams are still queued.
uint32_t SendPauseMs(size_t waiting);

// How the send thread pauses. The default waits on the transport's stop signal; tests
// pass one that records the pauses and moves a fake clock.
class PacingSleeper {
 public:
  virtual ~PacingSleeper() = default;
  virtual void SleepMs(uint32_t ms) = 0;
};

// Loses datagrams on purpose: tests and benchmarks set one to see the engine cope with a
// lossy network. The programs never set one.
class DatagramLoss {
 public:
  enum class Direction { kIncoming, kOutgoing };
  virtual ~DatagramLoss() = default;
  // True: the datagram from or to addr:port is lost. Thread: the socket library's thread
  // (incoming) or the send thread (outgoing).
  virtual bool Drop(Direction direction, uint32_t addr, uint16_t port) = 0;
};

struct PeerTransportOptions {
  // Local address the socket binds to (dotted text); empty: any.
  std::string bind_address;
  // False: no threads; tests run SendPass and ReceivePass by hand.
  bool start_threads = true;
  // Pacing pauses of the send pass; null: real waits. Borrowed for the transport's life.
  PacingSleeper* sleeper = nullptr;
  // Datagrams lost on purpose (tests only); null: none. Borrowed for the transport's life.
  DatagramLoss* loss = nullptr;
};

class PeerTransport final : public BusClient, public PeerTransportApi, private DatagramSink {
 public:
  // `ctx` is borrowed for the transport's life. Starts both threads (unless told not to);
  // no socket exists until Open.
  explicit PeerTransport(EngineContext* ctx, PeerTransportOptions options = {});
  // Stops both threads (by flag, then joins them), then releases the socket.
  ~PeerTransport() override;

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // PeerTransportApi.
  bool Open(uint32_t server_addr, uint16_t server_port) override;
  void GetServer(uint32_t* addr, uint16_t* port) override;
  bool GetLocalPort(uint16_t* port) override;
  bool SendPing(uint32_t time, const uint8_t* extra, uint32_t extra_length, uint32_t addr, uint16_t port) override;
  bool SendMapIp() override;
  bool SendRegAddr(std::string_view record) override;
  bool SendLogin() override;
  bool SendLogoff() override;
  bool SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first, uint32_t last) override;
  bool SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) override;
  bool SendReadChannelInfo(const Id16& channel) override;
  bool SendReadChannelSdp(const Id16& channel) override;
  bool SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr, uint16_t port) override;
  bool SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr, uint16_t port) override;
  bool SendRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                             uint32_t addr, uint16_t port) override;
  bool SendConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port, const Id16& requester,
                               uint32_t requester_addr, uint16_t requester_port) override;
  bool SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr, uint16_t port) override;
  bool SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) override;
  bool SendDataRange(const Id16& channel, uint8_t ret, uint8_t count, std::vector<uint32_t> values, uint32_t addr,
                     uint16_t port) override;
  bool SendReadTagHead(const Id16& channel, uint8_t head_type) override;

  // Queues a message for addr:port. False, with nothing queued, when the address or port
  // is 0, the message is null, empty, longer than a pool block, or no socket is open.
  bool SendTo(uint32_t addr, uint16_t port, const uint8_t* message, uint32_t length);
  // The same towards the tracking server (its address is not tested for 0).
  bool SendToServer(const uint8_t* message, uint32_t length);

  // Handles one received datagram: joins fragments, applies the sender rules and calls
  // the command's handler. Thread: the receive thread (or a test driving it).
  void Dispatch(uint32_t addr, uint16_t port, uint8_t* message, uint32_t length);

  // How a send pass treats the pause after the last datagram it finds.
  enum class IdlePause {
    kAfterLast,   // waited out at once, before the pass returns
    kBeforeNext,  // left to the next datagram, which waits what remains of it: an idle
                  // send thread sleeps until work comes instead of waking 10 ms later
  };
  // One pass of each thread: sends (with the pacing pauses) or dispatches everything
  // queued. Public for tests that run without threads; the send thread's passes leave
  // the idle pause to the next datagram.
  void SendPass(IdlePause idle = IdlePause::kAfterLast);
  void ReceivePass();
  // The next datagram of the send queue goes out, for a driver that paces in its own
  // (virtual) time: it pauses SendPauseMs(*waiting) before the next. False, with nothing
  // sent, when the queue is empty; *waiting: the datagrams still queued.
  bool SendNext(size_t* waiting);

  size_t SendQueueLength() const;
  size_t ReceiveQueueLength() const;
  // Datagrams dropped from a full queue since construction.
  uint64_t SendDropped() const;
  uint64_t ReceiveDropped() const;
  // Bytes of the blocks both queues' pools hold now.
  size_t QueueMemoryBytes() const;
  size_t ReassemblyEntries() const;
  // How often Open had to wait for a pass that held a block (diagnostics and tests).
  uint32_t OpenWaitsForPass() const { return open_waits_; }
  // Receive buffer the system granted the open socket, usable bytes; 0 while none is
  // open or when the socket library cannot tell.
  int32_t ReceiveBufferBytes() const { return receive_buffer_bytes_; }

 private:
  struct QueuedDatagram {
    uint8_t* block = nullptr;
    uint32_t length = 0;
    uint32_t addr = 0;
    uint16_t port = 0;
  };
  // What one queue went through since it was last empty.
  struct FloodCount {
    uint64_t dropped = 0;     // since construction
    uint64_t unreported = 0;  // drops not logged yet
    size_t high = 0;          // the longest the queue grew
  };

  using Queue = std::deque<QueuedDatagram>;

  // Appends to a bounded queue, dropping its oldest datagram (back to `pool`) when full.
  static void Enqueue(Queue* queue, BlockPool* pool, FloodCount* count, size_t limit,
                      const QueuedDatagram& d);
  // The queue is empty: logs its drops and gives memory back after a flood.
  void EndFlood(const char* what, FloodCount* count) REQUIRES(queue_mu_);

  // DatagramSink, on the socket library's thread.
  void OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) override;

  bool OpenSocket() REQUIRES(socket_mu_);
  void ReleaseSocket() REQUIRES(socket_mu_);
  bool QueueSend(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length);
  void QueueReceive(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length);
  // Returns every queued block to its pool, one by one.
  void DiscardQueues() REQUIRES(queue_mu_);
  // Gives the receive side's spare blocks back to the receive pool.
  void ReturnReceiveSpares() REQUIRES(queue_mu_);
  void SendThread();
  void ReceiveThread();
  // Waits `ms` or until the thread's run flag is cleared.
  void WaitStop(const std::atomic<bool>& run, uint32_t ms);
  // Condition waits on the lock that guards them (the analysis cannot see through CondVar).
  void WaitPassDone() REQUIRES(queue_mu_) NO_THREAD_SAFETY_ANALYSIS { pass_done_.Wait(); }
  static void WaitReady(CondVar* ready) NO_THREAD_SAFETY_ANALYSIS { ready->Wait(); }
  // Blocks while `queue` is empty and `run` holds.
  void WaitForWork(const Queue& queue, CondVar* ready, const std::atomic<bool>& run) REQUIRES(queue_mu_);
  // Dispatches one batch taken from the receive queue and gives its blocks back. Stops
  // dispatching when Open has discarded the queues since `generation` or the thread is
  // told to stop; the rest of the batch is dropped.
  void DispatchBatch(Queue* batch, uint32_t generation);
  // Asks the system for the tuned receive buffer of the new socket and logs what it got.
  void SizeReceiveBuffer(ZqSocket handle) REQUIRES(socket_mu_);
  // Clears `run` and wakes its thread wherever it waits.
  void StopThread(std::atomic<bool>* run, CondVar* ready);
  template <class Duration>
  void WaitStopSignal(Duration d) REQUIRES(stop_mu_) NO_THREAD_SAFETY_ANALYSIS {
    (void)stop_cv_.WaitFor(d);
  }
  void Pause(uint32_t ms);
  // Waits what remains of a pause left by the previous datagram (IdlePause::kBeforeNext).
  void PauseLeftOver();
  void TracePacket(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port, bool server, bool send);
  bool IsServer(uint32_t addr, uint16_t port) const;
  bool SendMessage(const EngineMessage& m, uint32_t addr, uint16_t port);
  bool SendMessageToServer(const EngineMessage& m);

  // Receive handlers (command in the comment).
  void HandlePing(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port);             // 3
  void HandlePingReply(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server);  // 4
  void HandleMapIpReply(uint8_t* m, uint32_t length);                                     // 6
  void HandleLoginReply(uint8_t* m, uint32_t length);                                     // 8
  void HandleRegAddrReply(uint8_t* m, uint32_t length);                                   // 14
  void HandleChannelNodes(uint8_t* m, uint32_t length);                                   // 20
  void HandleChannelText(uint8_t* m, uint32_t length, bool sdp);                          // 22, 34
  void HandleTagHead(uint8_t* m, uint32_t length);                                        // 36
  void HandleQueryDataRange(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server);  // 23
  void HandleDataRange(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server);       // 24
  void HandleRequestPackets(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port);               // 25
  void HandlePacketData(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server);      // 26, 38
  void HandleConnectRequest(uint8_t* m, uint32_t length);                                             // 29
  void HandleRequestPacketList(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port);            // 37

  EngineContext* const ctx_;
  const PeerTransportOptions options_;

  std::atomic<uint32_t> server_addr_{0};
  std::atomic<uint16_t> server_port_{0};
  std::atomic<uint16_t> local_port_{0};
  std::atomic<ZqSocket> handle_{0};
  // A pause left to the next datagram: its end on the engine's tick count. Send thread
  // (or the test driving the passes) only.
  bool pause_left_ = false;
  uint32_t pause_left_until_ms_ = 0;

  // Serialises Open against Open and the destructor.
  Mutex open_mu_;
  // Keeps the UDP object alive while it is used.
  Mutex socket_mu_ ACQUIRED_AFTER(open_mu_);
  ZqUdpClient* udp_ GUARDED_BY(socket_mu_) = nullptr;

  mutable Mutex queue_mu_ ACQUIRED_AFTER(socket_mu_);
  CondVar pass_done_{&queue_mu_};
  // Signalled when a datagram is queued, and at the stop.
  CondVar send_ready_{&queue_mu_};
  CondVar receive_ready_{&queue_mu_};
  BlockPool send_pool_ GUARDED_BY(queue_mu_){kTransportBlockSize, kTransportBlocksPerChunk};
  BlockPool receive_pool_ GUARDED_BY(queue_mu_){kTransportBlockSize, kTransportBlocksPerChunk};
  Queue send_queue_ GUARDED_BY(queue_mu_);
  Queue receive_queue_ GUARDED_BY(queue_mu_);
  // Blocks of dispatched datagrams, taken again by the socket thread before the pool: while
  // traffic lasts the pool neither drops nor adds chunks, each of which would cost the
  // socket thread a heap call and fresh pages (dear in a virtual machine). At most what the
  // queue and one batch held at once; back to the pool when a flood has drained.
  std::vector<uint8_t*> receive_spares_ GUARDED_BY(queue_mu_);
  // Counts the Opens that discarded the queues: a receive pass drops what remains of a
  // batch taken before (read without the lock between dispatches).
  std::atomic<uint32_t> receive_generation_{0};
  FloodCount send_count_ GUARDED_BY(queue_mu_);
  FloodCount receive_count_ GUARDED_BY(queue_mu_);
  // A pass holds a block outside the lock; Open waits for it before discarding.
  bool send_busy_ GUARDED_BY(queue_mu_) = false;
  bool receive_busy_ GUARDED_BY(queue_mu_) = false;
  std::thread::id receive_pass_thread_ GUARDED_BY(queue_mu_);
  std::atomic<uint32_t> open_waits_{0};
  std::atomic<int32_t> receive_buffer_bytes_{0};

  // Touched only by the receive pass (one at a time) and the destructor after the join.
  Reassembler reassembler_;
  std::atomic<size_t> reassembly_entries_{0};

  Mutex stop_mu_;
  CondVar stop_cv_{&stop_mu_};
  std::atomic<bool> send_run_{false};
  std::atomic<bool> receive_run_{false};
  std::thread send_thread_;
  std::thread receive_thread_;
};

}  // namespace miravo
