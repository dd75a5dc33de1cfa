/*
 * Stands in for engine components in tests, noting the calls made to them and giving back preset
 * or fixed answers. A method fills an EngineCall with its name and arguments, using the general
 * fields a, b, c, values, texts and bytes as they fit, and hands it to Record. Where an answer
 * comes from guarded state, Record has released its lock before the lock of that state is taken,
 * so the two are not nested. Tests read the calls back by name or wait for a number of them.
 * RecordingOutput is separate and keeps lines of text instead of calls.
 */
#include "testing/fake_engine_components/recording_components.h"

#include <thread>
#include <utility>

#include "core/buffer/byte_buffer.h"
#include "engine/api/engine_ids.h"
#include "testing/wait/wait_until.h"

namespace miravo {

// ---- CallRecorder ----

void CallRecorder::Record(EngineCall call) {
  // Read before the lock, so a switched-off recorder costs callers no waiting. The call is then
  // dropped, but the method that made it still gives its answer.
  if (!recording_.load()) return;
  MutexLock lock(&mu_);
  calls_.push_back(std::move(call));
}

// Returns a copy, so a test can walk through it while other threads go on recording.
std::vector<EngineCall> CallRecorder::Calls() const {
  MutexLock lock(&mu_);
  return calls_;
}

// Keeps the order of recording among the calls whose name matches exactly.
std::vector<EngineCall> CallRecorder::Calls(std::string_view op) const {
  MutexLock lock(&mu_);
  std::vector<EngineCall> out;
  for (const EngineCall& c : calls_) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

size_t CallRecorder::Count(std::string_view op) const {
  MutexLock lock(&mu_);
  size_t n = 0;
  // Counts in place rather than through Calls(op), which would copy the payloads at each poll of
  // WaitForCount.
  for (const EngineCall& c : calls_) n += c.op == op ? 1 : 0;
  return n;
}

// Counts start again from zero, so a later WaitForCount waits for calls recorded after this point.
void CallRecorder::Clear() {
  MutexLock lock(&mu_);
  calls_.clear();
}

bool CallRecorder::WaitForCount(std::string_view op, size_t count, std::chrono::milliseconds bound) const {
  // Each poll takes and releases the lock inside Count, so the threads being waited for can record
  // in between. More calls than asked for also satisfy the wait.
  return testing::WaitUntil([&] { return Count(op) >= count; }, bound);
}

namespace {

// Starts an entry with its name alone. Fields that the caller does not fill keep the defaults of
// EngineCall, so a test should look only at those its call sets.
EngineCall Call(std::string op) {
  EngineCall c;
  c.op = std::move(op);
  return c;
}

// Gives out the interface pointer when the id asked for is the component's own, and otherwise
// leaves *out untouched. Callers cast this to the interface type before passing it: with several
// base classes the address can differ, and a void* carries no type from which to correct it later.
template <class Api>
bool Answer(const InterfaceId& mine, Api* api, const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == mine)) return false;
  *out = api;
  return true;
}

// Reports a single interface. Just the first slot is written, so readers have to go by *count and
// not by the size of the span.
bool OneId(const InterfaceId& mine, std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = mine;
  *count = 1;
  return true;
}

// Puts n bytes into the caller's buffer in place of its contents, growing it only when its
// capacity is too small. A null buffer or a failed Reserve gives false, which the read methods
// pass on as their own failure.
bool FillBuffer(ByteBuffer* out, const uint8_t* bytes, uint32_t n) {
  if (out == nullptr) return false;
  if (n > out->Capacity() && !out->Reserve(n)) return false;
  return out->Assign(bytes, n);
}

}  // namespace

// ---- RecordingChannelManager ----

void RecordingChannelManager::SetMediaAnswers(ChannelMediaAnswers answers) {
  MutexLock lock(&media_mu_);
  media_ = std::move(answers);
}

// Lets a test alter several answers in one step, so that a getter on another thread sees them all
// or none. The function runs with media_mu_ held, so it should work through its pointer and not
// call this manager's getters.
void RecordingChannelManager::ChangeMediaAnswers(const std::function<void(ChannelMediaAnswers*)>& change) {
  MutexLock lock(&media_mu_);
  change(&media_);
}

bool RecordingChannelManager::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kChannelManagerId, static_cast<ChannelManagerApi*>(this), id, out);
}

