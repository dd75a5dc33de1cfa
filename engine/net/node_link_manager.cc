#include "engine/net/node_link_manager.h"

#include <arpa/inet.h>

#include <memory>
#include <string>

#include "core/xml/xml_element.h"
#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"
#include "engine/net/packet_codec.h"
#include "engine/net/peer_transport_api.h"
#include "engine/net/self_address_store_api.h"
#include "platform/net/zq_net.h"

namespace miravo {

namespace {

// The address of one "a" child of a record. Records come from other nodes through the
// tracking server, so the text is taken only as dotted IPv4 (never looked up as a name: a
// lookup would block the receive thread under the channel manager's lock), and 0.0.0.0 or a
// port outside 1..65535 make the child unusable (0 would send to the tracking server, a
// larger port would wrap to someone else's).
bool ReadChildAddress(const XmlElement* a, uint32_t* ip, uint16_t* port) {
  if (!a->IsValid()) return false;
  const std::string text = a->Attribute("i").ValueOrEmpty();
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.c_str(), &parsed) != 1 || parsed.s_addr == 0) return false;
  const uint32_t p = a->Attribute("p").AsUnsigned();
  if (p == 0 || p > 0xFFFF) return false;
  *ip = parsed.s_addr;
  *port = static_cast<uint16_t>(p);
  return true;
}

// The node's child marked as the address the tracking server sees.
LinkKind FromServerSeen(const XmlElement* node, LinkKind kind, uint32_t* ip, uint16_t* port) {
  return ReadChildAddress(node->FindByAttribute("m", "1"), ip, port) ? kind : LinkKind::kNull;
}


}  // namespace

const char* NodeLinkManager::LinkKindName(uint32_t kind) {
  switch (kind) {
    case 0:
      return "Null";
    case 2:
      return "BothPub";
    case 3:
      return "LocalPub";
    case 4:
      return "NodePub";
    case 5:
      return "InSameInner";
    case 6:
      return "2InnerNet";
    default:
      return "Cnn_Unknow";
  }
}

LinkKind DecideLinkKindFromRecords(std::string_view own_text, std::string_view node_text, uint32_t* ip,
                                   uint16_t* port) {
  if (own_text.empty()) return LinkKind::kNull;
  std::unique_ptr<XmlElement> node_root = XmlElement::FromText(node_text);
  std::unique_ptr<XmlElement> own_root = XmlElement::FromText(own_text);
  const XmlElement* node = node_root->ChildByName("addrs");
  const XmlElement* own = own_root->ChildByName("addrs");

  if (node->Attribute("n").ValueView() == "p") return FromServerSeen(node, LinkKind::kNodePub, ip, port);
  if (own->Attribute("n").ValueView() == "p") return FromServerSeen(node, LinkKind::kLocalPub, ip, port);

  // Both behind translators: the same public address means the same private network.
  const std::string_view own_public = own->FindByAttribute("m", "1")->Attribute("i").ValueView();
  const std::string_view node_public = node->FindByAttribute("m", "1")->Attribute("i").ValueView();
  if (own_public != node_public) return FromServerSeen(node, LinkKind::k2InnerNet, ip, port);
  for (const XmlElement* a = node->ChildByName("a"); a->IsValid(); a = a->NextSiblingByName("a")) {
    if (a->Attribute("m").ValueView() == "1") continue;
    return ReadChildAddress(a, ip, port) ? LinkKind::kInSameInner : LinkKind::kNull;
  }
  return LinkKind::kNull;
}

LinkKind NodeLinkManager::DecideLinkKind(std::string_view node_text, uint32_t* ip, uint16_t* port) {
  std::string own;
  SelfAddressStoreApi* store = nullptr;
  if (Query(kSelfAddressStoreId, &store)) own = store->GetText();
  return DecideLinkKindFromRecords(own, node_text, ip, port);
}

NodeLinkManager::NodeLinkManager(EngineContext* ctx) : ctx_(ctx) {}

NodeLinkManager::~NodeLinkManager() {
  // Off the bus first, so no transport handler reaches a manager being destroyed.
  Detach();
  MutexLock lock(&mu_);
  links_.clear();
  nodes_.clear();
  added_at_.clear();
}

bool NodeLinkManager::QueryIf(const InterfaceId* id, void** out) {
  if (id == nullptr || out == nullptr || !(*id == kNodeLinkManagerId)) return false;
  *out = static_cast<NodeLinkManagerApi*>(this);
  return true;
}

bool NodeLinkManager::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kNodeLinkManagerId;
  *count = 1;
  return true;
}

void NodeLinkManager::OnSecond(uint32_t /*seconds*/) {
  MutexLock lock(&mu_);
  for (auto& [id, link] : links_) StepLink(&link);
  ForgetGoneNodes();
}

