/*
 * Moves the engine's datagrams between its handlers and one UDP socket through two bounded queues.
 * Sends are copied into pool blocks by QueueSend and written out by SendPass at a pace that
 * follows the queue length. The socket's sink, OnReceive, queues what arrives; ReceivePass takes
 * it in batches, and Dispatch joins fragments and calls the handler for the command. open_mu_ lets
 * one Open run at a time, queue_mu_ guards the queues, pools and busy flags, and socket_mu_ guards
 * the socket object. Open waits for passes on other threads before it swaps the socket.
 */
#include "engine/net/peer_transport.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "engine/api/channel_manager_api.h"
#include "engine/api/engine_ids.h"
#include "engine/api/node_link_manager_api.h"
#include "engine/net/address_record.h"
#include "engine/net/server_session_api.h"

namespace miravo {

// Pause after one datagram, shorter as the queue grows: 4 waiting gives 25 ms and 40 gives 2 ms,
// both capped at kIdlePauseMs. From 51 waiting the division gives 1 or 0, which SendPass does not
// sleep for, so a long queue goes out without pauses.
uint32_t SendPauseMs(size_t waiting) {
  if (waiting == 0) return kIdlePauseMs;
  return static_cast<uint32_t>(std::min<size_t>(100 / waiting, kIdlePauseMs));
}

PeerTransport::PeerTransport(EngineContext* ctx, PeerTransportOptions options)
    : ctx_(ctx), options_(std::move(options)) {
  // Without threads a pass runs only when something calls it, and it then works until its queue is
  // empty.
  if (!options_.start_threads) return;
  // Set before the thread starts, because ReceiveThread leaves its loop as soon as it reads false.
  receive_run_ = true;
  receive_thread_ = std::thread([this] { ReceiveThread(); });
  send_run_ = true;
  send_thread_ = std::thread([this] { SendThread(); });
}

// The receive side stops first, since its handlers queue replies for the send side. Emptying the
// queues before the send thread stops leaves it no backlog to work through. The last discard frees
// what OnReceive may have queued until the socket was closed.
PeerTransport::~PeerTransport() {
  // Nobody finds the transport on the bus any more.
  Detach();
  StopThread(&receive_run_, &receive_ready_);
  if (receive_thread_.joinable()) receive_thread_.join();
  {
    MutexLock lock(&queue_mu_);
    DiscardQueues();
  }
  StopThread(&send_run_, &send_ready_);
  if (send_thread_.joinable()) send_thread_.join();
  // Only now, with both threads gone, is the socket released.
  {
    MutexLock open_lock(&open_mu_);
    MutexLock lock(&socket_mu_);
    ReleaseSocket();
  }
  MutexLock lock(&queue_mu_);
  DiscardQueues();
}

// On success the pointer is that of the PeerTransportApi base, so it has to be cast back to
// exactly that type. On failure *out is left untouched.
bool PeerTransport::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kPeerTransportId)) return false;
  *out = static_cast<PeerTransportApi*>(this);
  return true;
}

bool PeerTransport::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kPeerTransportId;
  *count = 1;
  return true;
}

// ---- Opening ----

bool PeerTransport::Open(uint32_t server_addr, uint16_t server_port) {
  MutexLock open_lock(&open_mu_);
  {
    // A pass that holds a block finishes first; then every queued datagram goes back to
    // its pool one by one (the pools are never cleared under a pass's feet). A receive
    // pass that calls Open from a handler is not waited for.
    MutexLock lock(&queue_mu_);
    // A receive pass drops the rest of the batch it took from the old socket.
    receive_generation_.fetch_add(1);
    const std::thread::id self = std::this_thread::get_id();
    // send_busy_ and receive_busy_ mean that a pass holds blocks which are in no queue. Waiting
    // for a receive pass on this same thread would never end, because that pass cannot finish
    // until Open returns.
    while (send_busy_ || (receive_busy_ && receive_pass_thread_ != self)) {
      ++open_waits_;
      WaitPassDone();
    }
    DiscardQueues();
  }
  MutexLock lock(&socket_mu_);
  // The old socket goes before the new addresses are stored, and it is gone even when OpenSocket
  // then fails.
  ReleaseSocket();
  server_addr_ = server_addr;
  server_port_ = server_port;
  return OpenSocket();
}