bool RecordingChannelManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kChannelManagerId, ids, count);
}

void RecordingChannelManager::OnTick(uint32_t tick) {
  EngineCall c = Call("OnTick");
  c.a = tick;
  Record(std::move(c));
}

void RecordingChannelManager::SelectChannel(const Id16& channel) {
  // The context is updated before the call is recorded, so a test that waits for SelectChannel
  // finds the new channel already current. Without a context the call is just recorded.
  if (ctx_ != nullptr) ctx_->SetCurrentChannelId(channel);
  EngineCall c = Call("SelectChannel");
  c.id = channel;
  Record(std::move(c));
}

void RecordingChannelManager::OnChannelInfo(const std::string& text) {
  EngineCall c = Call("OnChannelInfo");
  c.texts.push_back(text);
  Record(std::move(c));
}

void RecordingChannelManager::OnChannelSdp(const std::string& text) {
  EngineCall c = Call("OnChannelSdp");
  c.texts.push_back(text);
  Record(std::move(c));
}

void RecordingChannelManager::OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) {
  EngineCall c = Call("OnChannelTagHead");
  c.a = type;
  if (bytes != nullptr) c.bytes.assign(bytes, bytes + length);
  // The length is kept even when bytes is null, so a test can tell a missing payload from an empty
  // one.
  c.b = length;
  Record(std::move(c));
}

void RecordingChannelManager::OnChannelNodes(uint32_t value, uint16_t flag, std::vector<std::string> records) {
  EngineCall c = Call("OnChannelNodes");
  c.a = value;
  c.flag = flag;
  c.texts = std::move(records);
  Record(std::move(c));
}

void RecordingChannelManager::OnDataRange(const Id16& channel, uint8_t ret, std::vector<uint32_t> values, uint32_t ip,
                                          uint16_t port, uint8_t from_server) {
  EngineCall c = Call("OnDataRange");
  c.id = channel;
  c.a = ret;
  // The range values stay together in their own list, and ret goes to a, so a reply without values
  // still shows its result.
  c.values = std::move(values);
  c.ip = ip;
  c.port = port;
  c.flag = from_server;
  Record(std::move(c));
}

void RecordingChannelManager::OnQueryDataRange(const Id16& channel, uint32_t ip, uint16_t port, uint8_t from_server) {
  EngineCall c = Call("OnQueryDataRange");
  c.id = channel;
  c.ip = ip;
  c.port = port;
  c.flag = from_server;
  Record(std::move(c));
}

void RecordingChannelManager::OnPacketMessage(const uint8_t* message, uint32_t length, uint32_t ip, uint16_t port,
                                              uint8_t from_server) {
  // Counted before the switch is looked at, so a test with heavy traffic can turn off the copying
  // of packets and still know how many came.
  ++packet_messages_;
  if (!record_packets_) return;
  EngineCall c = Call("OnPacketMessage");
  if (message != nullptr) c.bytes.assign(message, message + length);
  c.ip = ip;
  c.port = port;
  c.flag = from_server;
  Record(std::move(c));
}

void RecordingChannelManager::OnPacketRequest(const Id16& channel, uint32_t first, uint32_t last, uint32_t ip,
                                              uint16_t port, uint32_t flag) {
  EngineCall c = Call("OnPacketRequest");
  c.id = channel;
  c.a = first;
  c.b = last;
  c.ip = ip;
  c.port = port;
  c.flag = flag;
  Record(std::move(c));
}

void RecordingChannelManager::OnPacketListRequest(const Id16& channel, uint32_t packet_id,
                                                  const std::set<uint32_t>& offsets, uint32_t ip, uint16_t port,
                                                  uint32_t flag) {
  EngineCall c = Call("OnPacketListRequest");
  c.id = channel;
  c.a = packet_id;
  // A set iterates in ascending order without duplicates, so tests compare with a sorted list.
  // Offsets 2048, 0 and 1024 are recorded as 0, 1024, 2048.
  c.values.assign(offsets.begin(), offsets.end());
  c.ip = ip;
  c.port = port;
  c.flag = flag;
  Record(std::move(c));
}