void NodeLinkManager::ForgetGoneNodes() {
  const uint32_t now = ctx_->NowSeconds();
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    const Id16 id = it->first;
    auto link = links_.find(id);
    const bool inert = link == links_.end() || IsInert(link->second.state);
    uint32_t seen = added_at_[id];
    if (link != links_.end() && now - link->second.gone_since < now - seen) seen = link->second.gone_since;
    if (!inert || now - seen <= kForgetGoneNodeAfterS) {
      ++it;
      continue;
    }
    if (link != links_.end()) links_.erase(link);
    added_at_.erase(id);
    it = nodes_.erase(it);
  }
}

bool NodeLinkManager::IsInert(LinkState state) {
  return state == LinkState::kConnectTimedOut || state == LinkState::kLost || state == LinkState::kFailed;
}

size_t NodeLinkManager::NodeCount() const {
  MutexLock lock(&mu_);
  return nodes_.size();
}

void NodeLinkManager::AddNode(const Id16& id, const std::string& addresses) {
  MutexLock lock(&mu_);
  NodeInfo& info = nodes_[id];
  info.id = id;
  info.addresses = addresses;
  added_at_[id] = ctx_->NowSeconds();
}

NodeInfo NodeLinkManager::GetNode(const Id16& id) {
  MutexLock lock(&mu_);
  return GetNodeLocked(id);
}

NodeInfo NodeLinkManager::GetNodeLocked(const Id16& id) const {
  auto it = nodes_.find(id);
  return it == nodes_.end() ? NodeInfo{} : it->second;
}

void NodeLinkManager::GetNodeAddress(const Id16& id, uint32_t* ip, uint16_t* port) {
  uint32_t out_ip = 0;
  uint16_t out_port = 0;
  if (id == ctx_->TempServerId()) {
    PeerTransportApi* transport = nullptr;
    if (Query(kPeerTransportId, &transport)) transport->GetServer(&out_ip, &out_port);
  } else {
    MutexLock lock(&mu_);
    auto it = links_.find(id);
    if (it != links_.end()) {
      out_ip = it->second.ip;
      out_port = it->second.port;
    }
  }
  if (ip != nullptr) *ip = out_ip;
  if (port != nullptr) *port = out_port;
}

LinkKind NodeLinkManager::GetLinkKind(const Id16& id) {
  if (id == ctx_->TempServerId()) return LinkKind::kNodePub;
  MutexLock lock(&mu_);
  auto it = links_.find(id);
  return it == links_.end() ? LinkKind::kNoLink : it->second.kind;
}

bool NodeLinkManager::OnPing(const Id16& sender, uint32_t ip, uint16_t port) {
  // A ping names its sender but proves nothing about it: anyone can send one with a linked
  // node's id, and moving the link to the ping's source would let a stranger take over
  // where packets are requested and sent. A link keeps the address of the tracking
  // server's record, with one exception that the server's record asks for: while we
  // connect by server, the node pings us as the server told it, and a translator in front
  // of it may have given that ping another port of the same address; the link takes that
  // port. Another address never moves a link.
  if (sender.IsNull()) return true;
  MutexLock lock(&mu_);
  auto it = links_.find(sender);
  if (it != links_.end() && it->second.state == LinkState::kConnectingByServer && it->second.ip == ip) {
    it->second.port = port;
  }
  return true;
}

void NodeLinkManager::OnPong(const Id16& id, uint32_t ip, uint16_t port) {
  if (id.IsNull()) return;
  const Id16 local = ctx_->LocalNodeId();
  MutexLock lock(&mu_);
  const uint32_t now = ctx_->NowSeconds();
  if (id == local) {
    NodeLinkRecord* link = FindLinkByAddress(ip, port);
    if (link == nullptr) return;
    if (link->state != LinkState::kConnected) {
      const std::string text = ZqUL2A(link->ip);
      const char* kind = LinkKindName(static_cast<uint32_t>(link->kind));
      ctx_->Printf("Connect Node Succ %s:%d,CnnType:%s", text.c_str(), link->port, kind);
      ctx_->DebugPrintf("Connect Node Succ  %s:%d,CnnType:%s", text.c_str(), link->port, kind);
    }
    link->state = LinkState::kConnected;
    link->alive = now;
    return;
  }
  // A reply naming another node counts only from the address that node's link uses: a
  // datagram from anywhere else proves nothing about the way to that node.
  auto it = links_.find(id);
  if (it == links_.end() || it->second.ip != ip || it->second.port != port) return;
  it->second.state = LinkState::kConnected;
  it->second.alive = now;
}