// Called with socket_mu_ held. On failure handle_ stays 0, so sends are refused, and a udp_ object
// created here is kept until the next ReleaseSocket.
bool PeerTransport::OpenSocket() {
  if (udp_ == nullptr) {
    udp_ = ZqCreateClientUdp();
    if (udp_ != nullptr) udp_->SetSink(this);
  }
  if (udp_ == nullptr) return false;
  ZqSocket handle = 0;
  if (udp_->Open(options_.bind_address.c_str(), 0, &handle) != kZqOk || handle == 0) return false;
  // The socket was opened with port 0, so the port it really got has to be asked for.
  uint16_t port = 0;
  (void)ZqGetSkName(handle, nullptr, &port);
  SizeReceiveBuffer(handle);
  local_port_ = port;
  // Stored last: SendTo and OnReceive test handle_ without socket_mu_, and a nonzero value tells
  // them that the socket is ready. Datagrams that arrive before this line are ignored by
  // OnReceive.
  handle_ = handle;
  return true;
}

// A setting of 0 or less leaves the socket's own size alone. A negative answer is recorded as 0
// and not logged; a grant below the request is logged, for example 65536 when 262144 was asked.
void PeerTransport::SizeReceiveBuffer(ZqSocket handle) {
  const int32_t asked = ctx_->tuning().receive_buffer_bytes;
  if (asked <= 0) return;
  const int32_t granted = udp_->SetReceiveBuffer(handle, asked);
  receive_buffer_bytes_ = std::max(granted, 0);
  if (granted >= 0 && granted < asked) {
    // A burst larger than this is lost in the socket while the machine is busy.
    ctx_->Printf("Recv Buffer,Asked:%d,Granted:%d", asked, granted);
  }
}

void PeerTransport::ReleaseSocket() {
  local_port_ = 0;
  receive_buffer_bytes_ = 0;
  // Cleared before the socket closes, so new sends are refused and late arrivals no longer match.
  // The exchange keeps the old value for Close below.
  const ZqSocket handle = handle_.exchange(0);
  if (udp_ == nullptr) return;
  // The sink comes off before Close and Release, while udp_ is still valid.
  udp_->SetSink(nullptr);
  if (handle != 0) udp_->Close(handle);
  udp_->Release();
  udp_ = nullptr;
}

// Needs queue_mu_. It frees only blocks that lie in the queues or the spare list; a block in a
// pass's hands is returned by that pass.
void PeerTransport::DiscardQueues() {
  for (const QueuedDatagram& d : send_queue_) send_pool_.Free(d.block);
  send_queue_.clear();
  for (const QueuedDatagram& d : receive_queue_) receive_pool_.Free(d.block);
  receive_queue_.clear();
  ReturnReceiveSpares();
}

void PeerTransport::ReturnReceiveSpares() {
  for (uint8_t* block : receive_spares_) receive_pool_.Free(block);
  receive_spares_.clear();
  // clear alone would keep the list's own memory, which can be large after a flood.
  receive_spares_.shrink_to_fit();
}

void PeerTransport::GetServer(uint32_t* addr, uint16_t* port) {
  if (addr != nullptr) *addr = server_addr_;
  if (port != nullptr) *port = server_port_;
}

bool PeerTransport::GetLocalPort(uint16_t* port) {
  if (port != nullptr) *port = local_port_;
  return true;
}

// Address and port must both match; another port on the server's address counts as a peer.
bool PeerTransport::IsServer(uint32_t addr, uint16_t port) const {
  return addr == server_addr_.load() && port == server_port_.load();
}

// ---- Sending ----

bool PeerTransport::SendTo(uint32_t addr, uint16_t port, const uint8_t* message, uint32_t length) {
  if (addr == 0 || port == 0 || message == nullptr || length == 0 || length > kMaxSendLength) return false;
  if (handle_ == 0) return false;
  // Traced when accepted for sending, so a trace line does not prove that the datagram left the
  // socket.
  TracePacket(message, length, addr, port, IsServer(addr, port), true);
  return QueueSend(addr, port, message, length);
}

bool PeerTransport::SendToServer(const uint8_t* message, uint32_t length) {
  const uint32_t addr = server_addr_;
  const uint16_t port = server_port_;
  if (port == 0 || message == nullptr || length == 0 || length > kMaxSendLength) return false;
  if (handle_ == 0) return false;
  TracePacket(message, length, addr, port, true, true);
  return QueueSend(addr, port, message, length);
}

// Copies the message into a block, so the caller may reuse its buffer at once. True means queued:
// the datagram can still be pushed out by newer ones or discarded by Open.
bool PeerTransport::QueueSend(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) {
  if (length > kTransportBlockSize) {
    // A datagram that no block holds is not sent, and the caller hears so.
    ctx_->DebugPrintf("Send Packet Too Len %u", length);
    return false;
  }
  MutexLock lock(&queue_mu_);
  auto* block = static_cast<uint8_t*>(send_pool_.Allocate());
  if (block == nullptr) return false;
  std::memcpy(block, data, length);
  Enqueue(&send_queue_, &send_pool_, &send_count_, kMaxSendQueue, QueuedDatagram{block, length, addr, port});
  send_ready_.Signal();
  return true;
}