std::string RecordingChannelManager::GetChannelInfoXml(std::string* out) {
  Record(Call("GetChannelInfoXml"));
  MutexLock lock(&media_mu_);
  // The text goes out both through the pointer and as the result, read under one lock so that the
  // two agree. A null pointer is allowed.
  if (out != nullptr) *out = media_.channel_info_xml;
  return media_.channel_info_xml;
}

std::string RecordingChannelManager::GetSdp(std::string* out) {
  Record(Call("GetSdp"));
  MutexLock lock(&media_mu_);
  if (out != nullptr) *out = media_.sdp;
  return media_.sdp;
}

ChannelModes RecordingChannelManager::GetChannelModes() {
  Record(Call("GetChannelModes"));
  MutexLock lock(&media_mu_);
  // One preset drives both vod and vod_copy, so a test cannot make them differ.
  return ChannelModes{.vod = media_.vod, .vod_copy = media_.vod, .not_http_vod = media_.not_http_vod};
}

uint32_t RecordingChannelManager::GetByteRate() {
  Record(Call("GetByteRate"));
  MutexLock lock(&media_mu_);
  return media_.byte_rate;
}

bool RecordingChannelManager::GetTagHead(uint8_t type, ByteBuffer* out) {
  EngineCall c = Call("GetTagHead");
  c.a = type;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  // Just the type 'H' has a preset head. For another type, or while the preset is empty, the
  // result is false and out is left as it was; the request is recorded either way.
  if (type != 'H' || media_.tag_head.empty()) return false;
  return FillBuffer(out, media_.tag_head.data(), static_cast<uint32_t>(media_.tag_head.size()));
}

StreamCheck RecordingChannelManager::CheckStreamRequest(const Id16& channel, const std::string& protocol,
                                                     const std::string&) {
  EngineCall c = Call("CheckStreamRequest");
  c.id = channel;
  // The protocol is kept, but the last argument is not, so tests cannot check it here.
  c.texts.push_back(protocol);
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  return static_cast<StreamCheck>(media_.check_stream_result);
}

// The argument is not recorded and has no effect on the answer, which is the preset no_vod_begin.
uint32_t RecordingChannelManager::FindNoVodBegin(double) {
  Record(Call("FindNoVodBegin"));
  MutexLock lock(&media_mu_);
  return media_.no_vod_begin;
}

uint32_t RecordingChannelManager::NextPacket(uint32_t id) {
  EngineCall c = Call("NextPacket");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  // The preset is returned whatever id is asked for, so a test that wants playback to move on has
  // to change it.
  return media_.next_packet;
}

// Recorded only: the position does not influence what NextPacket or PacketsAhead answer.
void RecordingChannelManager::SetPlayPosition(uint32_t id) {
  EngineCall c = Call("SetPlayPosition");
  c.a = id;
  Record(std::move(c));
}

bool RecordingChannelManager::IsInPool(uint32_t id) {
  EngineCall c = Call("IsInPool");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  // A preset of its own, not derived from the stored packets, so it can disagree with HasPacket if
  // a test sets it so.
  return media_.in_pool;
}

// Has two modes: the preset number, or a count of the stored packets that follow id without a gap.
// In counting mode an id that is not stored has nothing ahead of it.
uint32_t RecordingChannelManager::PacketsAhead(uint32_t id) {
  EngineCall c = Call("PacketsAhead");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  if (!media_.count_packets_ahead) return media_.packets_ahead;
  auto it = media_.packets.find(id);
  if (it == media_.packets.end()) return 0;
  uint32_t ahead = 0;
  // With packets 5, 6, 7 and 9 and id 5, the loop expects 6, then 7, then 8; it meets 9 and stops
  // with 2.
  for (++it; it != media_.packets.end() && it->first == id + ahead + 1; ++it) ++ahead;
  return ahead;
}

bool RecordingChannelManager::IsMasterAhead(uint32_t id) {
  EngineCall c = Call("IsMasterAhead");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  return media_.master_ahead;
}

// Looks into the same packets that ReadPacket serves, so the two agree as long as the test does
// not change the answers between them.
bool RecordingChannelManager::HasPacket(uint32_t id) {
  EngineCall c = Call("HasPacket");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  return media_.packets.count(id) != 0;
}

bool RecordingChannelManager::ReadPacket(uint32_t id, ByteBuffer* out) {
  EngineCall c = Call("ReadPacket");
  c.a = id;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  auto it = media_.packets.find(id);
  // A packet that is not stored leaves out unchanged, unlike ReadBytesAt, which empties it first.
  if (it == media_.packets.end()) return false;
  return FillBuffer(out, it->second.data(), static_cast<uint32_t>(it->second.size()));
}

