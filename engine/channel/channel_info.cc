// Channel information, media description, tag head and the resend timers.
#include <cstdlib>
#include <string>

#include "engine/channel/asf_header_parser.h"
#include "engine/channel/channel_manager.h"
#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr uint8_t kTagHeadH = 'H';
constexpr uint32_t kFramingSize = 12;  // streaming framing before the ASF header

// Unsigned attribute; an overflowing text (read as 0xFFFFFFFF) counts as 0.
uint32_t BoundedUnsigned(const XmlAttribute& a) {
  const uint32_t v = a.AsUnsigned();
  return v == 0xFFFFFFFFu ? 0 : v;
}

}  // namespace

// Needs mu_ held. The pending flag is set even without a transport, so TimersLocked can send the
// query once there is one; the time is stamped only after a real send.
void ChannelManager::QueryNodes() {
  flags_ |= kNodesPending;
  PeerTransportApi* transport = Transport();
  if (transport == nullptr) return;
  const uint32_t pos = QueryPositionLocked();
  ctx_->PrintfBoth("Query Channel Nodes:%d", static_cast<int>(pos));
  (void)transport->SendQueryChannelNodes(ctx_->CurrentChannelId(), static_cast<uint16_t>(node_spread_),
                                         static_cast<uint16_t>(ctx_->tuning().nodes_per_query), pos);
  node_query_at_ = Now();
}

void ChannelManager::OnChannelInfo(const std::string& text) {
  MutexLock lock(&mu_);
  // Only an awaited answer counts. The first one clears the flag, so a duplicate from a resent
  // request is dropped.
  if ((flags_ & kInfoPending) == 0) return;
  ctx_->PrintfBoth("Recv Channel Info:%s", text.c_str());
  flags_ &= ~kInfoPending;
  channel_info_->Clear();
  channel_info_->ParseInto(text);
  XmlElement* e = channel_info_->ChildByName("channel");
  ptl_ = e->Attribute("ptl").ValueOrEmpty();
  ptlimpl_ = e->Attribute("ptlimpl").ValueOrEmpty();
  vod_ = e->Attribute("vod").AsUnsigned() != 0;
  const bool wms = ptlimpl_ == "ms_wms";
  // Clearing "havesdp" before it is read makes the two fetches below exclusive: a WMS channel asks
  // for its tag head, never for a media description.
  if (wms) {
    (void)e->SetAttributeNumber("havesdp", 0);
    if (ptl_ == "http" && !vod_) header_packet_ = e->Attribute("taghpos").AsUnsigned();
  }
  const bool have_sdp = e->Attribute("havesdp").AsUnsigned() == 1;
  if (have_sdp) header_packet_ = e->Attribute("sdppos").AsUnsigned();
  vod_copy_ = vod_;
  not_http_vod_ = !(e->Attribute("ptl").ValueOrEmpty() == "http" && vod_);
  const XmlAttribute& fps = e->Attribute("fps");
  fps_ = fps.present() ? std::strtod(fps.Value().c_str(), nullptr) : 0.0;
  // Missing, zero and negative rates all become 1.0. Writing the test as fps_ < 1.0 would let NaN
  // through, since each comparison with NaN is false.
  if (!(fps_ >= 1.0)) fps_ = 1.0;  // also catches a text that reads as NaN
  avg_pack_size_ = BoundedUnsigned(e->Attribute("avgpacksize"));
  byte_rate_ = BoundedUnsigned(e->Attribute("byterate"));
  PeerTransportApi* transport = Transport();
  if (transport != nullptr) {
    cache_type_ = 1;
    cache_registered_at_ = Now();
    (void)transport->SendRegisterChannelCache(ctx_->CurrentChannelId(), 1, 0, 0);
    ctx_->PrintfBoth("Register Channel Cache:%d-%d,Type:%d", 0, 0, 1);
  }
  // The flag is raised even when nothing can be sent, which leaves the request to TimersLocked.
  // The tag head below works the same way.
  if (have_sdp) {
    flags_ |= kSdpPending;
    if (transport != nullptr) {
      ctx_->PrintfBoth("Read Channel SDP");
      sdp_requested_at_ = Now();
      (void)transport->SendReadChannelSdp(ctx_->CurrentChannelId());
    }
  }
  // The node query waits for whichever fetch is under way: OnChannelTagHead or OnChannelSdp sends
  // it on the answer. With neither needed it goes out at once.
  if (wms) {
    flags_ |= kTagHeadPending;
    if (transport != nullptr) {
      ctx_->PrintfBoth("Read TagHead $H");
      tag_head_requested_at_ = Now();
      (void)transport->SendReadTagHead(ctx_->CurrentChannelId(), kTagHeadH);
    }
  } else if (!have_sdp) {
    QueryNodes();
  }
}