// A full queue gives up its oldest datagram for the new one, so it never grows past the limit.
// dropped is the running total, while unreported counts only what the next EndFlood has to log.
// Needs queue_mu_, as the pool and the counts are shared.
void PeerTransport::Enqueue(Queue* queue, BlockPool* pool, FloodCount* count, size_t limit,
                            const QueuedDatagram& d) {
  if (queue->size() >= limit) {
    pool->Free(queue->front().block);
    queue->pop_front();
    ++count->dropped;
    ++count->unreported;
  }
  queue->push_back(d);
  count->high = std::max(count->high, queue->size());
}

// Called when a pass finds its queue empty, so a flood of drops gives one log line with the total
// instead of a line per datagram.
void PeerTransport::EndFlood(const char* what, FloodCount* count) {
  if (count->unreported != 0) {
    // The log takes its own lock last and calls nothing back.
    ctx_->Printf("%s Packet Task Full,Dropped:%llu", what, static_cast<unsigned long long>(count->unreported));
    count->unreported = 0;
  }
  if (count->high > kQueueReportLength) {
    // The pools have let their chunks go; hand the freed heap back to the system too.
    (void)malloc_trim(0);
  }
  // The next flood is measured from zero; the check for trimming above needs the old value.
  count->high = 0;
}

bool PeerTransport::SendMessage(const EngineMessage& m, uint32_t addr, uint16_t port) {
  return SendTo(addr, port, m.data(), m.length);
}

bool PeerTransport::SendMessageToServer(const EngineMessage& m) { return SendToServer(m.data(), m.length); }

bool PeerTransport::SendPing(uint32_t time, const uint8_t* extra, uint32_t extra_length, uint32_t addr,
                             uint16_t port) {
  const EngineMessage m = BuildPing(ctx_->LocalNodeId(), time, extra, extra_length);
  // Address 0 stands for the server here and in the query and request senders below.
  return addr == 0 ? SendMessageToServer(m) : SendMessage(m, addr, port);
}

bool PeerTransport::SendMapIp() { return SendMessageToServer(BuildMapIp(ctx_->LocalNodeId())); }

bool PeerTransport::SendRegAddr(std::string_view record) {
  // A record too long for the message keeps the address children that fit.
  const std::string fitted = FitAddressRecord(record, kMaxRegAddrRecord);
  return SendMessageToServer(BuildRegAddr(ctx_->LocalNodeId(), fitted));
}

bool PeerTransport::SendLogin() { return SendMessageToServer(BuildLogin(ctx_->LocalNodeId())); }

bool PeerTransport::SendLogoff() { return SendMessageToServer(BuildLogoff(ctx_->LocalNodeId())); }

bool PeerTransport::SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first, uint32_t last) {
  return SendMessageToServer(BuildRegisterChannelCache(ctx_->LocalNodeId(), channel, type, first, last));
}

bool PeerTransport::SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count, uint32_t position) {
  return SendMessageToServer(BuildQueryChannelNodes(channel, spread, count, position));
}

bool PeerTransport::SendReadChannelInfo(const Id16& channel) {
  return SendMessageToServer(BuildReadChannelInfo(channel));
}

bool PeerTransport::SendReadChannelSdp(const Id16& channel) {
  return SendMessageToServer(BuildReadChannelSdp(channel));
}

bool PeerTransport::SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr, uint16_t port) {
  const EngineMessage m = BuildQueryDataRange(channel, position);
  return addr == 0 ? SendMessageToServer(m) : SendMessage(m, addr, port);
}

bool PeerTransport::SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr,
                                       uint16_t port) {
  const EngineMessage m = BuildRequestPackets(channel, first, last);
  return addr == 0 ? SendMessageToServer(m) : SendMessage(m, addr, port);
}

bool PeerTransport::SendRequestPacketList(const Id16& channel, uint32_t packet_id, const std::set<uint32_t>& offsets,
                                          uint32_t addr, uint16_t port) {
  // A request that names no packets is not sent, and the caller gets false.
  if (offsets.empty()) return false;
  const EngineMessage m = BuildRequestPacketList(channel, packet_id, offsets);
  return addr == 0 ? SendMessageToServer(m) : SendMessage(m, addr, port);
}

