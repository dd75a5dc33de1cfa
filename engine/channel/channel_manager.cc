// Channel selection, node lists, the tick, and what the whole manager shares.
#include "engine/channel/channel_manager.h"

#include <cstdarg>
#include <cstdio>

#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr uint32_t kTagHeadInitial = 1024;     // bytes

// The "id" attribute of the first "addrs" element of an address record; false when the
// text has no such element.
bool ReadRecordId(XmlElement* doc, const std::string& text, Id16* id) {
  doc->ParseInto(text);
  XmlElement* addrs = doc->ChildByName("addrs");
  if (!addrs->IsValid()) return false;
  *id = Id16::FromString(addrs->Attribute("id").ValueOrEmpty());
  return true;
}

}  // namespace

ChannelManager::ChannelManager(EngineContext* ctx, PacketFileIo* io, std::string temp_folder)
    : ctx_(ctx), channel_info_(XmlElement::NewRoot()), traffic_(ctx), packets_(io, std::move(temp_folder)) {
  if (!tag_head_.Reserve(kTagHeadInitial)) {
    // An empty buffer grows when the first tag head arrives.
  }
  MutexLock lock(&mu_);
  if (!packets_.Open()) {
    ctx_->Printf("Open Packet Store Failed");
  }
  node_spread_ = 0;
}

ChannelManager::~ChannelManager() {
  // Off the bus first, so the receive and clock threads stop finding a manager whose
  // store is closing.
  Detach();
  MutexLock lock(&mu_);
  packets_.Close();
}

bool ChannelManager::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || *id != kChannelManagerId) return false;
  *out = static_cast<ChannelManagerApi*>(this);
  return true;
}

bool ChannelManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kChannelManagerId;
  *count = 1;
  return true;
}

PeerTransportApi* ChannelManager::Transport() const {
  PeerTransportApi* t = nullptr;
  return Query(kPeerTransportId, &t) ? t : nullptr;
}

NodeLinkManagerApi* ChannelManager::NodeLinks() const {
  NodeLinkManagerApi* n = nullptr;
  return Query(kNodeLinkManagerId, &n) ? n : nullptr;
}

void ChannelManager::Log(const char* format, ...) {
  char line[EngineContext::kLineBuffer];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  ctx_->Printf("%s", line);
  ctx_->DebugPrintf("%s", line);
}

void ChannelManager::ResetChannelState() {
  channel_info_->Clear();
  sdp_.clear();
  info_requested_at_ = 0;
  fps_ = 0.0;
  byte_rate_ = 0;
  vod_ = not_http_vod_ = vod_copy_ = false;
  sdp_requested_at_ = 0;
  tag_head_requested_at_ = 0;
  vod_first_ = vod_last_ = vod_start_ = 0;
  header_packet_ = 0;
  play_position_ = 0;
  server_backup_added_ = false;
  master_ = Id16::Null();
  master_set_at_ = 0;
  registered_first_ = registered_last_ = registered_changed_at_ = cache_registered_at_ = 0;
  cache_type_ = 0;
  nodes_.clear();
  node_query_at_ = 0;
  node_spread_ = 0;
  node_list_at_ = 0;
  ranges_.clear();
  cache_ranges_.Clear();
  traffic_.Reset();
  requests_.clear();
  last_req_ = 0;
  recently_req_ = 0;
  last_data_at_ = 0;
  packets_.Clear();
  flags_ = 0;
}

void ChannelManager::SelectChannel(const Id16& channel) {
  MutexLock lock(&mu_);
  const Id16 old = ctx_->CurrentChannelId();
  PeerTransportApi* transport = Transport();
  if (!old.IsNull() && ctx_->HasStatus(kStatusOnline) && transport != nullptr) {
    ctx_->Printf("UnRegister Channel:%s", old.ToString().c_str());
    (void)transport->SendRegisterChannelCache(old, 0, 0, 0);
  }
  Log("Select Channel:%s", channel.ToString().c_str());
  ctx_->SetCurrentChannelId(Id16::Null());
  PurgeDirtyLocked(0);
  ResetChannelState();
  ctx_->SetCurrentChannelId(channel);
  if (channel.IsNull()) return;
  flags_ = kInfoPending;
  if (transport != nullptr) {
    (void)transport->SendReadChannelInfo(channel);
    info_requested_at_ = Now();
    ctx_->Printf("Read Channel Info");
  }
}

void ChannelManager::OnChannelNodes(uint32_t /*value*/, uint16_t flag, std::vector<std::string> records) {
  MutexLock lock(&mu_);
  if ((flags_ & kNodesPending) == 0) return;
  flags_ &= ~kNodesPending;
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  const Id16 local = ctx_->LocalNodeId();
  std::vector<std::string> kept;
  for (std::string& text : records) {
    Id16 id;
    if (!ReadRecordId(doc.get(), text, &id) || id == local) continue;
    kept.push_back(std::move(text));
  }
  ctx_->Printf("Recv Channel Nodes:%d", static_cast<int>(kept.size()));
  for (const std::string& text : kept) ctx_->Printf("Channel Nodes:%s", text.c_str());
  TakeNodeListLocked(flag, kept);
}