uint32_t RecordingChannelManager::VodDragByBytes(uint32_t from_byte, uint32_t to_byte, uint8_t drag) {
  EngineCall c = Call("VodDragByBytes");
  c.a = from_byte;
  c.b = to_byte;
  c.c = drag;
  Record(std::move(c));
  // No drag is carried out. The result is 0 for any range, and VodDragByTime is the drag with a
  // preset answer.
  return 0;
}

bool RecordingChannelManager::HasByteOffset(uint32_t offset) {
  EngineCall c = Call("HasByteOffset");
  c.a = offset;
  Record(std::move(c));
  // False for any offset, even one that ReadBytesAt could serve; the two are not connected.
  return false;
}

bool RecordingChannelManager::ReadBytesAt(uint32_t offset, ByteBuffer* out) {
  EngineCall c = Call("ReadBytesAt");
  c.a = offset;
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  // Emptied before the checks, so after a failed read the caller does not find bytes of an earlier
  // one.
  if (out != nullptr) (void)out->Assign(out->Data(), 0);
  if (!media_.vod || media_.packet_size == 0) return false;
  // Packet ids start at 1. With a packet_size of 1000, offset 2500 gives packet 3 and a skip of
  // 500. The read then runs to the end of that packet and not into the next, so a caller has to
  // ask again from there.
  auto it = media_.packets.find(offset / media_.packet_size + 1);
  const uint32_t skip = offset % media_.packet_size;
  // The skip is checked against the real size because a packet can be shorter than packet_size, as
  // the last of a file often is.
  if (it == media_.packets.end() || skip >= it->second.size()) return false;
  return FillBuffer(out, it->second.data() + skip, static_cast<uint32_t>(it->second.size() - skip));
}

uint32_t RecordingChannelManager::VodDragByTime(double from_ms, double to_ms) {
  EngineCall c = Call("VodDragByTime");
  // Recorded as whole milliseconds; a time outside the field saturates (a player's time
  // can be any double, and an out-of-range conversion is undefined).
  auto field = [](double ms) -> uint32_t {
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // caught here too and does not reach the casts.
    if (!(ms > -2147483648.0)) return 0x80000000u;
    if (ms >= 4294967295.0) return 0xFFFFFFFFu;
    // A negative time goes through int32_t, since converting a negative double directly to an
    // unsigned type is undefined once its whole part is below zero. So -1.5 becomes -1 and is
    // recorded as 0xFFFFFFFF.
    return ms < 0 ? static_cast<uint32_t>(static_cast<int32_t>(ms)) : static_cast<uint32_t>(ms);
  };
  c.a = field(from_ms);
  c.b = field(to_ms);
  Record(std::move(c));
  MutexLock lock(&media_mu_);
  return media_.drag_first_packet;
}

uint32_t RecordingChannelManager::VodDragByPacket(uint32_t first, uint32_t last) {
  EngineCall c = Call("VodDragByPacket");
  c.a = first;
  c.b = last;
  Record(std::move(c));
  return 0;
}

// ---- RecordingNodeLinkManager ----

bool RecordingNodeLinkManager::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kNodeLinkManagerId, static_cast<NodeLinkManagerApi*>(this), id, out);
}

bool RecordingNodeLinkManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kNodeLinkManagerId, ids, count);
}

// Answers to the same id as RecordingNodeLinkManager, so either can take the place of the node
// link manager.
bool StubNodeLinks::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kNodeLinkManagerId, static_cast<NodeLinkManagerApi*>(this), id, out);
}

bool StubNodeLinks::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kNodeLinkManagerId, ids, count);
}

void RecordingNodeLinkManager::OnSecond(uint32_t seconds) {
  EngineCall c = Call("OnSecond");
  c.a = seconds;
  Record(std::move(c));
}

// The node is recorded but not stored, so GetNode and GetNodeAddress answer the same before and
// after.
void RecordingNodeLinkManager::AddNode(const Id16& id, const std::string& addresses) {
  EngineCall c = Call("AddNode");
  c.id = id;
  c.texts.push_back(addresses);
  Record(std::move(c));
}