bool PeerTransport::SendConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port,
                                            const Id16& requester, uint32_t requester_addr,
                                            uint16_t requester_port) {
  return SendMessageToServer(
      BuildConnectNodeByServer(target, target_addr, target_port, requester, requester_addr, requester_port));
}

// There is no fallback to the server here: with address 0, SendTo refuses the message.
bool PeerTransport::SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr,
                                    uint16_t port) {
  return SendMessage(BuildPacketError(channel, ret, packet_id), addr, port);
}

bool PeerTransport::SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) {
  return SendTo(addr, port, message, length);
}

bool PeerTransport::SendDataRange(const Id16& channel, uint8_t ret, uint8_t count, std::vector<uint32_t> values,
                                  uint32_t addr, uint16_t port) {
  return SendMessage(BuildDataRange(channel, ret, count, values), addr, port);
}

bool PeerTransport::SendReadTagHead(const Id16& channel, uint8_t head_type) {
  return SendMessageToServer(BuildReadTagHead(channel, head_type));
}

// ---- Threads ----

void PeerTransport::SendPass(IdlePause idle) {
  for (;;) {
    size_t waiting = 0;
    if (!SendNext(&waiting)) return;
    const uint32_t pause = SendPauseMs(waiting);
    if (waiting == 0 && idle == IdlePause::kBeforeNext) {
      // The queue is empty now, so the pass notes when the pause ends instead of sleeping it off.
      // If a datagram comes later, SendNext waits only for what is left; if none comes in that
      // time, nothing is delayed.
      pause_left_ = true;
      pause_left_until_ms_ = ctx_->TickMs() + pause;
    } else if (pause > 1) {
      Pause(pause);
    }
    // Checked after each datagram, so a stopping thread does not work through the whole queue
    // first.
    if (options_.start_threads && !send_run_) return;
  }
}

// Sends the oldest datagram and reports how many wait behind it; false means that the queue was
// empty. queue_mu_ is free during the pause and the socket call, so callers can go on queueing
// meanwhile.
bool PeerTransport::SendNext(size_t* waiting) {
  QueuedDatagram d;
  {
    MutexLock lock(&queue_mu_);
    if (send_queue_.empty()) {
      EndFlood("Send", &send_count_);
      return false;
    }
    d = send_queue_.front();
    send_queue_.pop_front();
    // Set in the same locked step that takes the block out of the queue, so Open cannot miss a
    // datagram in hand.
    send_busy_ = true;
  }
  PauseLeftOver();
  {
    MutexLock lock(&socket_mu_);
    const ZqSocket handle = handle_;
    // A datagram chosen for loss skips the socket but is otherwise treated as sent, so its block
    // is freed and the pacing stays the same.
    const bool lost =
        options_.loss != nullptr && options_.loss->Drop(DatagramLoss::Direction::kOutgoing, d.addr, d.port);
    if (udp_ != nullptr && handle != 0 && !lost) (void)udp_->SendTo(handle, d.addr, d.port, d.block, d.length);
  }
  {
    MutexLock lock(&queue_mu_);
    send_pool_.Free(d.block);
    *waiting = send_queue_.size();
    send_busy_ = false;
    // Wakes an Open that waits for this block to be returned.
    pass_done_.SignalAll();
  }
  if (*waiting > kQueueReportLength) ctx_->DebugPrintf("Send Packet Task,Size:%zu", *waiting);
  return true;
}