void ChannelManager::TakeNodeList(uint16_t flag, const std::vector<std::string>& list) {
  MutexLock lock(&mu_);
  TakeNodeListLocked(flag, list);
}

void ChannelManager::TakeNodeListLocked(uint16_t flag, const std::vector<std::string>& list) {
  if (list.empty()) {
    if (flag == 0 || CountUsableNodesLocked() == 0) AddServerBackupNodeLocked();
    return;
  }
  node_list_at_ = Now();
  AddNodesLocked(list);
}

void ChannelManager::AddNodes(const std::vector<std::string>& list) {
  MutexLock lock(&mu_);
  AddNodesLocked(list);
}

void ChannelManager::AddNodesLocked(const std::vector<std::string>& list) {
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  const Id16 local = ctx_->LocalNodeId();
  const uint32_t now = Now();
  for (const std::string& text : list) {
    Id16 id;
    if (!ReadRecordId(doc.get(), text, &id)) continue;
    if (id == local || id.IsNull()) continue;
    auto it = nodes_.find(id);
    if (it != nodes_.end() && now - it->second.cycle_start < 2 * ctx_->tuning().range_fresh_s) continue;
    NodeLinkManagerApi* links = NodeLinks();
    if (links == nullptr) continue;
    links->AddNode(id, doc->InnerText(true));
    (void)links->ConnectNode(id);
    if (it == nodes_.end()) {
      ChannelNode node;
      node.id = id;
      nodes_.emplace(id, node);
    }
  }
}

void ChannelManager::OnTick(uint32_t tick) {
  if (ctx_->CurrentChannelId().IsNull()) return;
  MutexLock lock(&mu_);
  TimersLocked();
  SelectMasterLocked();
  if (tick % 2 == 0) RequestPacketsLocked();
  const bool range_known = (flags_ & kMasterRangeKnown) != 0;
  if (tick % 200 == 0 && range_known) {
    const NodeRange m = GetMasterRangeLocked();
    Log("Range:%d-%d", static_cast<int>(m.first), static_cast<int>(m.last));
    traffic_.Report();
  }
  if (tick % 400 == 0 && range_known) PurgeDirtyLocked(1);
}

// ---- inspection ----

uint32_t ChannelManager::Flags() {
  MutexLock lock(&mu_);
  return FlagsLocked();
}

uint32_t ChannelManager::FlagsLocked() {
  return flags_;
}
Id16 ChannelManager::Master() {
  MutexLock lock(&mu_);
  return MasterLocked();
}

Id16 ChannelManager::MasterLocked() {
  return master_;
}
uint32_t ChannelManager::MasterSetAt() {
  MutexLock lock(&mu_);
  return master_set_at_;
}
uint32_t ChannelManager::HeaderPacket() {
  MutexLock lock(&mu_);
  return header_packet_;
}
double ChannelManager::Fps() {
  MutexLock lock(&mu_);
  return fps_;
}
uint32_t ChannelManager::AvgPackSize() {
  MutexLock lock(&mu_);
  return avg_pack_size_;
}
uint32_t ChannelManager::NodeSpread() {
  MutexLock lock(&mu_);
  return node_spread_;
}
uint32_t ChannelManager::CacheType() {
  MutexLock lock(&mu_);
  return cache_type_;
}
bool ChannelManager::ServerBackupAdded() {
  MutexLock lock(&mu_);
  return server_backup_added_;
}
std::vector<ChannelNode> ChannelManager::Nodes() {
  MutexLock lock(&mu_);
  std::vector<ChannelNode> out;
  for (const auto& [id, node] : nodes_) out.push_back(node);
  return out;
}
std::vector<NodeRange> ChannelManager::Ranges() {
  MutexLock lock(&mu_);
  std::vector<NodeRange> out;
  for (const auto& [id, range] : ranges_) out.push_back(range);
  return out;
}
std::map<uint32_t, PacketRequest> ChannelManager::Requests() {
  MutexLock lock(&mu_);
  return requests_;
}
size_t ChannelManager::PacketCount() {
  MutexLock lock(&mu_);
  return packets_.Count();
}
void ChannelManager::SetRequestForTest(uint32_t id, const PacketRequest& request) {
  MutexLock lock(&mu_);
  requests_[id] = request;
}
void ChannelManager::SetRecentlyReqForTest(uint32_t id) {
  MutexLock lock(&mu_);
  recently_req_ = id;
}
void ChannelManager::SetVodStartForTest(uint32_t id) {
  MutexLock lock(&mu_);
  vod_start_ = id;
}

void ChannelManager::EraseNodeForTest(const Id16& id) {
  MutexLock lock(&mu_);
  nodes_.erase(id);
}

bool ChannelManager::CheckInvariant() {
  MutexLock lock(&mu_);
  for (const auto& [id, range] : ranges_) {
    if (range.node != id || range.first > range.last) return false;
  }
  for (const auto& [id, node] : nodes_) {
    if (node.id != id) return false;
  }
  if (!packets_.CheckInvariant()) return false;
  return CheckRequestWindowLocked() && cache_ranges_.CheckInvariant();
}

}  // namespace miravo