NodeInfo RecordingNodeLinkManager::GetNode(const Id16& id) {
  EngineCall c = Call("GetNode");
  c.id = id;
  Record(std::move(c));
  // A default NodeInfo for any id, whether or not it was added.
  return NodeInfo{};
}

void RecordingNodeLinkManager::GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) {
  EngineCall c = Call("GetNodeAddress");
  c.id = id;
  Record(std::move(c));
  // Both outputs are written when present, so a caller is not left with an uninitialised address.
  if (ip != nullptr) *ip = 0;
  if (port != nullptr) *port = 0;
}

LinkKind RecordingNodeLinkManager::GetLinkKind(const Id16& id) {
  EngineCall c = Call("GetLinkKind");
  c.id = id;
  Record(std::move(c));
  return LinkKind::kNoLink;
}

bool RecordingNodeLinkManager::OnPing(const Id16& sender, uint32_t ip, uint16_t port) {
  EngineCall c = Call("OnPing");
  c.id = sender;
  c.ip = ip;
  c.port = port;
  Record(std::move(c));
  // Accepts any sender, without creating a link: GetLinkKind still answers kNoLink afterwards.
  return true;
}

void RecordingNodeLinkManager::OnPong(const Id16& id, uint32_t ip, uint16_t port) {
  EngineCall c = Call("OnPong");
  c.id = id;
  c.ip = ip;
  c.port = port;
  Record(std::move(c));
}

bool RecordingNodeLinkManager::ConnectNode(const Id16& id) {
  EngineCall c = Call("ConnectNode");
  c.id = id;
  Record(std::move(c));
  // Reports that no connection was started, in keeping with the kNoLink answers of the state
  // getters.
  return false;
}

// Leaves the answer of GetNodeState as it is; a test sees the failure only in the recorded call.
void RecordingNodeLinkManager::MarkNodeFailed(const Id16& id) {
  EngineCall c = Call("MarkNodeFailed");
  c.id = id;
  Record(std::move(c));
}

LinkState RecordingNodeLinkManager::GetNodeState(const Id16& id) {
  EngineCall c = Call("GetNodeState");
  c.id = id;
  Record(std::move(c));
  return LinkState::kNoLink;
}

// ---- RecordingMediaServer ----

bool RecordingMediaServer::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kMediaServerId, static_cast<MediaServerApi*>(this), id, out);
}

bool RecordingMediaServer::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kMediaServerId, ids, count);
}

// Takes over the port number without opening a socket. GetPort returns exactly this number, so a
// start with port 0 reports 0 and not a chosen port.
bool RecordingMediaServer::Start(uint16_t port, uint8_t search_port) {
  EngineCall c = Call("Start");
  c.a = port;
  c.b = search_port;
  Record(std::move(c));
  MutexLock lock(&port_mu_);
  port_ = port;
  return true;
}

void RecordingMediaServer::GetPort(uint16_t* port) {
  Record(Call("GetPort"));
  MutexLock lock(&port_mu_);
  if (port != nullptr) *port = port_;
}

void RecordingMediaServer::Stop() {
  Record(Call("Stop"));
  MutexLock lock(&port_mu_);
  // Later GetPort calls give 0 until the next Start.
  port_ = 0;
}

void RecordingMediaServer::Push(uint32_t tick) {
  EngineCall c = Call("Push");
  c.a = tick;
  Record(std::move(c));
}

// ---- RecordingServerSession ----

bool RecordingServerSession::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kServerSessionId, static_cast<ServerSessionApi*>(this), id, out);
}

bool RecordingServerSession::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kServerSessionId, ids, count);
}

void RecordingServerSession::Login() { Record(Call("Login")); }

void RecordingServerSession::Logoff(bool send) {
  EngineCall c = Call("Logoff");
  // The bool is stored as 1 or 0, so a test can tell the two kinds of logoff apart in a.
  c.a = send ? 1 : 0;
  Record(std::move(c));
}

void RecordingServerSession::WaitSelectChannel(const Id16& channel) {
  EngineCall c = Call("WaitSelectChannel");
  c.id = channel;
  Record(std::move(c));
}

Id16 RecordingServerSession::GetPendingChannel(Id16* out) {
  Record(Call("GetPendingChannel"));
  // The null id comes back even after WaitSelectChannel, which records its channel without keeping
  // it as pending.
  if (out != nullptr) *out = Id16::Null();
  return Id16::Null();
}