// Drains the receive queue batch by batch. Handlers run without queue_mu_, so they may send
// replies, which take that lock, or call Open.
void PeerTransport::ReceivePass() {
  for (;;) {
    Queue batch;
    uint32_t generation = 0;
    {
      MutexLock lock(&queue_mu_);
      if (receive_queue_.empty()) {
        // After a flood the spare blocks go back to the pool, which lets its chunks go.
        if (receive_count_.high > kQueueReportLength) ReturnReceiveSpares();
        // Has to come after the spare blocks are returned: it resets the high mark tested above,
        // and its heap trim can then cover the chunks they freed.
        EndFlood("Recv", &receive_count_);
        break;
      }
      // Everything queued so far (up to a batch) in one step: the socket thread finds the
      // lock free while the batch is dispatched.
      if (receive_queue_.size() <= kReceiveBatch) {
        batch.swap(receive_queue_);
      } else {
        // Only the oldest kReceiveBatch datagrams are taken; with 5 more than that queued, 5 stay
        // for the next round.
        const auto end = receive_queue_.begin() + kReceiveBatch;
        batch.assign(receive_queue_.begin(), end);
        receive_queue_.erase(receive_queue_.begin(), end);
      }
      // Read under the lock that Open holds when it raises the number, so the batch and its
      // generation belong together.
      generation = receive_generation_.load();
      receive_busy_ = true;
      // Lets Open recognise a call that comes from one of this pass's own handlers.
      receive_pass_thread_ = std::this_thread::get_id();
    }
    DispatchBatch(&batch, generation);
    size_t waiting = 0;
    {
      MutexLock lock(&queue_mu_);
      // Kept for the socket thread's next datagrams rather than given back to the pool
      // (unless the heap cannot hold the list of them).
      bool room = true;
      try {
        // Reserving first means that push_back below cannot throw halfway and leave some blocks
        // without an owner.
        receive_spares_.reserve(receive_spares_.size() + batch.size());
      } catch (...) {
        room = false;
      }
      for (const QueuedDatagram& d : batch) {
        if (room) {
          receive_spares_.push_back(d.block);
        } else {
          receive_pool_.Free(d.block);
        }
      }
      waiting = receive_queue_.size();
      receive_busy_ = false;
      receive_pass_thread_ = std::thread::id();
      pass_done_.SignalAll();
    }
    if (waiting > kQueueReportLength) ctx_->DebugPrintf("Recv Packet Task,Size:%zu", waiting);
    if (options_.start_threads && !receive_run_) return;
  }
  // Drained: the peers whose log windows have ended get their summary lines now.
  ctx_->FlushPeerLog();
}

// Stopping early loses no blocks: the batch still lists them all, and ReceivePass recycles every
// one, dispatched or not.
void PeerTransport::DispatchBatch(Queue* batch, uint32_t generation) {
  for (const QueuedDatagram& d : *batch) {
    // Open discarded the queues after this batch was taken: nothing from the old socket
    // is handed on after it returns (it waits for the datagram being dispatched).
    if (receive_generation_.load() != generation) return;
    if (options_.start_threads && !receive_run_) return;
    Dispatch(d.addr, d.port, d.block, d.length);
  }
}

// A sleeper from the options replaces the real wait. Otherwise the pause ends early when send_run_
// turns false, so shutdown need not sit it out.
void PeerTransport::Pause(uint32_t ms) {
  if (options_.sleeper != nullptr) {
    options_.sleeper->SleepMs(ms);
  } else {
    WaitStop(send_run_, ms);
  }
}

void PeerTransport::PauseLeftOver() {
  if (!pause_left_) return;
  pause_left_ = false;
  // The signed difference shows a deadline that has passed: an end at 1050 seen at 1020 leaves 30
  // ms, seen at 1100 it gives -50 and no pause.
  const auto left = static_cast<int32_t>(pause_left_until_ms_ - ctx_->TickMs());
  if (left > 1) Pause(static_cast<uint32_t>(left));
}

// The deadline is fixed once and the remaining time is worked out anew on each turn, so an early
// wakeup neither shortens nor lengthens the wait.
void PeerTransport::WaitStop(const std::atomic<bool>& run, uint32_t ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock lock(&stop_mu_);
  while (run) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return;
    WaitStopSignal(deadline - now);
  }
}

// Wakes the thread wherever it sleeps, in a pause on stop_mu_ or waiting for work on queue_mu_. It
// does not join; the caller does.
void PeerTransport::StopThread(std::atomic<bool>* run, CondVar* ready) {
  {
    MutexLock lock(&stop_mu_);
    *run = false;
    stop_cv_.SignalAll();
  }
  // The waiter holds this lock from its check of run until it sleeps. Taking it after run was
  // cleared means that the waiter either sees false or is already asleep and gets the signal.
  MutexLock lock(&queue_mu_);
  ready->SignalAll();
}

// Called with queue_mu_ held. Both conditions are tested before the first wait, so work queued
// just before the lock was taken is not slept through.
void PeerTransport::WaitForWork(const Queue& queue, CondVar* ready, const std::atomic<bool>& run) {
  while (run && queue.empty()) WaitReady(ready);
}

void PeerTransport::SendThread() {
  while (send_run_) {
    try {
      SendPass(IdlePause::kBeforeNext);
    } catch (...) {
      // A pass that cannot allocate drops what it held; the thread goes on.
    }
    MutexLock lock(&queue_mu_);
    // The pass returned with its queue empty or because of a stop; the loop condition tells which
    // once this wait ends.
    WaitForWork(send_queue_, &send_ready_, send_run_);
  }
}

void PeerTransport::ReceiveThread() {
  while (receive_run_) {
    try {
      ReceivePass();
    } catch (...) {
    }
    MutexLock lock(&queue_mu_);
    WaitForWork(receive_queue_, &receive_ready_, receive_run_);
  }
}

