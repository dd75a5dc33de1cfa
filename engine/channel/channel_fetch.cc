// Fetching what the selected channel needs from the tracking server: its information,
// media description and tag head, then its node lists; the resend timers of those reads
// and the cache registration.
#include <memory>
#include <string>

#include "core/xml/xml_element.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr uint8_t kTagHeadH = 'H';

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

// ---- the description ----

void ChannelManager::OnChannelInfo(const std::string& text) {
  MutexLock lock(&mu_);
  if ((flags_ & kInfoPending) == 0) return;
  ctx_->PrintfBoth("Recv Channel Info:%s", text.c_str());
  flags_ &= ~kInfoPending;
  const InfoFollowUp next = description_.TakeInfo(text);
  PeerTransportApi* transport = Transport();
  RegisterAfterInfo(transport);
  if (next.sdp) {
    flags_ |= kSdpPending;
    if (transport != nullptr) {
      ctx_->PrintfBoth("Read Channel SDP");
      sdp_requested_ = SentNow();
      (void)transport->SendReadChannelSdp(ctx_->CurrentChannelId());
    }
  }
  if (next.tag_head) {
    flags_ |= kTagHeadPending;
    if (transport != nullptr) {
      ctx_->PrintfBoth("Read TagHead $H");
      tag_head_requested_ = SentNow();
      (void)transport->SendReadTagHead(ctx_->CurrentChannelId(), kTagHeadH);
    }
  } else if (!next.sdp) {
    QueryNodes();
  }
}

// A described channel is registered at once as a cache of type 1 without a range.
void ChannelManager::RegisterAfterInfo(PeerTransportApi* transport) {
  if (transport == nullptr) return;
  cache_type_ = 1;
  cache_registered_at_ = Now();
  (void)transport->SendRegisterChannelCache(ctx_->CurrentChannelId(), 1, 0, 0);
  ctx_->PrintfBoth("Register Channel Cache:%d-%d,Type:%d", 0, 0, 1);
}

void ChannelManager::OnChannelSdp(const std::string& text) {
  MutexLock lock(&mu_);
  if ((flags_ & kSdpPending) == 0) return;
  description_.TakeSdp(text);
  flags_ &= ~kSdpPending;
  ctx_->PrintfBoth("Recv Channel SDP:%s", text.c_str());
  QueryNodes();
}

void ChannelManager::OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) {
  MutexLock lock(&mu_);
  if (type != kTagHeadH || (flags_ & kTagHeadPending) == 0) return;
  flags_ &= ~kTagHeadPending;
  if (bytes == nullptr) length = 0;
  description_.TakeTagHead(bytes, length);
  ctx_->PrintfBoth("Recv Channel Tag Head H:%d", static_cast<int>(length));
  QueryNodes();
}

// ---- node lists ----

void ChannelManager::QueryNodes() {
  flags_ |= kNodesPending;
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  const uint32_t pos = QueryPosition();
  ctx_->PrintfBoth("Query Channel Nodes:%d", static_cast<int>(pos));
  (void)transport->SendQueryChannelNodes(ctx_->CurrentChannelId(), static_cast<uint16_t>(node_spread_),
                                         static_cast<uint16_t>(ctx_->tuning().nodes_per_query), pos);
  node_query_ = SentNow();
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
  TakeNodeList(flag, kept);
}

void ChannelManager::TakeNodeList(uint16_t flag, const std::vector<std::string>& list) {
  if (list.empty()) {
    if (flag == 0 || nodes_.CountUsableNodes(NodeLinks()) == 0) nodes_.AddServerBackupNode(View());
    return;
  }
  nodes_.NodeListTaken(Now());
  AddNodes(list);
}

void ChannelManager::AddNodes(const std::vector<std::string>& list) {
  std::unique_ptr<XmlElement> doc = XmlElement::NewRoot();
  const Id16 local = ctx_->LocalNodeId();
  const uint32_t now = Now();
  for (const std::string& text : list) {
    Id16 id;
    if (!ReadRecordId(doc.get(), text, &id)) continue;
    if (id == local || id.IsNull() || !nodes_.WantsNode(id, now)) continue;
    NodeLinkManagerApi* links = NodeLinks();
    if (links == nullptr) continue;
    links->AddNode(id, doc->InnerText(true));
    (void)links->ConnectNode(id);
    nodes_.AddNew(id);
  }
}

// ---- timers ----

void ChannelManager::Timers() {
  MutexLock lock(&mu_);
  const uint32_t now = Now();
  PeerTransportApi* transport = Transport();
  if (transport != nullptr) {
    ResendPendingReads(transport, now);
    ResendNodeQuery(transport, now);
  }
  // The master rules that follow node lists ("nobody reachable", "too few nodes").
  NodeEvents events;
  nodes_.NodeListRules(View(), (flags_ & kMasterRangeKnown) != 0, &events);
  Apply(events);
  RegisterCache();
}