void RecordingServerSession::OnLoginReply(uint8_t result, uint32_t addr, uint16_t port) {
  EngineCall c = Call("OnLoginReply");
  c.a = result;
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
}

void RecordingServerSession::RegisterAddress(uint32_t addr, uint16_t port) {
  EngineCall c = Call("RegisterAddress");
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
}

void RecordingServerSession::OnRegAddrReply(uint8_t result) {
  EngineCall c = Call("OnRegAddrReply");
  c.a = result;
  Record(std::move(c));
}

// ---- RecordingPeerTransport ----

bool RecordingPeerTransport::QueryIf(const InterfaceId* id, void** out) {
  return Answer(kPeerTransportId, static_cast<PeerTransportApi*>(this), id, out);
}

bool RecordingPeerTransport::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return OneId(kPeerTransportId, ids, count);
}

void RecordingPeerTransport::SetServer(uint32_t addr, uint16_t port) {
  // Address and port change under one lock, so GetServer cannot return the address of one server
  // with the port of another.
  MutexLock lock(&server_mu_);
  server_addr_ = addr;
  server_port_ = port;
}

// Shared by sends that record their name alone. The entry is made even when send_result_ is false,
// so a test can count attempts that the caller sees fail.
bool RecordingPeerTransport::Named(const char* op) {
  Record(Call(op));
  return send_result_;
}

bool RecordingPeerTransport::Open(uint32_t server_addr, uint16_t server_port) {
  // Stored before the call is recorded, so a test that has seen Open gets this server from
  // GetServer. The result is true whatever send_result_ holds, since that covers the sends.
  SetServer(server_addr, server_port);
  EngineCall c = Call("Open");
  c.ip = server_addr;
  c.port = server_port;
  Record(std::move(c));
  return true;
}

// Leaves no entry in the call list, so looking up the server does not disturb a test's counts.
void RecordingPeerTransport::GetServer(uint32_t* addr, uint16_t* port) {
  MutexLock lock(&server_mu_);
  if (addr != nullptr) *addr = server_addr_;
  if (port != nullptr) *port = server_port_;
}

bool RecordingPeerTransport::GetLocalPort(uint16_t* port) {
  // Succeeds with port 0, as no socket is bound here, and records nothing.
  if (port != nullptr) *port = 0;
  return true;
}

bool RecordingPeerTransport::SendPing(uint32_t time, const uint8_t* extra, uint32_t extra_length, uint32_t addr,
                                      uint16_t port) {
  EngineCall c = Call("SendPing");
  c.a = time;
  c.ip = addr;
  c.port = port;
  // With a null extra the bytes stay empty and extra_length is not noted anywhere.
  if (extra != nullptr) c.bytes.assign(extra, extra + extra_length);
  Record(std::move(c));
  return send_result_;
}