// ---- Receiving ----

void PeerTransport::OnReceive(ZqSocket handle, uint32_t addr, uint16_t port, const uint8_t* data,
                              uint32_t length) {
  // Turns away datagrams while no socket is open and late ones from a socket that Open has
  // replaced.
  if (handle == 0 || handle != handle_.load()) return;
  if (data == nullptr || length > kMaxReceiveLength || length < kPacketHeaderSize) return;
  if (options_.loss != nullptr && options_.loss->Drop(DatagramLoss::Direction::kIncoming, addr, port)) return;
  // Running out of memory costs this one datagram; the exception does not travel into the socket
  // code that made the call.
  try {
    QueueReceive(addr, port, data, length);
  } catch (...) {
  }
}

// Copies the datagram, since data belongs to the caller. Spare blocks from finished batches are
// used first, and the pool is asked only when none is left.
void PeerTransport::QueueReceive(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) {
  {
    MutexLock lock(&queue_mu_);
    uint8_t* block = nullptr;
    if (!receive_spares_.empty()) {
      block = receive_spares_.back();
      receive_spares_.pop_back();
    } else {
      block = static_cast<uint8_t*>(receive_pool_.Allocate());
    }
    // With no block to be had the datagram is dropped without being counted; ReceiveDropped covers
    // only those pushed out of a full queue.
    if (block == nullptr) return;
    std::memcpy(block, data, length);
    Enqueue(&receive_queue_, &receive_pool_, &receive_count_, kMaxReceiveQueue,
            QueuedDatagram{block, length, addr, port});
  }
  // After unlocking: a receive thread that wakes does not go straight back to sleep on
  // the lock this thread still holds.
  receive_ready_.Signal();
}

// The total so far; reporting a flood or reopening the socket does not reset it.
uint64_t PeerTransport::SendDropped() const {
  MutexLock lock(&queue_mu_);
  return send_count_.dropped;
}

uint64_t PeerTransport::ReceiveDropped() const {
  MutexLock lock(&queue_mu_);
  return receive_count_.dropped;
}

// Counts whole chunks, so free blocks and the receive spares are included and the figure can be
// far above what the queued datagrams need.
size_t PeerTransport::QueueMemoryBytes() const {
  MutexLock lock(&queue_mu_);
  const size_t chunk = size_t{kTransportBlockSize} * kTransportBlocksPerChunk;
  return (send_pool_.ChunkCount() + receive_pool_.ChunkCount()) * chunk;
}

size_t PeerTransport::SendQueueLength() const {
  MutexLock lock(&queue_mu_);
  return send_queue_.size();
}

size_t PeerTransport::ReceiveQueueLength() const {
  MutexLock lock(&queue_mu_);
  return receive_queue_.size();
}

// Returns the count that Dispatch stored after its last fragment, so the caller does not touch the
// reassembler while a receive pass uses it.
size_t PeerTransport::ReassemblyEntries() const { return reassembly_entries_; }

void PeerTransport::TracePacket(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port, bool server,
                                bool send) {
  MessageHeader h;
  // A message without a readable header, or with a command that is not traced, leaves no line.
  if (!ReadHeader(message, length, &h) || !IsTracedCommand(h.cmd)) return;
  if (send) {
    ctx_->DebugPrintf("ip:%s,port:%d,send:1,server:%d,flag:%d,cmd:%d,ret:%d,len:%u", ZqUL2A(addr).c_str(), port,
                      server ? 1 : 0, h.flag, h.cmd, h.ret, length);
    return;
  }
  // What arrives is charged to its sender: a flood of traced commands from one address
  // fills its share of the log, not the disk.
  ctx_->PeerDebugPrintf(addr, "ip:%s,port:%d,send:0,server:%d,flag:%d,cmd:%d,ret:%d,len:%u", ZqUL2A(addr).c_str(),
                        port, server ? 1 : 0, h.flag, h.cmd, h.ret, length);
}

