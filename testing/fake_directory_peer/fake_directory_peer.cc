/*
 * Encodes and decodes big-endian datagrams and runs a UDP peer on loopback that acknowledges,
 * joins, answers and records what a client sends. The peer's thread polls two sockets in Run and
 * passes datagrams from the first to OnDatagram, which calls the test's handler and sends its
 * answers through SendToPort. Other threads share the records, the send script and the
 * unacknowledged datagrams with that thread under mu_. Sends and handler calls happen after mu_ is
 * released, so a handler can call back into the peer. Each recorded datagram raises generation_,
 * which lets WaitUntil sleep without missing an event.
 */
#include "testing/fake_directory_peer/fake_directory_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/byte_order.h"

namespace miravo {

// ---- PeerWriter / PeerReader ----

PeerWriter& PeerWriter::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

PeerWriter& PeerWriter::U16(uint16_t v) {
  uint8_t bytes[2];
  StoreBe16(bytes, v);
  bytes_.insert(bytes_.end(), bytes, bytes + 2);
  return *this;
}

PeerWriter& PeerWriter::U32(uint32_t v) {
  uint8_t bytes[4];
  StoreBe32(bytes, v);
  bytes_.insert(bytes_.end(), bytes, bytes + 4);
  return *this;
}

// The length is cast to 16 bits, so the text may hold at most 65534 bytes. "ab" becomes 00 03 61
// 62 00.
PeerWriter& PeerWriter::Str16(std::string_view text) {
  U16(static_cast<uint16_t>(text.size() + 1));
  Raw(text);
  return U8(0);
}

PeerWriter& PeerWriter::Str32(std::string_view text) {
  U32(static_cast<uint32_t>(text.size() + 1));
  Raw(text);
  return U8(0);
}

PeerWriter& PeerWriter::Raw(const PeerBytes& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

PeerWriter& PeerWriter::Raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// A failed read consumes nothing and failed_ stays set, so a caller can make a run of reads and
// check failed() once at the end.
uint8_t PeerReader::U8() {
  if (remaining() < 1) {
    failed_ = true;
    return 0;
  }
  return data_[pos_++];
}

uint16_t PeerReader::U16() {
  if (remaining() < 2) {
    failed_ = true;
    return 0;
  }
  const uint16_t v = LoadBe16(data_ + pos_);
  pos_ += 2;
  return v;
}

uint32_t PeerReader::U32() {
  if (remaining() < 4) {
    failed_ = true;
    return 0;
  }
  const uint32_t v = LoadBe32(data_ + pos_);
  pos_ += 4;
  return v;
}

// `length` counts the terminator. The whole field is consumed even when a zero byte ends the text
// early, which keeps the next field aligned.
std::string PeerReader::Str(size_t length) {
  if (length > remaining()) {
    failed_ = true;
    return std::string();
  }
  std::string text;
  // Written as i + 1 < length because length - 1 would wrap for a zero length. Length 3 over 'a',
  // 'b', 0 copies indexes 0 and 1.
  for (size_t i = 0; i + 1 < length && data_[pos_ + i] != 0; ++i) text.push_back(static_cast<char>(data_[pos_ + i]));
  pos_ += length;
  return text;
}

std::string PeerReader::Str16() {
  if (remaining() < 2) {
    failed_ = true;
    return std::string();
  }
  return Str(U16());
}

std::string PeerReader::Str32() {
  if (remaining() < 4) {
    failed_ = true;
    return std::string();
  }
  return Str(U32());
}

// ---- PeerHeader ----

bool PeerHeader::Parse(const uint8_t* data, size_t size, PeerHeader* out) {
  // A short input leaves *out untouched, so callers keep the defaults they passed in.
  if (size < kPeerHeaderSize) return false;
  PeerReader r(data, kPeerHeaderSize);
  PeerHeader h;
  h.reserved0 = r.U16();
  h.command = r.U16();
  h.user_id = r.U32();
  h.session_id = r.U32();
  h.request_seq = r.U16();
  h.seq = r.U16();
  h.fragment_index = r.U8();
  h.fragment_count = r.U8();
  h.reserved1 = r.U16();
  *out = h;
  return true;
}

// Field order and widths must match Parse; they add up to kPeerHeaderSize: 2+2+4+4+2+2+1+1+2 = 20.
void PeerHeader::WriteTo(PeerWriter* w) const {
  w->U16(reserved0).U16(command).U32(user_id).U32(session_id);
  w->U16(request_seq).U16(seq).U8(fragment_index).U8(fragment_count).U16(reserved1);
}

PeerBytes PeerHeader::Bytes() const {
  PeerWriter w;
  WriteTo(&w);
  return w.bytes();
}

std::string ChatMessageId(const uint8_t* data, size_t size) {
  constexpr uint16_t kChatMessage = 113;  // wire format: do not renumber
  PeerHeader header;
  if (!PeerHeader::Parse(data, size, &header) || header.command != kChatMessage) return std::string();
  PeerReader body(data + kPeerHeaderSize, size - kPeerHeaderSize);
  (void)body.Str16();
  (void)body.U32();
  const std::string id = body.Str16();
  // A failure in a skipped field counts too, so a body cut off before the end of the id gives "".
  return body.failed() ? std::string() : id;
}

// Both seq fields stay 0 here: SendToPort numbers the datagrams, and OnDatagram takes a request
// seq of 0 in an answer as a plain reply.
PeerBytes PeerMessage(uint16_t command, uint32_t user_id, uint32_t session_id, const PeerBytes& body) {
  PeerHeader h;
  h.command = command;
  h.user_id = user_id;
  h.session_id = session_id;
  h.fragment_count = 1;
  PeerWriter w;
  h.WriteTo(&w);
  w.Raw(body);
  return w.bytes();
}

// ---- FakeDirectoryPeer ----

namespace {

// Binds 127.0.0.1:`wanted` (0: a free port) and puts the bound port into *port.
int BindLoopback(uint16_t wanted, uint16_t* port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(wanted);
  socklen_t len = sizeof(sa);
  // With `wanted` 0 the kernel picks the port, so getsockname has to read it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<FakeDirectoryPeer> FakeDirectoryPeer::Start(uint16_t port) {
  std::unique_ptr<FakeDirectoryPeer> peer(new FakeDirectoryPeer());
  peer->fd_ = BindLoopback(port, &peer->port_);
  peer->other_fd_ = BindLoopback(0, &peer->other_port_);
  if (peer->fd_ < 0 || peer->other_fd_ < 0) return nullptr;  // the destructor closes what opened
  // Started last, because Run reads the descriptors without the lock and they must be final by
  // then. The raw pointer stays valid since the destructor joins the thread.
  peer->thread_ = std::thread([p = peer.get()] { p->Run(); });
  return peer;
}

FakeDirectoryPeer::~FakeDirectoryPeer() {
  stop_.store(true);
  // Joined before the sockets close, so that Run cannot poll a closed or reused descriptor. There
  // is no thread to join when Start gave up on a socket.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) close(fd_);
  if (other_fd_ >= 0) close(other_fd_);
}

void FakeDirectoryPeer::Run() {
  // Larger than the biggest IPv4 UDP payload (65507 bytes), so no datagram is cut.
  uint8_t buffer[65536];
  while (!stop_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {other_fd_, POLLIN, 0}};
    // The timeout only bounds how late the thread notices the stop flag.
    if (poll(fds, 2, 20) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      const ssize_t n = recvfrom(fds[i].fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      if (i == 0) {
        OnDatagram(buffer, static_cast<size_t>(n), ntohs(from.sin_port));
      } else {
        // The second socket only sends; what reaches it is recorded and nothing more.
        SeenDatagram seen;
        seen.bytes.assign(buffer, buffer + n);
        seen.from_port = ntohs(from.sin_port);
        seen.to_other_port = true;
        (void)PeerHeader::Parse(buffer, static_cast<size_t>(n), &seen.header);
        MutexLock lock(&mu_);
        datagrams_.push_back(std::move(seen));
        ++generation_;
        cv_.SignalAll();
      }
    }
  }
}

void FakeDirectoryPeer::SendTo(int fd, const PeerBytes& bytes, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  (void)sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

// Wraps from 65535 to 1. A seq of 0 must not be handed out, because SendToPort reads request seq 0
// as "none given".
uint16_t FakeDirectoryPeer::NextSeqLocked() {
  ++seq_;
  if (seq_ == 0) seq_ = 1;
  return seq_;
}

void FakeDirectoryPeer::OnDatagram(const uint8_t* data, size_t size, uint16_t from_port) {
  SeenDatagram seen;
  seen.bytes.assign(data, data + size);
  seen.from_port = from_port;
  const bool has_header = PeerHeader::Parse(data, size, &seen.header);
  Handler handler;
  std::vector<SeenMessage> whole;
  PeerBytes ack;
  {
    MutexLock lock(&mu_);
    // Learned even from a datagram that is then ignored; later senders do not replace it.
    if (client_port_ == 0) client_port_ = from_port;
    // Tested first, so acknowledgements and datagrams too short for a header also use up the
    // count.
    if (ignore_next_ > 0) {
      --ignore_next_;
      seen.ignored = true;
    } else if (has_header && seen.header.command == kPeerAckCommand) {
      seen.is_ack = true;
      acks_.push_back(seen.header.seq);
      unacked_.erase(seen.header.seq);
    } else if (has_header) {
      // Built before the duplicate check: a client that missed the first acknowledgement needs
      // another one to stop resending.
      if (auto_ack_) {
        PeerHeader h = seen.header;
        h.command = kPeerAckCommand;
        ack = h.Bytes();
      }
      seen.duplicate = !seen_seqs_.insert({from_port, seen.header.seq}).second;
      const PeerHeader& h = seen.header;
      // Fragments of one message differ in seq but share the request seq, so that is what groups
      // them.
      const std::pair<uint16_t, uint16_t> partial_key{from_port, h.request_seq};
      if (!seen.duplicate && h.fragment_count <= 1) {
        whole.emplace_back(h, seen.bytes);
      } else if (!seen.duplicate && h.fragment_index < h.fragment_count) {
        Partial& p = partials_[partial_key];
        // A count of 0 marks an entry that operator[] has just made, since only counts of 2 or
        // more get here. The body is sized for full fragments, so each can be copied to its place
        // in whatever order it arrives.
        if (p.count == 0) {
          p.header = h;
          p.count = h.fragment_count;
          p.body.assign(static_cast<size_t>(p.count) * kPeerFragmentBody, 0);
        }
        const size_t length = size - kPeerHeaderSize;
        // The index is checked against the stored count as well, because a later fragment may
        // claim a larger count than the one that sized the body. Without both checks the copy
        // could run past its end.
        if (h.fragment_index < p.count && length <= kPeerFragmentBody) {
          std::memcpy(p.body.data() + h.fragment_index * kPeerFragmentBody, data + kPeerHeaderSize, length);
          p.have.insert(h.fragment_index);
          if (h.fragment_index + 1 == p.count) p.last_length = length;
        }
        // A full set includes the last index, so last_length is known. With two fragments, the
        // last of 5 bytes, the body is cut to 1440 + 5 = 1445.
        if (p.have.size() == p.count) {
          PeerBytes joined = p.header.Bytes();
          joined.insert(joined.end(), p.body.begin(),
                        p.body.begin() + (p.count - 1) * kPeerFragmentBody + p.last_length);
          whole.emplace_back(p.header, std::move(joined));
          partials_.erase(partial_key);
        }
      }
    }
    datagrams_.push_back(seen);
    for (auto& m : whole) {
      m.from_port = from_port;
      messages_.push_back(m);
    }
    // Copied under the lock, so SetHandler on another thread cannot change it during the calls
    // below.
    if (!whole.empty()) handler = handler_;
    ++generation_;
    cv_.SignalAll();
  }
  // Sent before the handler runs, so a slow handler does not delay it and the client gets it ahead
  // of the answers.
  if (!ack.empty()) SendTo(fd_, ack, from_port);
  if (!handler) return;
  for (const auto& m : whole) {
    for (const auto& answer : handler(m)) {
      PeerHeader h;
      const bool parsed = PeerHeader::Parse(answer.data(), answer.size(), &h);
      (void)SendToPort(answer, parsed && h.request_seq != 0 ? h.request_seq : m.header.request_seq, from_port);
    }
  }
}

uint16_t FakeDirectoryPeer::Send(const PeerBytes& message, uint16_t request_seq) {
  return SendToPort(message, request_seq, client_port());
}

// Numbers and stores the datagrams under one lock, so a message's seqs are consecutive even when
// threads send at once. A message shorter than a header returns 0 and uses no seq.
uint16_t FakeDirectoryPeer::SendToPort(const PeerBytes& message, uint16_t request_seq, uint16_t port) {
  PeerHeader base;
  if (port == 0 || !PeerHeader::Parse(message.data(), message.size(), &base)) return 0;
  std::vector<PeerBytes> datagrams;
  std::vector<int> order;
  uint16_t answer = 0;
  {
    MutexLock lock(&mu_);
    const size_t body = message.size() - kPeerHeaderSize;
    // Rounds up: a body of 1441 bytes gives (1441 + 1439) / 1440 = 2. The count must fit its
    // one-byte field, so a body may have at most 255 * 1440 = 367200 bytes.
    const size_t count = message.size() <= kPeerMaxDatagram ? 1 : (body + kPeerFragmentBody - 1) / kPeerFragmentBody;
    for (size_t i = 0; i < count; ++i) {
      PeerHeader h = base;
      h.seq = NextSeqLocked();
      if (i == 0) answer = request_seq != 0 ? request_seq : h.seq;
      h.request_seq = answer;
      h.fragment_index = static_cast<uint8_t>(i);
      h.fragment_count = static_cast<uint8_t>(count);
      PeerWriter w;
      h.WriteTo(&w);
      const size_t from = count == 1 ? 0 : i * kPeerFragmentBody;
      const size_t take = count == 1 ? body : std::min(kPeerFragmentBody, body - from);
      w.Raw(PeerBytes(message.begin() + kPeerHeaderSize + from, message.begin() + kPeerHeaderSize + from + take));
      datagrams.push_back(w.bytes());
      // Stored before sending, so a quick acknowledgement finds its entry. Datagrams that the
      // script leaves out are stored too, which lets ResendUnacked deliver them later.
      unacked_[h.seq] = w.bytes();
    }
    // Used up by whichever message is sent next, including a handler's answer.
    if (has_script_) {
      order = script_;
      has_script_ = false;
    } else {
      for (size_t i = 0; i < count; ++i) order.push_back(static_cast<int>(i));
    }
  }
  for (int i : order) {
    // Script indexes beyond the message's datagrams are skipped.
    if (i >= 0 && static_cast<size_t>(i) < datagrams.size()) SendTo(fd_, datagrams[i], port);
  }
  return answer;
}

// These bytes get no seq and are not kept for ResendUnacked. Nothing is sent while no client is
// known.
void FakeDirectoryPeer::SendRaw(const PeerBytes& bytes, bool from_other_port) {
  const uint16_t port = client_port();
  if (port != 0) SendTo(from_other_port ? other_fd_ : fd_, bytes, port);
}

// Goes out in ascending seq order, the map's order, which differs from sending order after a wrap.
// Entries stay until acknowledged, so a second call repeats them.
void FakeDirectoryPeer::ResendUnacked() {
  std::vector<PeerBytes> again;
  uint16_t port;
  {
    MutexLock lock(&mu_);
    port = client_port_;
    for (const auto& [seq, bytes] : unacked_) again.push_back(bytes);
  }
  if (port == 0) return;
  for (const auto& bytes : again) SendTo(fd_, bytes, port);
}

void FakeDirectoryPeer::SetHandler(Handler handler) {
  MutexLock lock(&mu_);
  handler_ = std::move(handler);
}

void FakeDirectoryPeer::SetAutoAck(bool on) {
  MutexLock lock(&mu_);
  auto_ack_ = on;
}

void FakeDirectoryPeer::IgnoreNextReceived(int count) {
  MutexLock lock(&mu_);
  ignore_next_ = count;
}

// The separate flag lets an empty order mean that the whole message is lost.
void FakeDirectoryPeer::ScriptNextSend(std::vector<int> order) {
  MutexLock lock(&mu_);
  script_ = std::move(order);
  has_script_ = true;
}

void FakeDirectoryPeer::SetNextSeq(uint16_t seq) {
  MutexLock lock(&mu_);
  // NextSeqLocked increments first, so one less is stored. For 0 this stores 65535, and the next
  // seq is 1.
  seq_ = static_cast<uint16_t>(seq - 1);
}

void FakeDirectoryPeer::SetClient(uint16_t port) {
  MutexLock lock(&mu_);
  client_port_ = port;
}

uint16_t FakeDirectoryPeer::client_port() const {
  MutexLock lock(&mu_);
  return client_port_;
}

std::vector<SeenDatagram> FakeDirectoryPeer::Datagrams() const {
  MutexLock lock(&mu_);
  return datagrams_;
}

std::vector<SeenMessage> FakeDirectoryPeer::Messages() const {
  MutexLock lock(&mu_);
  return messages_;
}

std::vector<uint16_t> FakeDirectoryPeer::AcksReceived() const {
  MutexLock lock(&mu_);
  return acks_;
}

std::vector<uint16_t> FakeDirectoryPeer::Unacked() const {
  MutexLock lock(&mu_);
  std::vector<uint16_t> seqs;
  for (const auto& entry : unacked_) seqs.push_back(entry.first);
  return seqs;
}

size_t FakeDirectoryPeer::DatagramCount() const {
  MutexLock lock(&mu_);
  return datagrams_.size();
}

size_t FakeDirectoryPeer::MessageCount() const {
  MutexLock lock(&mu_);
  return messages_.size();
}

// Checks `pred` at least once, even with a zero timeout. It runs unlocked because it usually calls
// getters that take mu_ themselves.
bool FakeDirectoryPeer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    uint64_t generation;
    {
      // Read before `pred` runs: an event that arrives between the check and the wait changes
      // generation_, and the wait below is skipped instead of sleeping through it.
      MutexLock lock(&mu_);
      generation = generation_;
    }
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // Wake on the peer's next event, or after a short slice for conditions that the peer
    // does not see (what the client received).
    const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5));
    MutexLock lock(&mu_);
    if (generation_ == generation) WaitEventFor(slice);
  }
}

}  // namespace miravo
