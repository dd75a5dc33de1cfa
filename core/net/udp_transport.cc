/*
 * Numbers, splits and sends messages, and turns received datagrams back into messages for the
 * sink. Sending copies each piece into a stack datagram under the send lock and, if reliable,
 * stores it until an acknowledgement erases it or the periodic tick has sent it for the last time.
 * Receiving checks the sender, handles acknowledgements, filters duplicates, joins fragments,
 * acknowledges and only then delivers. Delivery holds no lock but is counted, so that clearing the
 * sink can wait for calls running on other threads.
 */
#include "core/net/udp_transport.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "base/byte_order.h"
#include "core/net/server_packet.h"

namespace miravo {

namespace {

// Set while this thread runs a transport's sink, so that clearing the sink from inside the
// sink does not wait for itself.
thread_local const void* tls_delivering = nullptr;

}  // namespace

// Orders by address, then port, then request seq. Fragments that agree in all three share one map
// entry.
bool UdpTransport::PartialKey::operator<(const PartialKey& o) const {
  if (addr != o.addr) return addr < o.addr;
  if (port != o.port) return port < o.port;
  return request_seq < o.request_seq;
}

// The object registers itself as the datagram sink last, when the members a callback uses are set
// up.
UdpTransport::UdpTransport(Deps deps)
    : clock_(deps.clock),
      resolve_(std::move(deps.resolve)),
      pause_(std::move(deps.pause)),
      trace_(std::move(deps.trace)),
      udp_(deps.udp),
      duplicates_(kDuplicateSlots) {
  if (!pause_) pause_ = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  if (udp_ != nullptr) udp_->SetSink(this);
}

// The sink is cleared first, so a callback still in progress starts no new delivery. The socket is
// closed and the UDP object released only after callbacks have been shut off.
UdpTransport::~UdpTransport() {
  ZqUdpClient* udp;
  ZqSocket socket;
  {
    MutexLock lock(&mu_);
    sink_ = nullptr;
    udp = udp_;
    socket = socket_;
  }
  if (udp != nullptr) {
    // Without our lock: clearing the sink waits for a running callback, which may need it.
    udp->SetSink(nullptr);
    MutexLock lock(&mu_);
    if (socket != 0) udp->Close(socket);
    udp->Release();
    udp_ = nullptr;
    socket_ = 0;
  }
}

// Text beyond 159 characters is cut. Some callers hold `mu_` or `rx_mu_`, so the trace function
// must not call back into methods that take these locks.
void UdpTransport::Trace(const char* format, ...) {
  if (!trace_) return;
  char line[160];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  trace_(line);
}

// OnReceive reads the sink and raises `delivering_` under this same lock, so once null is stored
// no new delivery can begin. Setting a non-null sink does not wait for a call to the previous one.
void UdpTransport::SetSink(PacketSink* sink) {
  MutexLock lock(&mu_);
  sink_ = sink;
  if (sink == nullptr) {
    // Let a delivery that runs on another thread finish before the owner goes away.
    const int self = tls_delivering == this ? 1 : 0;
    while (delivering_ > self) WaitDeliveryDone();
  }
}

int32_t UdpTransport::SetServer(const std::string& host, uint16_t port) {
  // The lookup comes before the lock, so a slow one does not hold up sending and receiving.
  const uint32_t addr = resolve_ ? resolve_(host) : 0;
  MutexLock lock(&mu_);
  server_addr_ = addr;
  server_port_ = port;
  return addr != 0 && port != 0 ? 0 : -1;
}

int32_t UdpTransport::OpenDirect(const std::string& local_addr, uint16_t local_port) {
  return Open(false, local_addr, local_port, "", 0, "", "");
}

int32_t UdpTransport::OpenViaProxy(const std::string& local_addr, uint16_t local_port,
                                   const std::string& proxy_addr, uint16_t proxy_port, const std::string& user,
                                   const std::string& password) {
  return Open(true, local_addr, local_port, proxy_addr, proxy_port, user, password);
}

// Only the duplicate stamps are reset with the socket. The sequence counter and the resend table
// carry over, so datagrams still waiting go out through the new socket.
int32_t UdpTransport::Open(bool proxy, const std::string& local_addr, uint16_t local_port,
                           const std::string& proxy_addr, uint16_t proxy_port, const std::string& user,
                           const std::string& password) {
  MutexLock lock(&mu_);
  if (udp_ == nullptr) return -1;
  if (socket_ != 0) {
    udp_->Close(socket_);
    socket_ = 0;
    MutexLock rx(&rx_mu_);
    // Old stamps would make datagrams arriving on the new socket look like duplicates when their
    // seqs repeat.
    for (auto& slot : duplicates_) slot = DuplicateSlot();
  }
  ZqSocket handle = 0;
  const int32_t result =
      proxy ? udp_->OpenViaProxy(local_addr.c_str(), local_port, &handle, kZqProxySocks5, proxy_addr.c_str(),
                                 proxy_port, user.c_str(), password.c_str())
            : udp_->Open(local_addr.c_str(), local_port, &handle);
  // After a failure the socket stays 0, which makes transmissions and acknowledgements do nothing.
  socket_ = result == kZqOk ? handle : 0;
  return result;
}

// After 65535 the counter wraps to 0 and is moved on to 1, because Send answers 0 for "nothing
// sent".
uint16_t UdpTransport::NextSeqLocked() {
  ++seq_;
  if (seq_ == 0) seq_ = 1;
  return seq_;
}

// The result is ignored: a reliable datagram is in the resend table anyway, and an unreliable one
// may be lost.
void UdpTransport::TransmitLocked(const uint8_t* data, uint32_t length) {
  if (udp_ != nullptr && socket_ != 0) (void)udp_->SendTo(socket_, server_addr_, server_port_, data, length);
}

uint16_t UdpTransport::SendRequest(const uint8_t* message, uint32_t length, bool reliable) {
  return Send(message, length, 0, reliable, false);
}

uint16_t UdpTransport::SendReply(const uint8_t* message, uint32_t length, uint16_t request_seq, bool reliable) {
  return Send(message, length, request_seq, reliable, true);
}

// A 3000-byte message has a 2980-byte body and becomes 3 fragments of 1440, 1440 and 100 body
// bytes. If the last seq was 41 they get 42, 43 and 44, and a request carries request seq 42 in
// all three and answers 42.
uint16_t UdpTransport::Send(const uint8_t* message, uint32_t length, uint16_t request_seq, bool reliable,
                            bool is_reply) {
  if (message == nullptr || length < static_cast<uint32_t>(kServerHeaderSize)) return 0;
  const uint32_t body = length - kServerHeaderSize;
  // A message of exactly 1460 bytes still goes whole. An unsplit message keeps the fragment bytes
  // of the caller's header.
  const bool split = length > kMaxDatagram;
  const uint32_t count = split ? (body + kFragmentBody - 1) / kFragmentBody : 1;
  if (count > kMaxFragments) return 0;  // the count would not fit its byte: refuse

  uint8_t datagram[kMaxDatagram];
  std::memcpy(datagram, message, kServerHeaderSize);
  ServerPacket view;
  view.Attach(datagram, kMaxDatagram - kServerHeaderSize, false);
  const uint16_t command = view.Command();

  // Held for the whole loop, so the fragments of one message get consecutive seqs with none from
  // another thread between them.
  MutexLock lock(&mu_);
  const uint32_t now = clock_->TickCount();
  uint16_t first = 0;
  uint16_t seq = 0;
  uint32_t offset = 0;
  for (uint32_t index = 0; index < count; ++index) {
    seq = NextSeqLocked();
    if (index == 0) first = seq;
    const uint32_t take = split ? std::min(kFragmentBody, body - offset) : body;
    view.SetSeq(seq);
    view.SetRequestSeq(is_reply ? request_seq : first);
    if (split) view.SetFragment(static_cast<uint8_t>(index), static_cast<uint8_t>(count));
    std::memcpy(datagram + kServerHeaderSize, message + kServerHeaderSize + offset, take);
    offset += take;
    const uint32_t size = kServerHeaderSize + take;
    TransmitLocked(datagram, size);
    if (reliable) {
      // An acknowledgement needs `mu_` to erase its entry, so it cannot be handled before the
      // entry exists, even though the datagram is already sent. An old entry under the same seq is
      // overwritten.
      Pending& p = pending_[seq];
      p.transmissions = 1;
      p.last_sent = now;
      p.datagram.assign(datagram, datagram + size);
    }
    // After every 10th fragment (and after the last one when it is a 10th) the sender
    // pauses, so that a long message does not flood the socket's buffer.
    if (split) {
      const uint32_t next = offset < body ? index + 1 : index;
      if (next % kFragmentsPerPause == 0 && next != 0) pause_();
    }
  }
  // For a split message the traced seq is that of the last fragment, while a request answers the
  // first.
  Trace(is_reply ? "sendrep cmd:%d seq:%u,time:%u \n" : "sendreq cmd:%d seq:%u,time:%u \n", command, seq, now);
  return is_reply ? request_seq : first;
}

void UdpTransport::Tick(uint32_t tick) {
  if (tick % kResendTickPeriod != 0) return;
  const uint32_t now = clock_->TickCount();
  {
    MutexLock lock(&mu_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      Pending& p = it->second;
      // The unsigned difference survives the wrap of the tick count: sent at 0xFFFFFF00 and now
      // 0x300 gives 1024 ms, which is due.
      if (static_cast<uint32_t>(now - p.last_sent) <= kResendAgeMs) {
        ++it;
        continue;
      }
      TransmitLocked(p.datagram.data(), static_cast<uint32_t>(p.datagram.size()));
      ++p.transmissions;
      Trace("resend cmd:%d,seq:%u, times:%u, time:%u \n", LoadBe16(p.datagram.data() + kHeaderCommandOffset),
            it->first, p.transmissions, now);
      // Send counts as 1, so the fifth resend reaches 6 and the entry goes at once, without
      // waiting for an answer to that last transmission.
      if (p.transmissions >= kMaxTransmissions) {
        it = pending_.erase(it);
      } else {
        p.last_sent = now;
        ++it;
      }
    }
  }
  MutexLock rx(&rx_mu_);
  for (auto it = partials_.begin(); it != partials_.end();) {
    // The following iterator is taken first, because dropping the entry invalidates the current
    // one.
    auto next = std::next(it);
    if (static_cast<uint32_t>(now - it->second.last_time) > kReassemblyExpiryMs) DropPartialLocked(it);
    it = next;
  }
}

// Copies the received header and changes only the command, so the seq goes back as it came. It
// takes `mu_`, so the caller must not hold `rx_mu_`.
void UdpTransport::SendAck(const uint8_t* header, uint32_t addr, uint16_t port) {
  uint8_t ack[kServerHeaderSize];
  std::memcpy(ack, header, sizeof(ack));
  ack[kHeaderCommandOffset] = static_cast<uint8_t>(kAckCommand >> 8);
  ack[kHeaderCommandOffset + 1] = static_cast<uint8_t>(kAckCommand & 0xFF);
  MutexLock lock(&mu_);
  if (udp_ != nullptr && socket_ != 0) (void)udp_->SendTo(socket_, addr, port, ack, sizeof(ack));
}

void UdpTransport::OnReceive(ZqSocket, uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length) {
  if (data == nullptr || length < static_cast<uint32_t>(kServerHeaderSize) || length > kMaxDatagram) return;
  {
    MutexLock lock(&mu_);
    if (addr != server_addr_ || port != server_port_) return;
  }
  const uint16_t command = LoadBe16(data + kHeaderCommandOffset);
  const uint16_t seq = LoadBe16(data + kHeaderSeqOffset);
  const uint32_t now = clock_->TickCount();
  // Handled before the duplicate check: an acknowledgement carries one of our own seqs, which must
  // not stamp a slot meant for the peer's. It is not acknowledged in turn.
  if (command == kAckCommand) {
    Trace("recvack seq:%u,time:%u \n", seq, now);
    MutexLock lock(&mu_);
    pending_.erase(seq);
    return;
  }

  bool duplicate;
  std::vector<uint8_t> joined;
  {
    MutexLock rx(&rx_mu_);
    // A slot stores no seq: 5 and 40965 both use slot 5.
    DuplicateSlot& slot = duplicates_[seq % kDuplicateSlots];
    duplicate = slot.stamped && static_cast<uint32_t>(now - slot.stamp) <= kDuplicateWindowMs;
    if (!duplicate) {
      // A fragment that reassembly cannot keep (its budget is full) is neither stamped nor
      // acknowledged: the sender sends it again, and the copy is taken once there is room.
      if (data[kHeaderFragmentCountOffset] >= 2 &&
          ReassembleLocked(addr, port, data, length, now, &joined) == FragmentFate::kNoRoom) {
        Trace("not kept, no ack cmd:%d seq:%u,time:%u \n", command, seq, now);
        return;
      }
      // Only an accepted datagram sets the stamp; a duplicate does not extend its window.
      slot.stamp = now;
      slot.stamped = true;
    }
  }
  // Duplicates are acknowledged too, since the earlier acknowledgement may have been lost and the
  // sender would go on resending.
  SendAck(data, addr, port);
  if (duplicate) {
    Trace("sendack2 cmd:%d seq:%u,time:%u \n", command, seq, now);
    return;
  }
  Trace("sendack cmd:%d ,seq:%u,time:%u \n", command, seq, now);
  const bool whole = data[kHeaderFragmentCountOffset] < 2;
  // The fragment was kept but its message is incomplete, or its index did not fit. A joined
  // message holds at least its header, so empty can only mean "not yet".
  if (!whole && joined.empty()) return;

  PacketSink* sink;
  {
    MutexLock lock(&mu_);
    sink = sink_;
    if (sink == nullptr) return;
    // Raised in the same locked block that reads the sink, so SetSink(nullptr) either prevents
    // this delivery or waits for it.
    ++delivering_;
  }
  // The previous value is restored afterwards, in case this delivery runs inside another
  // transport's sink call on the same thread.
  const void* outer = tls_delivering;
  tls_delivering = this;
  if (whole) {
    sink->OnPacket(data, length);
  } else {
    sink->OnPacket(joined.data(), static_cast<uint32_t>(joined.size()));
  }
  tls_delivering = outer;
  MutexLock lock(&mu_);
  --delivering_;
  delivery_done_.SignalAll();
}

// The size must be subtracted while the buffer is still in place, before the erase.
void UdpTransport::DropPartialLocked(std::map<PartialKey, Partial>::iterator it) {
  partial_bytes_ -= it->second.buffer.size();
  partials_.erase(it);
}

UdpTransport::FragmentFate UdpTransport::ReassembleLocked(uint32_t addr, uint16_t port, const uint8_t* data, uint32_t length,
                                    uint32_t now, std::vector<uint8_t>* joined_out) {
  const uint8_t index = data[kHeaderFragmentIndexOffset];
  const uint8_t count = data[kHeaderFragmentCountOffset];
  const uint32_t body = length - kServerHeaderSize;
  const PartialKey key{addr, port, LoadBe16(data + kHeaderRequestSeqOffset)};

  auto it = partials_.find(key);
  if (it != partials_.end() && static_cast<uint32_t>(now - it->second.last_time) > kReassemblyExpiryMs) {
    DropPartialLocked(it);  // stale: its earlier fragments are lost, start anew
    it = partials_.end();
  }
  if (it == partials_.end()) {
    if (index >= count) return FragmentFate::kNotOurs;
    // Space for full fragments is reserved at once, as the last one's size may be unknown: 3
    // fragments take 20 + 4320 = 4340 bytes.
    const size_t size = kServerHeaderSize + static_cast<size_t>(count) * kFragmentBody;
    if (partial_bytes_ + size > kMaxReassemblyBytes) {
      Trace("reassembly full, drop seq:%u \n", LoadBe16(data + kHeaderSeqOffset));
      return FragmentFate::kNoRoom;
    }
    Partial fresh;
    fresh.count = count;
    fresh.have.assign(count, false);
    fresh.buffer.assign(size, 0);
    // The header comes from whichever fragment arrives first, so the joined message shows that
    // fragment's seq and index.
    std::memcpy(fresh.buffer.data(), data, kServerHeaderSize);
    partial_bytes_ += size;
    it = partials_.emplace(key, std::move(fresh)).first;
  }

  Partial& p = it->second;
  // The count stored with the first arrival decides, not the one in this datagram.
  if (index >= p.count) return FragmentFate::kNotOurs;  // not a fragment of this message
  // OnReceive limits a datagram to 1460 bytes, so the body is at most 1440 and stays within its
  // place. Index 2 starts at 20 + 2880 = 2900, whatever the order of arrival.
  std::memcpy(p.buffer.data() + kServerHeaderSize + static_cast<size_t>(index) * kFragmentBody,
              data + kServerHeaderSize, body);
  p.last_time = now;
  if (index + 1 == p.count) p.last_body = body;
  // A repeated index overwrites its bytes but is counted once, so it cannot complete a message
  // that has gaps.
  if (!p.have[index]) {
    p.have[index] = true;
    ++p.received;
  }
  if (p.received < p.count) return FragmentFate::kKept;

  // Whole: every fragment but the last spans 1440 bytes; the last gives the end.
  std::vector<uint8_t> joined = std::move(p.buffer);
  // Cuts off the unused tail: with 3 fragments and a last body of 100, 20 + 2880 + 100 = 3000
  // bytes.
  joined.resize(kServerHeaderSize + static_cast<size_t>(p.count - 1) * kFragmentBody + p.last_body);
  // The buffer has been moved out, so the reserved size is computed again from the count;
  // DropPartialLocked would read the wrong size here.
  partial_bytes_ -= kServerHeaderSize + static_cast<size_t>(p.count) * kFragmentBody;
  partials_.erase(it);
  *joined_out = std::move(joined);
  return FragmentFate::kKept;
}

// On a refusal `out` is left untouched.
bool UdpTransport::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || *id != kUdpTransportId) return false;
  *out = this;
  return true;
}

bool UdpTransport::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kUdpTransportId;
  *count = 1;
  return true;
}

size_t UdpTransport::PendingCount() {
  MutexLock lock(&mu_);
  return pending_.size();
}

size_t UdpTransport::PartialCount() {
  MutexLock rx(&rx_mu_);
  return partials_.size();
}

}  // namespace miravo