// Routes one message by its command. Session and channel descriptions count only when they come
// from the server, packet requests only when they come from a peer, and pings, ranges and packet
// data are taken from both.
void PeerTransport::Dispatch(uint32_t addr, uint16_t port, uint8_t* message, uint32_t length) {
  MessageHeader h;
  if (!ReadHeader(message, length, &h)) return;
  if ((h.flag & kPacketFlagFragment) != 0) {
    // The fragment bit is cleared in the block itself before the piece is handed to the
    // reassembler.
    message[kPacketFlagOffset] = static_cast<uint8_t>(h.flag & ~kPacketFlagFragment);
    std::vector<uint8_t> whole;
    const Reassembler::Result result = reassembler_.Add(message, length, addr, port, ctx_->NowSeconds(), &whole);
    reassembly_entries_ = reassembler_.EntryCount();
    if (result == Reassembler::Result::kComplete) {
      // The joined message takes the normal path with the sender of its last piece. whole lives
      // until this call returns, so handlers can work on it in place.
      Dispatch(addr, port, whole.data(), static_cast<uint32_t>(whole.size()));
    }
    return;
  }
  // Decided once per message, so the trace line and the handler agree even if Open changes the
  // server meanwhile.
  const bool server = IsServer(addr, port);
  TracePacket(message, length, addr, port, server, false);
  switch (static_cast<EngineCmd>(h.cmd)) {
    case EngineCmd::kPing:
      HandlePing(message, length, addr, port);
      break;
    case EngineCmd::kPingReply:
      HandlePingReply(message, length, addr, port, server);
      break;
    case EngineCmd::kMapIpReply:
      if (server) HandleMapIpReply(message, length);
      break;
    case EngineCmd::kLoginReply:
      if (server) HandleLoginReply(message, length);
      break;
    case EngineCmd::kRegAddrReply:
      if (server) HandleRegAddrReply(message, length);
      break;
    case EngineCmd::kChannelNodes:
      if (server) HandleChannelNodes(message, length);
      break;
    case EngineCmd::kChannelInfo:
      if (server) HandleChannelText(message, length, false);
      break;
    case EngineCmd::kChannelSdp:
      if (server) HandleChannelText(message, length, true);
      break;
    case EngineCmd::kTagHead:
      if (server) HandleTagHead(message, length);
      break;
    case EngineCmd::kQueryDataRange:
      HandleQueryDataRange(message, length, addr, port, server);
      break;
    case EngineCmd::kDataRange:
      HandleDataRange(message, length, addr, port, server);
      break;
    case EngineCmd::kRequestPackets:
      if (!server) HandleRequestPackets(message, length, addr, port);
      break;
    case EngineCmd::kPacketData:
    case EngineCmd::kServerPacketData:
      HandlePacketData(message, length, addr, port, server);
      break;
    case EngineCmd::kConnectRequest:
      if (server) HandleConnectRequest(message, length);
      break;
    case EngineCmd::kRequestPacketList:
      if (!server) HandleRequestPacketList(message, length, addr, port);
      break;
    default:
      break;
  }
}

void PeerTransport::HandlePing(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port) {
  // The ping goes back whole with command 4 before anyone hears of it.
  m[kPacketCommandOffset] = 0;
  m[kPacketCommandOffset + 1] = static_cast<uint8_t>(EngineCmd::kPingReply);
  (void)SendTo(addr, port, m, length);
  // Decoding after the send works because SendTo has made its own copy and only the command bytes
  // were changed.
  const PingBody ping = DecodePing(m, length);
  NodeLinkManagerApi* links = nullptr;
  if (Query(kNodeLinkManagerId, &links)) (void)links->OnPing(ping.id, addr, port);
}

// A reply from the server only refreshes the time of last contact; one from a peer goes to the
// link manager.
void PeerTransport::HandlePingReply(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server) {
  const PingBody reply = DecodePing(m, length);
  if (server) {
    const uint32_t now = ctx_->NowSeconds();
    ctx_->LastServerContact() = now;
    // The reply carries the ping's time, so a ping stamped 1000 and answered at 1002 logs 2
    // seconds.
    ctx_->DebugPrintf("Ping Rep From Server, Time:%d", static_cast<int>(now - reply.time));
    return;
  }
  NodeLinkManagerApi* links = nullptr;
  if (Query(kNodeLinkManagerId, &links)) links->OnPong(reply.id, addr, port);
}

void PeerTransport::HandleMapIpReply(uint8_t* m, uint32_t length) {
  const ObservedAddress a = DecodeMapIpReply(m, length);
  ServerSessionApi* session = nullptr;
  if (Query(kServerSessionId, &session)) session->RegisterAddress(a.addr, a.port);
}

// Only a reply with ret 0 and this node's own id gets through, which is why the session is given a
// plain 0. A refused login is dropped here.
void PeerTransport::HandleLoginReply(uint8_t* m, uint32_t length) {
  MessageHeader h;
  if (!ReadHeader(m, length, &h) || h.ret != 0) return;
  const LoginReplyBody reply = DecodeLoginReply(m, length);
  if (reply.id != ctx_->LocalNodeId()) return;
  ServerSessionApi* session = nullptr;
  if (Query(kServerSessionId, &session)) session->OnLoginReply(0, reply.address.addr, reply.address.port);
}

