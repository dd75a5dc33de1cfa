/*
 * Answers tracker messages over UDP, or in memory for simulated networks, from state the test sets
 * and state that earlier messages left. Datagrams enter through OnDatagram on the socket thread or
 * Handle on the caller's; both parse the header and run Answer under the lock, and the replies
 * leave after it is released. Answer reads with TrackerReader, writes with TrackerWriter, then
 * applies silence and fragmentation. Order matters to clients: a node must ping or log in before a
 * connect request can reach it, and must register its address before it can be listed as a cache.
 */
#include "testing/fake_tracking_server/fake_tracking_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace miravo {

// ---- TrackerWriter / TrackerReader ----

TrackerWriter& TrackerWriter::U8(uint8_t v) {
  bytes_.push_back(v);
  return *this;
}

TrackerWriter& TrackerWriter::U16(uint16_t v) {
  bytes_.push_back(static_cast<uint8_t>(v >> 8));
  bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
  return *this;
}

TrackerWriter& TrackerWriter::U32(uint32_t v) {
  U16(static_cast<uint16_t>(v >> 16));
  return U16(static_cast<uint16_t>(v & 0xFFFF));
}

TrackerWriter& TrackerWriter::Id(const TrackerId& id) { return Raw(id.data(), id.size()); }

// The length counts the closing zero: "ab" becomes 00 03 61 62 00 and an empty text 00 01 00. The
// 16-bit field holds texts of up to 65534 bytes.
TrackerWriter& TrackerWriter::Str(std::string_view text) {
  U16(static_cast<uint16_t>(text.size() + 1));
  Raw(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return U8(0);
}

// Unlike Str, the count covers the bytes alone and no zero follows; it holds up to 65535 bytes.
TrackerWriter& TrackerWriter::Block(const TrackerBytes& bytes) {
  U16(static_cast<uint16_t>(bytes.size()));
  return Raw(bytes);
}

TrackerWriter& TrackerWriter::Raw(const TrackerBytes& bytes) { return Raw(bytes.data(), bytes.size()); }

TrackerWriter& TrackerWriter::Raw(const uint8_t* data, size_t size) {
  bytes_.insert(bytes_.end(), data, data + size);
  return *this;
}

uint8_t TrackerReader::U8() {
  // A short read leaves pos_ where it was, and failed_ is never cleared, so a caller can read
  // several fields and check failed() once at the end.
  if (remaining() < 1) {
    failed_ = true;
    return 0;
  }
  return data_[pos_++];
}

uint16_t TrackerReader::U16() {
  if (remaining() < 2) {
    failed_ = true;
    return 0;
  }
  const auto v = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return v;
}

uint32_t TrackerReader::U32() {
  if (remaining() < 4) {
    failed_ = true;
    return 0;
  }
  // The check for four bytes up front means neither half can fail. The high half is read in its
  // own statement because C++ does not fix the order in which the operands of | are evaluated.
  const uint32_t hi = U16();
  return hi << 16 | U16();
}

TrackerId TrackerReader::Id() {
  TrackerId id{};
  if (remaining() < id.size()) {
    failed_ = true;
    return id;
  }
  std::memcpy(id.data(), data_ + pos_, id.size());
  pos_ += id.size();
  return id;
}

std::string TrackerReader::Str() {
  const uint16_t n = U16();
  // When the text runs past the end, the two length bytes stay consumed, so the reader no longer
  // stands at the start of the field.
  if (failed_ || n > remaining()) {
    failed_ = true;
    return std::string();
  }
  // Length 3 with bytes 61 62 00 gives "ab". A length of 0 is accepted as empty text; without the
  // test, n - 1 would become a huge size.
  std::string text(reinterpret_cast<const char*>(data_ + pos_), n == 0 ? 0 : n - 1);
  pos_ += n;
  // The text ends at its first zero even when the length covers more. pos_ has already moved past
  // all n bytes, so the next field is still read from the right place.
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// ---- Message helpers ----

TrackerBytes TrackerMessage(uint16_t cmd, uint8_t ret, const TrackerBytes& body) {
  // The zero fill also sets the flag at index 8, so a message starts out unfragmented; command 8
  // then puts 00 08 at indices 9 and 10.
  TrackerBytes m(kTrackerHeaderSize, 0);
  m[9] = static_cast<uint8_t>(cmd >> 8);
  m[10] = static_cast<uint8_t>(cmd & 0xFF);
  m[11] = ret;
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<TrackerBytes> TrackerFragments(const TrackerBytes& message, const TrackerId& id, size_t piece_bytes) {
  std::vector<TrackerBytes> out;
  if (message.size() < kTrackerHeaderSize || piece_bytes == 0) return out;
  const size_t total = message.size() - kTrackerHeaderSize;
  // A 2500-byte body in pieces of 1024 gives offsets 0, 1024 and 2048 with 1024, 1024 and 452
  // bytes. The second condition lets an empty body through once, as a single fragment with offset
  // 0 and total 0.
  for (size_t offset = 0; offset < total || (total == 0 && offset == 0); offset += piece_bytes) {
    const size_t n = std::min(piece_bytes, total - offset);
    TrackerWriter w;
    // Each fragment repeats the original header, so command and ret can be read from any of them.
    // With the id, offset and total that makes 36 bytes before the data.
    w.Raw(message.data(), kTrackerHeaderSize);
    w.Id(id).U32(static_cast<uint32_t>(offset)).U32(static_cast<uint32_t>(total));
    w.Raw(message.data() + kTrackerHeaderSize + offset, n);
    TrackerBytes piece = w.bytes();
    // The flag is set on the copy; the header in `message` stays as it was.
    piece[8] |= 0x01;
    out.push_back(std::move(piece));
    if (total == 0) break;
  }
  return out;
}

namespace {

// inet_pton stores the address in network order, so o[0] is the first octet as written. Text that
// is not dotted IPv4 gives four zeros.
std::array<uint8_t, 4> Octets(const std::string& dotted) {
  in_addr a{};
  std::array<uint8_t, 4> o{};
  if (::inet_pton(AF_INET, dotted.c_str(), &a) == 1) std::memcpy(o.data(), &a.s_addr, 4);
  return o;
}

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

TrackerBytes ObservedAddressBytes(const std::string& dotted, uint16_t port) {
  const auto o = Octets(dotted);
  return TrackerBytes{o[3], o[2], o[1], o[0], static_cast<uint8_t>(port & 0xFF), static_cast<uint8_t>(port >> 8)};
}

TrackerBytes NodeAddressBytes(const std::string& dotted, uint16_t port) {
  const auto o = Octets(dotted);
  return TrackerBytes{o[0], o[1], o[2], o[3], static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xFF)};
}

// "1f" gives fifteen zero bytes and then 0x1F. Of a longer text only the first 32 digits count,
// and a character that is not hexadecimal reads as 0.
TrackerId TrackerIdFromHex(std::string_view hex) {
  std::string digits(32, '0');
  if (hex.size() > 32) hex = hex.substr(0, 32);
  std::copy(hex.begin(), hex.end(), digits.begin() + static_cast<std::ptrdiff_t>(32 - hex.size()));
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  TrackerId id{};
  for (size_t i = 0; i < id.size(); ++i) {
    id[i] = static_cast<uint8_t>(value(digits[2 * i]) << 4 | value(digits[2 * i + 1]));
  }
  return id;
}

// ---- FakeTrackingServer ----

namespace {

int BindUdp(const std::string& address, uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  // With port 0 the kernel picks a free port, so the number actually bound has to be read back.
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

std::unique_ptr<FakeTrackingServer> FakeTrackingServer::Start(const std::string& bind_address, uint16_t port) {
  std::unique_ptr<FakeTrackingServer> server(new FakeTrackingServer());
  server->address_ = bind_address;
  server->fd_ = BindUdp(bind_address, port, &server->port_);
  uint16_t other = 0;
  server->other_fd_ = BindUdp(bind_address, 0, &other);
  // Dropping the server here runs its destructor, which closes whichever of the two sockets did
  // open; no thread exists yet to be joined.
  if (server->fd_ < 0 || server->other_fd_ < 0) return nullptr;
  // The thread starts last because Run reads fd_ without the lock. The raw pointer stays valid for
  // it, since the destructor joins the thread before the members go away.
  server->thread_ = std::thread([s = server.get()] { s->Run(); });
  return server;
}

std::unique_ptr<FakeTrackingServer> FakeTrackingServer::CreateOffline() {
  std::unique_ptr<FakeTrackingServer> server(new FakeTrackingServer());
  // record_ is guarded by mu_, so the lock is taken although no other thread can see the object
  // yet. Both descriptors stay -1 and no thread is started.
  MutexLock lock(&server->mu_);
  server->record_ = false;
  return server;
}

// Takes the same path as OnDatagram but returns the replies instead of sending them. A datagram
// shorter than the header is dropped without a record, at_ms stays 0 and waiters are not
// signalled.
std::vector<FakeTrackingServer::Datagram> FakeTrackingServer::Handle(const uint8_t* data, size_t size,
                                                                     const std::string& from_addr,
                                                                     uint16_t from_port) {
  if (size < kTrackerHeaderSize) return {};
  TrackerSeen seen;
  seen.bytes.assign(data, data + size);
  seen.from_addr = from_addr;
  seen.from_port = from_port;
  seen.flag = data[8];
  seen.cmd = static_cast<uint16_t>(data[9] << 8 | data[10]);
  seen.ret = data[11];
  std::vector<Reply> replies;
  {
    MutexLock lock(&mu_);
    if (record_) seen_.push_back(seen);
    replies = Answer(seen);
  }
  std::vector<Datagram> out;
  out.reserve(replies.size());
  for (Reply& r : replies) out.push_back(Datagram{std::move(r.message), std::move(r.addr), r.port});
  return out;
}

// The thread must be joined before the sockets are closed; otherwise Run could poll a descriptor
// that is closed or already reused.
FakeTrackingServer::~FakeTrackingServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (other_fd_ >= 0) ::close(other_fd_);
}

void FakeTrackingServer::Run() {
  std::vector<uint8_t> buffer(65536);
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long the destructor waits for the loop to look at stop_ again.
    // Timeouts and poll errors both just go round once more.
    if (::poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) continue;
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof(dotted));
    OnDatagram(buffer.data(), static_cast<size_t>(n), dotted, ntohs(from.sin_port));
  }
}

void FakeTrackingServer::OnDatagram(const uint8_t* data, size_t size, const std::string& from_addr,
                                    uint16_t from_port) {
  TrackerSeen seen;
  seen.bytes.assign(data, data + size);
  seen.from_addr = from_addr;
  seen.from_port = from_port;
  seen.at_ms = SteadyMs();
  // Answer subtracts the header size from the message size, so only full headers may reach it. A
  // shorter datagram is still recorded, with cmd 0, and gets no answer.
  if (size >= kTrackerHeaderSize) {
    seen.flag = data[8];
    seen.cmd = static_cast<uint16_t>(data[9] << 8 | data[10]);
    seen.ret = data[11];
  }
  std::vector<Reply> replies;
  {
    MutexLock lock(&mu_);
    seen_.push_back(seen);
    if (size >= kTrackerHeaderSize) replies = Answer(seen);
    cv_.SignalAll();
  }
  // The replies own their bytes and addresses, so sending them needs nothing that the lock guards.
  for (const Reply& r : replies) Send(fd_, r.message, r.addr, r.port);
}

// The message must hold at least a whole header. Replies are collected in `out` and pass through
// silencing and fragmentation at the end, so a case that breaks early has simply added nothing.
std::vector<FakeTrackingServer::Reply> FakeTrackingServer::Answer(const TrackerSeen& seen) {
  const uint8_t* body = seen.bytes.data() + kTrackerHeaderSize;
  const size_t body_size = seen.bytes.size() - kTrackerHeaderSize;
  TrackerReader r(body, body_size);
  std::vector<Reply> out;
  auto reply = [&](uint16_t cmd, uint8_t ret, const TrackerWriter& w) {
    out.push_back(Reply{TrackerMessage(cmd, ret, w), seen.from_addr, seen.from_port});
  };
  // A second reader looks at the leading id, so `r` still stands at the start of the body for the
  // cases. `ours` means something only for commands whose body begins with a channel id.
  TrackerReader peek(body, body_size);
  const bool ours = peek.Id() == channel_.id;
  const uint8_t failing = RetFor(seen.cmd, 0);
  // A failing ret replaces the normal one, even a normal one that is not 0, while the body is
  // built as usual. Pings and connect requests do not go through here.
  const auto ret_for = [failing](uint8_t normal) { return failing != 0 ? failing : normal; };

  switch (seen.cmd) {
    case tracker_cmd::kPing: {
      // The latest endpoint wins, so a node that pings from a new port is reached there by later
      // connect requests.
      nodes_[r.Id()] = Endpoint{seen.from_addr, seen.from_port};
      TrackerBytes echo = seen.bytes;
      echo[9] = 0;
      echo[10] = static_cast<uint8_t>(tracker_cmd::kPingReply);
      out.push_back(Reply{echo, seen.from_addr, seen.from_port});
      break;
    }
    case tracker_cmd::kMapIp: {
      TrackerWriter w;
      w.Raw(ObservedAddressBytes(seen.from_addr, seen.from_port));
      reply(tracker_cmd::kMapIpReply, ret_for(0), w);
      break;
    }
    case tracker_cmd::kLogin: {
      const TrackerId id = r.Id();
      nodes_[id] = Endpoint{seen.from_addr, seen.from_port};
      TrackerWriter w;
      w.Id(id);
      if (report_address_) {
        w.Raw(ObservedAddressBytes(seen.from_addr, seen.from_port));
      } else {
        // Six zero bytes take the place of the address, so the reply keeps its length.
        w.U32(0).U16(0);
      }
      reply(tracker_cmd::kLoginReply, ret_for(0), w);
      break;
    }
    case tracker_cmd::kRegAddr: {
      const TrackerId id = r.Id();
      registrations_.push_back(r.Str());
      // registrations_ keeps every record text in arrival order, while this map keeps only the
      // latest per node, which is the one CacheNodes lists.
      records_[id] = registrations_.back();
      reply(tracker_cmd::kRegAddrReply, ret_for(0), TrackerWriter());
      break;
    }
    case tracker_cmd::kQueryNodes: {
      const TrackerId channel = r.Id();
      (void)r.U16();  // spread
      const uint16_t asked = r.U16();
      TrackerWriter w;
      w.Id(channel).U32(channel_.nodes_value).U16(channel_.nodes_flag);
      std::vector<std::string> nodes;
      if (ours && channel_.nodes_from_caches) {
        // A query too short to say how many it wants is answered with none.
        if (!r.failed()) nodes = CacheNodes(Endpoint{seen.from_addr, seen.from_port}, asked);
      } else if (ours) {
        // A fixed list goes out whole, whatever count was asked for.
        nodes = channel_.nodes;
      }
      w.U16(static_cast<uint16_t>(nodes.size()));
      for (const std::string& n : nodes) w.Str(n);
      reply(tracker_cmd::kNodes, ret_for(0), w);
      break;
    }
    case tracker_cmd::kReadInfo:
    case tracker_cmd::kReadSdp: {
      const TrackerId channel = r.Id();
      const bool info = seen.cmd == tracker_cmd::kReadInfo;
      TrackerWriter w;
      // A query for another channel is still answered, with an empty text and ret 1, so the client
      // sees a refusal and not a timeout.
      w.Id(channel).Str(ours ? (info ? channel_.info : channel_.sdp) : std::string());
      reply(info ? tracker_cmd::kInfo : tracker_cmd::kSdp, ret_for(ours ? 0 : 1), w);
      break;
    }
    case tracker_cmd::kReadTagHead: {
      const TrackerId channel = r.Id();
      const uint8_t type = r.U8();
      TrackerWriter w;
      w.Id(channel).U8(type).Block(ours ? channel_.tag_head : TrackerBytes());
      reply(tracker_cmd::kTagHead, ret_for(ours ? 0 : 1), w);
      break;
    }
    case tracker_cmd::kRegisterCache: {
      const TrackerId node = r.Id();
      const TrackerId channel = r.Id();
      const uint16_t type = r.U16();
      const uint32_t first = r.U32();
      const uint32_t last = r.U32();
      // Checked before caches_ is touched, so a truncated message neither changes nor creates an
      // entry. No outcome of this command produces a reply.
      if (r.failed()) break;
      std::map<TrackerId, Cache>& caches = caches_[channel];
      if (type == 0) {
        caches.erase(node);
        break;
      }
      auto [it, added] = caches.try_emplace(node);
      // A refresh keeps the node's place. If A registers (1) and then B (2), A refreshing stays 1;
      // A forgotten with type 0 and registered again becomes 3, the newest.
      if (added) it->second.since = ++cache_count_;
      it->second.type = type;
      it->second.first = first;
      it->second.last = last;
      break;
    }
    case tracker_cmd::kConnectByServer: {
      const TrackerId target = r.Id();
      auto it = nodes_.find(target);
      // The request goes to the target, not to the sender, with the body unchanged. For a target
      // that has neither pinged nor logged in, nothing is sent and the sender is not told.
      if (it != nodes_.end()) {
        TrackerWriter w;
        w.Raw(body, body_size);
        out.push_back(Reply{TrackerMessage(tracker_cmd::kConnectRequest, 0, w), it->second.addr, it->second.port});
      }
      break;
    }
    case tracker_cmd::kQueryRange: {
      const TrackerId channel = r.Id();
      TrackerWriter w;
      w.Id(channel);
      uint8_t ret = 0;
      if (!ours) {
        ret = 2;
        w.U8(0);
      } else if (channel_.packets.empty()) {
        ret = 5;
        w.U8(0);
      } else {
        // The map is ordered by id, so these are the lowest and highest ids held. Gaps do not
        // show: packets 1, 2 and 5 are announced as 1 to 5, and a request for 3 then gets ret 3.
        w.U8(2).U32(channel_.packets.begin()->first).U32(channel_.packets.rbegin()->first);
      }
      reply(tracker_cmd::kRange, ret_for(ret), w);
      break;
    }
    case tracker_cmd::kRequestPackets: {
      const TrackerId channel = r.Id();
      const uint32_t first = r.U32();
      const uint32_t last = r.U32();
      // A bounded answer: a data node sends at most a window of packets per request.
      for (uint64_t id = first; id <= last && id < static_cast<uint64_t>(first) + 256; ++id) {
        // A request for 10 to 1000 is served for 10 to 265. The 64-bit counter matters when `last`
        // is the highest 32-bit id, where a 32-bit one would wrap to 0 and never stop. The empty
        // offset list asks for the whole packet.
        AnswerPackets(seen.cmd, channel, static_cast<uint32_t>(id), {}, seen.from_addr, seen.from_port, &out);
      }
      break;
    }
    case tracker_cmd::kRequestPacketList: {
      const TrackerId channel = r.Id();
      const uint32_t packet_id = r.U32();
      const uint32_t n = r.U32();
      std::vector<uint32_t> offsets;
      // The remaining bytes bound the loop too, so a count larger than the message holds ends with
      // the last whole offset.
      for (uint32_t i = 0; i < n && r.remaining() >= 4; ++i) offsets.push_back(r.U32());
      // To AnswerPackets an empty list means the whole packet, so a request that names no pieces
      // must not get that far.
      if (!offsets.empty()) {
        AnswerPackets(seen.cmd, channel, packet_id, offsets, seen.from_addr, seen.from_port, &out);
      }
      break;
    }
    default:
      break;
  }

  // Silence is applied after the switch, so logins, registrations and cache changes take effect
  // even when nobody is answered.
  if (silent_ || silent_for_.count(seen.cmd) != 0) return {};
  if (piece_bytes_ == 0) return out;
  std::vector<Reply> cut;
  for (const Reply& rep : out) {
    // The limit is inclusive: with piece_bytes_ at 500, a 500-byte body goes out whole and a
    // 501-byte one as 500 and 1.
    if (rep.message.size() - kTrackerHeaderSize <= piece_bytes_) {
      cut.push_back(rep);
      continue;
    }
    TrackerId id{};
    // Each cut reply gets its own number, so fragments of different replies can be told apart. It
    // fills the first four id bytes in host order and the rest stay zero.
    const uint32_t n = next_message_id_++;
    std::memcpy(id.data(), &n, sizeof(n));
    std::vector<TrackerBytes> pieces = TrackerFragments(rep.message, id, piece_bytes_);
    if (reversed_) std::reverse(pieces.begin(), pieces.end());
    for (TrackerBytes& p : pieces) cut.push_back(Reply{std::move(p), rep.addr, rep.port});
  }
  return cut;
}

std::vector<std::string> FakeTrackingServer::CacheNodes(const Endpoint& asker, uint16_t asked) {
  // The pointers refer to texts in records_, which stay put because the lock is held and nothing
  // here changes that map.
  std::vector<std::pair<uint64_t, const std::string*>> listed;  // since, record
  for (const auto& [node, cache] : caches_[channel_.id]) {
    auto record = records_.find(node);
    auto at = nodes_.find(node);
    // The query carries no node id, so the asker is recognised by its address and port. A node
    // without a registration record has nothing to list; one whose endpoint is unknown is still
    // listed.
    if (record == records_.end() || (at != nodes_.end() && at->second == asker)) continue;
    listed.emplace_back(cache.since, &record->second);
  }
  // Newest first, so that whatever cuts the list short drops the oldest nodes.
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The body: the channel, two numbers, a count and the records as strings.
  size_t length = kTrackerHeaderSize + 16 + 4 + 2 + 2;
  std::vector<std::string> out;
  const bool count_asked = channel_.node_list_policy == NodeListPolicy::kCountAsked;
  for (const auto& [since, record] : listed) {
    // A record costs its length field, its text and a zero: 97 characters take 100 bytes. Starting
    // from the 36 fixed bytes, ten such records fit within 1084.
    length += 2 + record->size() + 1;
    // The list stops at the first record that does not fit, even if an older, shorter one would.
    if (length > kTrackerMaxDatagram || (count_asked && out.size() == asked)) break;
    if (count_asked) {
      out.push_back(*record);
    } else {
      // Inserting at the front turns the order round: of nodes 1, 2 and 3 with room for two, 3 and
      // then 2 are picked and listed as 2, 3. The other policy lists 3, 2.
      out.insert(out.begin(), *record);
    }
  }
  return out;
}

void FakeTrackingServer::AnswerPackets(uint16_t cmd, const TrackerId& channel, uint32_t packet_id,
                                       const std::vector<uint32_t>& offsets, const std::string& addr, uint16_t port,
                                       std::vector<Reply>* out) {
  const uint8_t failing = RetFor(cmd, 0);
  auto piece = [&](uint8_t ret, uint32_t offset, uint32_t size, const uint8_t* data, size_t n) {
    TrackerWriter w;
    w.Id(channel).U32(packet_id).U32(offset).U32(size).Raw(data, n);
    // The failing ret set by the test replaces only success; a refusal for a wrong channel (2) or
    // a packet not held (3) keeps its own code.
    if (ret == 0) ret = failing;
    packet_bytes_served_ += n;
    out->push_back(Reply{TrackerMessage(tracker_cmd::kServerPacketData, ret, w), addr, port});
  };
  if (channel != channel_.id) {
    piece(2, 0, 0, nullptr, 0);
    return;
  }
  auto it = channel_.packets.find(packet_id);
  if (it == channel_.packets.end()) {
    piece(3, 0, 0, nullptr, 0);
    return;
  }
  const TrackerBytes& data = it->second;
  const auto size = static_cast<uint32_t>(data.size());
  std::vector<uint32_t> wanted = offsets;
  if (wanted.empty()) {
    // A 2500-byte packet is sent as offsets 0, 1024 and 2048. An empty packet gives no offsets and
    // so no reply at all.
    for (uint32_t o = 0; o < size; o += kTrackerPieceBytes) wanted.push_back(o);
  }
  for (uint32_t o : wanted) {
    // An offset at or past the end is skipped without a reply; letting it through would make size
    // - o wrap below.
    if (o >= size) continue;
    // Offsets need not be multiples of 1024: offset 2000 of a 2500-byte packet yields the last 500
    // bytes.
    const size_t n = std::min<size_t>(kTrackerPieceBytes, size - o);
    piece(0, o, size, data.data() + o, n);
  }
}

uint8_t FakeTrackingServer::RetFor(uint16_t cmd, uint8_t normal) const {
  auto it = failing_ret_.find(cmd);
  return it != failing_ret_.end() ? it->second : normal;
}

void FakeTrackingServer::Send(int fd, const TrackerBytes& bytes, const std::string& addr, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  // An address that is not dotted IPv4 drops the datagram without a word, and a failed sendto is
  // ignored too, so the caller sees either as a lost datagram.
  if (::inet_pton(AF_INET, addr.c_str(), &to.sin_addr) != 1) return;
  (void)::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
}

void FakeTrackingServer::SetChannel(TrackerChannel channel) {
  MutexLock lock(&mu_);
  // Only the channel is replaced. Known nodes, their records and registered caches stay, so caches
  // registered earlier under the new channel's id are listed at once.
  channel_ = std::move(channel);
}

void FakeTrackingServer::AddPackets(const std::map<uint32_t, TrackerBytes>& packets) {
  MutexLock lock(&mu_);
  // emplace keeps a packet that is already there, so publishing an id again does not change its
  // bytes.
  for (const auto& [id, bytes] : packets) channel_.packets.emplace(id, bytes);
}

void FakeTrackingServer::SetSilent(bool silent) {
  MutexLock lock(&mu_);
  silent_ = silent;
}

void FakeTrackingServer::SetSilentFor(uint16_t cmd, bool silent) {
  MutexLock lock(&mu_);
  if (silent) {
    silent_for_.insert(cmd);
  } else {
    silent_for_.erase(cmd);
  }
}

void FakeTrackingServer::SetFailingRet(uint16_t cmd, uint8_t ret) {
  MutexLock lock(&mu_);
  // Storing 0 is avoided because RetFor's callers read 0 as no failure set.
  if (ret == 0) {
    failing_ret_.erase(cmd);
  } else {
    failing_ret_[cmd] = ret;
  }
}

void FakeTrackingServer::SetFragmentReplies(size_t piece_bytes, bool reversed) {
  MutexLock lock(&mu_);
  piece_bytes_ = piece_bytes;
  reversed_ = reversed;
}

void FakeTrackingServer::SetReportAddressInLogin(bool report) {
  MutexLock lock(&mu_);
  report_address_ = report;
}

void FakeTrackingServer::SendRaw(const TrackerBytes& bytes, const std::string& addr, uint16_t port,
                                 bool from_other_port) {
  // These bytes bypass silence and fragmentation. The descriptors do not change after Start, so no
  // lock is needed to pick one.
  Send(from_other_port ? other_fd_ : fd_, bytes, addr, port);
}

std::vector<TrackerSeen> FakeTrackingServer::Received() const {
  MutexLock lock(&mu_);
  return seen_;
}

std::vector<TrackerSeen> FakeTrackingServer::Received(uint16_t cmd) const {
  MutexLock lock(&mu_);
  std::vector<TrackerSeen> out;
  for (const TrackerSeen& s : seen_) {
    // Asking for command 0 also returns the datagrams that were too short to hold a header.
    if (s.cmd == cmd) out.push_back(s);
  }
  return out;
}

uint64_t FakeTrackingServer::PacketBytesServed() const {
  MutexLock lock(&mu_);
  return packet_bytes_served_;
}

size_t FakeTrackingServer::Count(uint16_t cmd) const {
  MutexLock lock(&mu_);
  size_t n = 0;
  for (const TrackerSeen& s : seen_) n += s.cmd == cmd ? 1 : 0;
  return n;
}

std::vector<std::string> FakeTrackingServer::Registrations() const {
  MutexLock lock(&mu_);
  return registrations_;
}

void FakeTrackingServer::ClearReceived() {
  MutexLock lock(&mu_);
  // Clears the received datagrams alone; registration texts, the served byte count and everything
  // learnt about nodes remain. Count starts again from 0.
  seen_.clear();
}

bool FakeTrackingServer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The predicate runs without the lock because it may call Count or Received, which take it. It
  // is tried before the deadline is checked, so it runs at least once even with a bound of 0.
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    MutexLock lock(&mu_);
    // A datagram that arrives between the predicate and the lock signals nobody. Waiting at most 5
    // ms at a time keeps such a missed signal from costing the whole bound.
    WaitSignal(std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
  return true;
}

}  // namespace miravo