ChannelManager::SentAt ChannelManager::SentNow() const { return SentAt{Now(), ctx_->TickMs()}; }

bool ChannelManager::ResendDue(const SentAt& sent, uint32_t interval_s) const {
  const uint32_t resend_ms = ctx_->tuning().fetch_resend_ms;
  if (resend_ms != 0) return ctx_->TickMs() - sent.ms >= resend_ms;
  return Now() - sent.s >= interval_s;
}

// While awaited, the information is asked again every resend interval, the media
// description and the tag head every two (or each after fetch_resend_ms).
void ChannelManager::ResendPendingReads(PeerTransportApi* transport, uint32_t /*now*/) {
  const Id16 channel = ctx_->CurrentChannelId();
  const uint32_t resend = ctx_->tuning().resend_interval_s;
  if ((flags_ & kInfoPending) != 0 && ResendDue(info_requested_, resend)) {
    info_requested_ = SentNow();
    (void)transport->SendReadChannelInfo(channel);
    ctx_->Printf("Re Send Read Channel Info");
  }
  if ((flags_ & kSdpPending) != 0 && ResendDue(sdp_requested_, 2 * resend)) {
    sdp_requested_ = SentNow();
    (void)transport->SendReadChannelSdp(channel);
  }
  if ((flags_ & kTagHeadPending) != 0 && ResendDue(tag_head_requested_, 2 * resend)) {
    tag_head_requested_ = SentNow();
    (void)transport->SendReadTagHead(channel, kTagHeadH);
  }
}

// A node query awaited is sent again every resend interval (or after fetch_resend_ms);
// once answered, a new one (with a new spread) follows every node query interval.
void ChannelManager::ResendNodeQuery(PeerTransportApi* transport, uint32_t now) {
  const EngineTuning& t = ctx_->tuning();
  if ((flags_ & kNodesPending) != 0) {
    if (!ResendDue(node_query_, t.resend_interval_s)) return;
    node_query_ = SentNow();
    const uint32_t pos = QueryPosition();
    ctx_->Printf("ReSend Query Channel Nodes:%d", static_cast<int>(pos));
    (void)transport->SendQueryChannelNodes(ctx_->CurrentChannelId(), static_cast<uint16_t>(node_spread_),
                                           static_cast<uint16_t>(t.nodes_per_query), pos);
    return;
  }
  if (node_query_.s == 0 || now - node_query_.s <= t.node_query_interval_s) return;
  flags_ |= kNodesPending;
  node_query_ = SentNow();
  node_spread_ = (ctx_->TickMs() / 10) % 4;
  const uint32_t pos = QueryPosition();
  ctx_->PrintfBoth("Timer Query Channel Nodes:Dis:%d,Pos:%d", static_cast<int>(node_spread_), static_cast<int>(pos));
  (void)transport->SendQueryChannelNodes(ctx_->CurrentChannelId(), static_cast<uint16_t>(node_spread_),
                                         static_cast<uint16_t>(t.nodes_per_query), pos);
}

// ---- cache registration ----

// Once data flows from a master, the own range is registered every cache register
// interval: type 2 for a long range, type 1 for a short one or a live range whose last
// has not moved for the no-progress time.
void ChannelManager::RegisterCache() {
  const uint32_t now = Now();
  if ((flags_ & kMasterRangeKnown) == 0 || (flags_ & kDataFlowing) == 0) return;
  if (now - cache_registered_at_ <= ctx_->tuning().cache_register_interval_s) return;
  const uint32_t master_set_at = nodes_.MasterSetAt();
  if (master_set_at == 0 || last_data_at_ <= master_set_at) return;
  uint32_t first = 0, last = 0;
  const bool ok = GetOwnRange(&first, &last);
  cache_type_ = ok && last - first >= ctx_->tuning().cache_type2_packets ? 2 : 1;
  if (registered_changed_at_ == 0 || description_.Modes().vod || last != registered_last_) {
    registered_changed_at_ = now;
    registered_first_ = first;
    registered_last_ = last;
  } else if (now - registered_changed_at_ > ctx_->tuning().no_progress_s) {
    cache_type_ = 1;
  }
  cache_registered_at_ = now;
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  const NodeRange m = nodes_.MasterRange();
  ctx_->PrintfBoth("Register Channel Cache:%d-%d,Type:%d,Range:%d-%d", static_cast<int>(first), static_cast<int>(last),
                   static_cast<int>(cache_type_), static_cast<int>(m.first), static_cast<int>(m.last));
  (void)transport->SendRegisterChannelCache(ctx_->CurrentChannelId(), cache_type_, first, last);
}

}  // namespace miravo