// Unlike the login reply, the result is passed on whatever it is, so the session also hears of a
// refusal.
void PeerTransport::HandleRegAddrReply(uint8_t* m, uint32_t length) {
  MessageHeader h;
  if (!ReadHeader(m, length, &h)) return;
  ServerSessionApi* session = nullptr;
  if (Query(kServerSessionId, &session)) session->OnRegAddrReply(h.ret);
}

void PeerTransport::HandleChannelNodes(uint8_t* m, uint32_t length) {
  ChannelNodesBody body = DecodeChannelNodes(m, length);
  // An answer can arrive after the viewer has moved to another channel; its nodes must not be
  // mixed into the current one.
  if (body.channel != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) channels->OnChannelNodes(body.value, body.flag, std::move(body.records));
}

// Serves both text replies; sdp picks the callback. A reply that failed, is empty or names another
// channel changes nothing.
void PeerTransport::HandleChannelText(uint8_t* m, uint32_t length, bool sdp) {
  MessageHeader h;
  if (!ReadHeader(m, length, &h) || h.ret != 0) return;
  const ChannelTextBody body = DecodeChannelText(m, length);
  if (body.channel != ctx_->CurrentChannelId() || body.text.empty()) return;
  ChannelManagerApi* channels = nullptr;
  if (!Query(kChannelManagerId, &channels)) return;
  if (sdp) {
    channels->OnChannelSdp(body.text);
  } else {
    channels->OnChannelInfo(body.text);
  }
}

void PeerTransport::HandleTagHead(uint8_t* m, uint32_t length) {
  MessageHeader h;
  if (!ReadHeader(m, length, &h) || h.ret != 0) return;
  const TagHeadBody body = DecodeTagHead(m, length);
  if (body.channel != ctx_->CurrentChannelId()) return;
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) {
    // The pointer refers to the local body and is good only during this call.
    channels->OnChannelTagHead(body.type, body.head.data(), static_cast<uint32_t>(body.head.size()));
  }
}

// The channel is passed on unchecked against the current one, together with a flag that is 1 when
// the server asks.
void PeerTransport::HandleQueryDataRange(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server) {
  const Id16 channel = DecodeQueryDataRange(m, length);
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) channels->OnQueryDataRange(channel, addr, port, server ? 1 : 0);
}

void PeerTransport::HandleDataRange(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server) {
  DataRangeBody body = DecodeDataRange(m, length);
  // The decoder decides through hand_on whether the reply goes any further.
  if (!body.hand_on) return;
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) {
    channels->OnDataRange(body.channel, body.ret, std::move(body.values), addr, port, server ? 1 : 0);
  }
}

// Dispatch comes here only for peers, so a 0 stands where other handlers pass their server flag.
void PeerTransport::HandleRequestPackets(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port) {
  const PacketRequestBody body = DecodeRequestPackets(m, length);
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) {
    channels->OnPacketRequest(body.channel, body.first, body.last, addr, port, 0);
  }
}

void PeerTransport::HandlePacketData(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port, bool server) {
  // A reassembled message can be longer than any datagram; data messages never are.
  if (length > kMaxReceiveLength) return;
  ChannelManagerApi* channels = nullptr;
  // Passes the raw message, not a decoded copy. Its memory is the receive block or the joined
  // fragments, and the block is reused once the batch is done.
  if (Query(kChannelManagerId, &channels)) channels->OnPacketMessage(m, length, addr, port, server ? 1 : 0);
}

void PeerTransport::HandleConnectRequest(uint8_t* m, uint32_t length) {
  const ConnectRequestBody body = DecodeConnectRequest(m, length);
  const Id16 local = ctx_->LocalNodeId();
  // Without the null check, a node that has no id yet would answer a request whose target is null
  // too.
  if (local.IsNull() || body.target != local) return;
  // Opens the way through this node's translator towards the node that asked.
  (void)SendPing(ctx_->NowSeconds(), nullptr, 0, body.requester_addr, body.requester_port);
}

// Like HandleRequestPackets, but for single packets given as offsets together with packet_id
// instead of a first and last number.
void PeerTransport::HandleRequestPacketList(uint8_t* m, uint32_t length, uint32_t addr, uint16_t port) {
  const PacketListBody body = DecodeRequestPacketList(m, length);
  ChannelManagerApi* channels = nullptr;
  if (Query(kChannelManagerId, &channels)) {
    channels->OnPacketListRequest(body.channel, body.packet_id, body.offsets, addr, port, 0);
  }
}

}  // namespace miravo