void ChannelManager::OnChannelSdp(const std::string& text) {
  MutexLock lock(&mu_);
  if ((flags_ & kSdpPending) == 0) return;
  sdp_ = text;
  flags_ &= ~kSdpPending;
  ctx_->PrintfBoth("Recv Channel SDP:%s", text.c_str());
  QueryNodes();
}

// An answer of another type leaves the request pending, so the timer goes on asking.
void ChannelManager::OnChannelTagHead(uint8_t type, const uint8_t* bytes, uint32_t length) {
  MutexLock lock(&mu_);
  if (type != kTagHeadH || (flags_ & kTagHeadPending) == 0) return;
  flags_ &= ~kTagHeadPending;
  // A zero length also skips the header parse below, so a null pointer is never offset.
  if (bytes == nullptr) length = 0;
  // If the buffer can't grow, the tag head ends up empty, but the node query and the rate reading
  // still go ahead.
  if (tag_head_.Capacity() < length && !tag_head_.Reserve(length)) {
    (void)tag_head_.Assign(nullptr, 0);
  } else {
    (void)tag_head_.Assign(bytes, length);
  }
  ctx_->PrintfBoth("Recv Channel Tag Head H:%d", static_cast<int>(length));
  QueryNodes();
  // The ASF header starts after the framing, and the test keeps the unsigned subtraction from
  // wrapping. A maximum bit rate of 640000 gives a byte rate of 80000.
  if (length > kFramingSize) {
    AsfHeaderInfo info;
    // A header without File Properties gives no bit rate; the channel's own stays.
    if (AsfHeaderParser(&info, bytes + kFramingSize, length - kFramingSize) && info.has_file_properties) {
      byte_rate_ = info.MaxBitrate() / 8;
    }
    info.Clear();
  }
}

void ChannelManager::Timers() {
  MutexLock lock(&mu_);
  TimersLocked();
}

// Needs mu_ held. Each pending read is repeated until its answer clears the flag, with no limit on
// tries.
void ChannelManager::TimersLocked() {
  const uint32_t now = Now();
  const Id16 channel = ctx_->CurrentChannelId();
  PeerTransportApi* transport = Transport();
  const uint32_t resend = ctx_->tuning().resend_interval_s;
  // With a resend interval of 5, information requested at 100 is asked again at 105, while the
  // media description and tag head wait until 110. Stamping the new time starts the next wait.
  if ((flags_ & kInfoPending) != 0 && now - info_requested_at_ >= resend && transport != nullptr) {
    info_requested_at_ = now;
    (void)transport->SendReadChannelInfo(channel);
    ctx_->Printf("Re Send Read Channel Info");
  }
  if ((flags_ & kSdpPending) != 0 && now - sdp_requested_at_ >= 2 * resend && transport != nullptr) {
    sdp_requested_at_ = now;
    (void)transport->SendReadChannelSdp(channel);
  }
  if ((flags_ & kTagHeadPending) != 0 && now - tag_head_requested_at_ >= 2 * resend && transport != nullptr) {
    tag_head_requested_at_ = now;
    (void)transport->SendReadTagHead(channel, kTagHeadH);
  }
  // An unanswered query is repeated with the same spread but a freshly computed position; an
  // answered one is followed by a new query after the longer interval.
  if ((flags_ & kNodesPending) != 0) {
    if (now - node_query_at_ >= resend && transport != nullptr) {
      node_query_at_ = now;
      const uint32_t pos = QueryPositionLocked();
      ctx_->Printf("ReSend Query Channel Nodes:%d", static_cast<int>(pos));
      (void)transport->SendQueryChannelNodes(channel, static_cast<uint16_t>(node_spread_),
                                             static_cast<uint16_t>(ctx_->tuning().nodes_per_query), pos);
    }
  } else if (node_query_at_ != 0 && now - node_query_at_ > ctx_->tuning().node_query_interval_s &&
             transport != nullptr) {
    flags_ |= kNodesPending;
    node_query_at_ = now;
    // Takes a spread from 0 to 3 off the clock, changing every 10 ms: tick 12345 gives 1234, and
    // 1234 % 4 is 2.
    node_spread_ = (ctx_->TickMs() / 10) % 4;
    const uint32_t pos = QueryPositionLocked();
    ctx_->PrintfBoth("Timer Query Channel Nodes:Dis:%d,Pos:%d", static_cast<int>(node_spread_), static_cast<int>(pos));
    (void)transport->SendQueryChannelNodes(channel, static_cast<uint16_t>(node_spread_),
                                           static_cast<uint16_t>(ctx_->tuning().nodes_per_query), pos);
  }
  // The master rules that follow node lists ("nobody reachable", "too few nodes").
  NodeEvents events;
  // Runs without a transport too. NodeListRules only collects events, and Apply then acts on them,
  // before the cache registration.
  nodes_.NodeListRules(ViewLocked(), (flags_ & kMasterRangeKnown) != 0, &events);
  Apply(events);
  RegisterCacheLocked();
}

}  // namespace miravo