bool RecordingPeerTransport::SendMapIp() { return Named("SendMapIp"); }
// The text argument is dropped, so tests can count these calls but not check what was registered.
bool RecordingPeerTransport::SendRegAddr(std::string_view) { return Named("SendRegAddr"); }
bool RecordingPeerTransport::SendLogin() { return Named("SendLogin"); }
bool RecordingPeerTransport::SendLogoff() { return Named("SendLogoff"); }
bool RecordingPeerTransport::SendRegisterChannelCache(const Id16& channel, uint16_t type, uint32_t first,
                                                      uint32_t last) {
  EngineCall c = Call("SendRegisterChannelCache");
  c.id = channel;
  // Three numbers share the general fields: type in a, then the range in b and c.
  // SendRequestPackets has no type and puts its range in a and b.
  c.a = type;
  c.b = first;
  c.c = last;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendQueryChannelNodes(const Id16& channel, uint16_t spread, uint16_t count,
                                                   uint32_t position) {
  EngineCall c = Call("SendQueryChannelNodes");
  c.id = channel;
  c.a = spread;
  c.b = count;
  c.c = position;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendReadChannelInfo(const Id16&) { return Named("SendReadChannelInfo"); }
bool RecordingPeerTransport::SendReadChannelSdp(const Id16&) { return Named("SendReadChannelSdp"); }
bool RecordingPeerTransport::SendQueryDataRange(const Id16& channel, uint32_t position, uint32_t addr,
                                                uint16_t port) {
  EngineCall c = Call("SendQueryDataRange");
  c.id = channel;
  c.a = position;
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendRequestPackets(const Id16& channel, uint32_t first, uint32_t last, uint32_t addr,
                                                uint16_t port) {
  EngineCall c = Call("SendRequestPackets");
  c.id = channel;
  c.a = first;
  c.b = last;
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendRequestPacketList(const Id16& channel, uint32_t packet_id,
                                                   const std::set<uint32_t>& offsets, uint32_t addr, uint16_t port) {
  EngineCall c = Call("SendRequestPacketList");
  c.id = channel;
  c.a = packet_id;
  // Laid out like OnPacketListRequest, with the packet id in a and ascending offsets in values, so
  // a list sent and a list received can be compared field by field.
  c.values.assign(offsets.begin(), offsets.end());
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}

bool RecordingPeerTransport::SendConnectNodeByServer(const Id16& target, uint32_t target_addr, uint16_t target_port,
                                                     const Id16& requester, uint32_t requester_addr,
                                                     uint16_t requester_port) {
  EngineCall c = Call("SendConnectNodeByServer");
  c.id = target;
  c.ip = target_addr;
  c.port = target_port;
  // An entry has room for one id and one address, and the target takes them. The requester goes
  // elsewhere: its id as text in texts[0], its address in values[0] and its port in values[1].
  c.texts.push_back(requester.ToString());
  c.values = {requester_addr, requester_port};
  Record(std::move(c));
  return send_result_;
}

bool RecordingPeerTransport::SendPacketError(const Id16& channel, uint8_t ret, uint32_t packet_id, uint32_t addr,
                                             uint16_t port) {
  EngineCall c = Call("SendPacketError");
  c.id = channel;
  c.a = ret;
  c.b = packet_id;
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendPrepared(const uint8_t* message, uint32_t length, uint32_t addr, uint16_t port) {
  EngineCall c = Call("SendPrepared");
  // Copied because the entry can outlive the caller's buffer. A null message still leaves an
  // entry, with no bytes.
  if (message != nullptr) c.bytes.assign(message, message + length);
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendDataRange(const Id16& channel, uint8_t ret, uint8_t count,
                                           std::vector<uint32_t> values, uint32_t addr, uint16_t port) {
  EngineCall c = Call("SendDataRange");
  c.id = channel;
  c.a = ret;
  // The count is kept as it was passed, beside the values, so a test can check that it matches the
  // length of the list.
  c.b = count;
  c.values = std::move(values);
  c.ip = addr;
  c.port = port;
  Record(std::move(c));
  return send_result_;
}
bool RecordingPeerTransport::SendReadTagHead(const Id16& channel, uint8_t head_type) {
  EngineCall c = Call("SendReadTagHead");
  c.id = channel;
  c.a = head_type;
  Record(std::move(c));
  return send_result_;
}

// ---- RecordingOutput ----

void RecordingOutput::Log(std::string_view line) {
  MutexLock lock(&mu_);
  // The view is copied into a string of its own, since its characters need not live longer than
  // this call.
  log_.emplace_back(line);
}

// Kept in a separate list, so debug lines do not show up in LogLines or CountLog.
void RecordingOutput::Debug(std::string_view line) {
  MutexLock lock(&mu_);
  debug_.emplace_back(line);
}

std::vector<std::string> RecordingOutput::LogLines() const {
  MutexLock lock(&mu_);
  return log_;
}

std::vector<std::string> RecordingOutput::DebugLines() const {
  MutexLock lock(&mu_);
  return debug_;
}

// Counts lines and not occurrences: a line that holds the part twice counts once. An empty part is
// found in every line, so it gives the number of lines.
size_t RecordingOutput::CountLog(std::string_view part) const {
  MutexLock lock(&mu_);
  size_t n = 0;
  for (const std::string& l : log_) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

size_t RecordingOutput::CountDebug(std::string_view part) const {
  MutexLock lock(&mu_);
  size_t n = 0;
  for (const std::string& l : debug_) n += l.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// Both lists are emptied under one lock, so a line from another thread falls wholly before or
// after the clearing.
void RecordingOutput::Clear() {
  MutexLock lock(&mu_);
  log_.clear();
  debug_.clear();
}

}  // namespace miravo