bool NodeLinkManager::ConnectNode(const Id16& id) {
  MutexLock lock(&mu_);
  const NodeInfo info = GetNodeLocked(id);
  if (info.id.IsNull() || info.addresses.empty()) return false;
  auto existing = links_.find(id);
  if (existing != links_.end() && existing->second.state == LinkState::kConnected) return true;

  NodeLinkRecord link;
  link.node = info;
  link.kind = DecideLinkKind(info.addresses, &link.ip, &link.port);
  if (link.kind == LinkKind::kNull) return false;
  link.state = (link.kind == LinkKind::kNodePub || link.kind == LinkKind::kInSameInner)
                   ? LinkState::kConnectingDirect
                   : LinkState::kConnectingByServer;
  const std::string text = ZqUL2A(link.ip);
  const char* kind = LinkKindName(static_cast<uint32_t>(link.kind));
  ctx_->PrintfBoth("Connect Node  %s:%d,CnnType:%s", text.c_str(), link.port, kind);
  NodeLinkRecord& stored = links_[id];
  stored = std::move(link);
  StepLink(&stored);
  return true;
}

void NodeLinkManager::MarkNodeFailed(const Id16& id) {
  MutexLock lock(&mu_);
  auto it = links_.find(id);
  if (it == links_.end()) return;
  it->second.state = LinkState::kFailed;
  it->second.start = it->second.gone_since = ctx_->NowSeconds();
}

LinkState NodeLinkManager::GetNodeState(const Id16& id) {
  if (id == ctx_->TempServerId()) {
    return ctx_->HasStatus(kStatusOnline) ? LinkState::kConnected : LinkState::kConnectingDirect;
  }
  MutexLock lock(&mu_);
  auto it = links_.find(id);
  return it == links_.end() ? LinkState::kNoLink : it->second.state;
}

bool NodeLinkManager::GetLinkRecord(const Id16& id, NodeLinkRecord* out) const {
  MutexLock lock(&mu_);
  auto it = links_.find(id);
  if (it == links_.end()) return false;
  *out = it->second;
  return true;
}

NodeLinkRecord* NodeLinkManager::FindLinkByAddress(uint32_t ip, uint16_t port) {
  for (auto& [id, link] : links_) {
    if (link.ip == ip && link.port == port) return &link;
  }
  return nullptr;
}

void NodeLinkManager::StepLink(NodeLinkRecord* link) {
  const uint32_t connect_time = ctx_->tuning().connect_time_s;
  const uint32_t connect_ping = ctx_->tuning().connect_ping_interval_s;
  switch (link->state) {
    case LinkState::kConnectingDirect:
    case LinkState::kConnectingByServer: {
      uint32_t now = ctx_->NowSeconds();
      if (link->start == 0) {
        link->start = link->last_ping = now - connect_ping;
      } else if (now - link->start >= connect_time) {
        link->state = LinkState::kConnectTimedOut;
        link->gone_since = now;
        return;
      }
      now = ctx_->NowSeconds();
      if (now - link->last_ping < connect_ping) return;
      PeerTransportApi* transport = nullptr;
      const bool have_transport = Query(kPeerTransportId, &transport);
      const std::string text = ZqUL2A(link->ip);
      if (link->state == LinkState::kConnectingDirect) {
        if (have_transport) (void)transport->SendPing(now, nullptr, 0, link->ip, link->port);
        link->last_ping = now;
        ctx_->PrintfBoth("Connect Node Direct %s:%d", text.c_str(), link->port);
        return;
      }
      if (have_transport) {
        (void)transport->SendPing(now, nullptr, 0, link->ip, link->port);
        SelfAddressStoreApi* store = nullptr;
        if (Query(kSelfAddressStoreId, &store)) {
          uint32_t own_ip = 0;
          uint16_t own_port = 0;
          store->GetAddress(&own_ip, &own_port);
          // Message 27 carries the address bytes in dotted order in big-endian fields.
          (void)transport->SendConnectNodeByServer(link->node.id, SwapU32(link->ip), link->port,
                                                   ctx_->LocalNodeId(), SwapU32(own_ip), own_port);
        }
        ctx_->PrintfBoth("Connect Node By Server %s:%d", text.c_str(), link->port);
      }
      link->last_ping = now;
      return;
    }
    case LinkState::kConnected: {
      const uint32_t now = ctx_->NowSeconds();
      if (now - link->start >= ctx_->tuning().ping_interval_s) {
        link->start = now;
        PeerTransportApi* transport = nullptr;
        if (Query(kPeerTransportId, &transport)) {
          (void)transport->SendPing(now, nullptr, 0, link->ip, link->port);
          (void)transport->SendPing(now, nullptr, 0, link->ip, link->port);
        }
      }
      if (ctx_->NowSeconds() - link->alive > ctx_->tuning().silence_limit_s) {
        link->state = LinkState::kLost;
        link->gone_since = ctx_->NowSeconds();
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace miravo
