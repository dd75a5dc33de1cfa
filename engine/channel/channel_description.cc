/*
 * Turns what a channel says of itself into cached figures, all guarded by one mutex. TakeInfo sets
 * the starting values from the XML; TakeTagHead and ProbePacket may later replace the byte rate
 * with one computed from a stream header. ProbePacket chooses its prober by the protocol names
 * TakeInfo stored, so before the first channel information it finds nothing to do. A probed rate
 * is also written back into the XML element, while a rate from TakeTagHead changes only the cached
 * figure.
 */
#include "engine/channel/channel_description.h"

#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "engine/channel/asf_header_parser.h"
#include "engine/log/engine_log.h"

namespace miravo {
namespace {

constexpr uint32_t kTagHeadInitial = 1024;  // bytes
constexpr uint32_t kFramingSize = 12;       // streaming framing before the ASF header
constexpr uint32_t kMinProbeTotal = 10;     // bytes: smaller packets hold no header

// Unsigned attribute; an overflowing text (read as 0xFFFFFFFF) counts as 0.
uint32_t BoundedUnsigned(const XmlAttribute& a) {
  const uint32_t v = a.AsUnsigned();
  return v == 0xFFFFFFFFu ? 0 : v;
}

// strtod reads the leading number and ignores the rest: "25fps" gives 25.0, a text without a
// number 0.0. It also accepts "nan", which TakeInfo has to catch.
double RealAttribute(const XmlAttribute& a) { return a.present() ? std::strtod(a.Value().c_str(), nullptr) : 0.0; }

}  // namespace

ChannelDescription::ChannelDescription(EngineContext* ctx) : ctx_(ctx), info_(XmlElement::NewRoot()) {
  MutexLock lock(&mu_);
  if (!tag_head_.Reserve(kTagHeadInitial)) {
    // An empty buffer grows when the first tag head arrives.
  }
}

XmlElement* ChannelDescription::Channel() const { return info_->ChildByName("channel"); }

void ChannelDescription::Clear() {
  MutexLock lock(&mu_);
  info_->Clear();
  sdp_.clear();
  // 0.0 marks a channel not yet described, since TakeInfo never leaves less than 1.0.
  fps_ = 0.0;
  byte_rate_ = 0;
  vod_ = not_http_vod_ = vod_copy_ = false;
  header_packet_ = 0;
}

InfoFollowUp ChannelDescription::TakeInfo(const std::string& text) {
  MutexLock lock(&mu_);
  info_->Clear();
  info_->ParseInto(text);
  XmlElement* e = Channel();
  ptl_ = e->Attribute("ptl").ValueOrEmpty();
  ptlimpl_ = e->Attribute("ptlimpl").ValueOrEmpty();
  vod_ = e->Attribute("vod").AsUnsigned() != 0;
  const bool wms = ptlimpl_ == "ms_wms";
  // Must come before "havesdp" is read below: the forced 0 keeps a WMS channel from asking for a
  // media description or taking its header position from "sdppos".
  if (wms) {
    (void)e->SetAttributeNumber("havesdp", 0);
    // For other WMS channels header_packet_ keeps its earlier value, which is 0 after Clear.
    if (ptl_ == "http" && !vod_) header_packet_ = e->Attribute("taghpos").AsUnsigned();
  }
  const bool have_sdp = e->Attribute("havesdp").AsUnsigned() == 1;
  if (have_sdp) header_packet_ = e->Attribute("sdppos").AsUnsigned();
  vod_copy_ = vod_;
  // False only for on-demand HTTP; live HTTP and on-demand RTSP both give true.
  not_http_vod_ = !(e->Attribute("ptl").ValueOrEmpty() == "http" && vod_);
  fps_ = RealAttribute(e->Attribute("fps"));
  if (!(fps_ >= 1.0)) fps_ = 1.0;  // also catches a text that reads as NaN
  avg_pack_size_ = BoundedUnsigned(e->Attribute("avgpacksize"));
  byte_rate_ = BoundedUnsigned(e->Attribute("byterate"));
  // The caller does the fetching. Both fields are never true together, because a WMS channel has
  // "havesdp" 0 by now.
  return InfoFollowUp{.sdp = have_sdp, .tag_head = wms};
}

void ChannelDescription::TakeSdp(const std::string& text) {
  MutexLock lock(&mu_);
  sdp_ = text;
}

// Writes *rate only on success, so TakeTagHead can pass byte_rate_ itself and keep the old value
// on failure. The header counts bits per second: 800000 becomes 100000 bytes.
bool ChannelDescription::AsfByteRate(const uint8_t* d, uint32_t n, uint32_t* rate) {
  AsfHeaderInfo info;
  if (!AsfHeaderParser(&info, d, n) || !info.has_file_properties) return false;
  *rate = info.MaxBitrate() / 8;
  return true;
}

void ChannelDescription::TakeTagHead(const uint8_t* bytes, uint32_t length) {
  MutexLock lock(&mu_);
  if (bytes == nullptr) length = 0;
  // When memory runs out the old tag head is dropped rather than kept, as it may belong to another
  // channel. The rate is still read below from the caller's bytes.
  if (tag_head_.Capacity() < length && !tag_head_.Reserve(length)) {
    (void)tag_head_.Assign(nullptr, 0);
  } else {
    (void)tag_head_.Assign(bytes, length);
  }
  // A header without File Properties gives no bit rate; the channel's own stays.
  if (length > kFramingSize) (void)AsfByteRate(bytes + kFramingSize, length - kFramingSize, &byte_rate_);
}

void ChannelDescription::SetByteRate(uint32_t rate) {
  byte_rate_ = rate;
  (void)Channel()->SetAttributeNumber("byterate", byte_rate_);
}

void ChannelDescription::ProbePacket(uint32_t id, const PacketAssembler& packets) {
  if (packets.Total(id) < kMinProbeTotal) return;  // incomplete packets total 0 here
  MutexLock lock(&mu_);
  // Live WMS tests each packet because a new header can arrive mid-stream; plain HTTP looks only
  // at packet 1.
  if (!vod_ && ptl_ == "http" && ptlimpl_ == "ms_wms") {
    ProbeLiveWmsPacket(id, packets);
  } else if (ptl_ == "http" && ptlimpl_ == "std" && id == 1) {
    ProbeFirstHttpPacket(packets);
  }
}

// Live WMS over HTTP: a packet that starts with a header frame ("$H") carries a new stream
// header; it becomes the tag head, and with File Properties it gives the byte rate and
// the header packet.
void ChannelDescription::ProbeLiveWmsPacket(uint32_t id, const PacketAssembler& packets) {
  ByteBuffer packet;
  if (!packets.Read(id, &packet) || packet.Length() < 2) return;
  if (packet.Data()[0] != '$' || packet.Data()[1] != 'H') return;
  if (tag_head_.Capacity() < packet.Length() && !tag_head_.Reserve(packet.Length())) return;
  (void)tag_head_.Assign(packet.Data(), packet.Length());
  uint32_t rate = 0;
  // The tag head is already replaced here, so a header without a usable rate still reaches
  // CopyTagHead, while byte_rate_ and header_packet_ stay. The length test comes first because the
  // unsigned subtraction would wrap for a packet shorter than the framing.
  if (packet.Length() <= kFramingSize ||
      !AsfByteRate(packet.Data() + kFramingSize, packet.Length() - kFramingSize, &rate)) {
    return;
  }
  SetByteRate(rate);
  header_packet_ = id;
  ctx_->PrintfBoth("HTTP WMS Change New Media Type:PacketID:%dByteRate:%d", static_cast<int>(id),
                   static_cast<int>(byte_rate_));
}

// An on-demand or live file over plain HTTP: its first packet starts with the file's
// header, a RealMedia one (".RMF" with "PROP") or an ASF one.
void ChannelDescription::ProbeFirstHttpPacket(const PacketAssembler& packets) {
  ByteBuffer packet;
  if (!packets.Read(1, &packet)) return;
  const uint8_t* d = packet.Data();
  const uint32_t n = packet.Length();
  if (n >= 4 && std::memcmp(d, ".RMF", 4) == 0) {
    // The bit rate is a big-endian number in bytes 32 to 35, hence the 36. Bytes 00 06 DD D0 read
    // as 450000 bits, giving 56250 bytes per second.
    if (n >= 36 && std::memcmp(d + 18, "PROP", 4) == 0) {
      SetByteRate(LoadBe32(d + 32) / 8);
      ctx_->PrintfBoth("HTTP:Format:RM ,ByteRate:%d", static_cast<int>(byte_rate_));
    }
    return;
  }
  uint32_t rate = 0;
  // Plain HTTP has no streaming framing, so the ASF header is parsed from byte 0.
  if (!AsfByteRate(d, n, &rate)) return;
  SetByteRate(rate);
  ctx_->PrintfBoth("HTTP:Format:ASF ,ByteRate:%d", static_cast<int>(byte_rate_));
}

// ---- reads ----

ChannelFacts ChannelDescription::Facts() const {
  MutexLock lock(&mu_);
  return ChannelFacts{.vod = vod_,
                      .ptl = ptl_,
                      .ptlimpl = ptlimpl_,
                      .fps = fps_,
                      .avg_pack_size = avg_pack_size_,
                      .byte_rate = byte_rate_,
                      .header_packet = header_packet_,
                      .packnum = Channel()->Attribute("packnum").AsUnsigned()};
}

ChannelModes ChannelDescription::Modes() const {
  MutexLock lock(&mu_);
  return ChannelModes{.vod = vod_, .vod_copy = vod_copy_, .not_http_vod = not_http_vod_};
}

uint32_t ChannelDescription::ByteRate() const {
  MutexLock lock(&mu_);
  return byte_rate_;
}

std::string ChannelDescription::InfoXml() const {
  MutexLock lock(&mu_);
  return info_->InnerText(true);
}

std::string ChannelDescription::Sdp() const {
  MutexLock lock(&mu_);
  return sdp_;
}

bool ChannelDescription::CopyTagHead(uint8_t type, ByteBuffer* out) const {
  MutexLock lock(&mu_);
  (void)out->Assign(nullptr, 0);
  if (type != 'H') return false;
  const uint32_t n = tag_head_.Length();
  // True says only that the type is known. With no tag head held, or no memory for the copy, `out`
  // stays empty, so callers must check its length.
  if (n == 0) return true;
  if (out->Capacity() < n && !out->Reserve(n)) return true;
  (void)out->Assign(tag_head_.Data(), n);
  return true;
}

std::string ChannelDescription::Text(const char* name) const {
  MutexLock lock(&mu_);
  return Channel()->Attribute(name).ValueOrEmpty();
}

// Not bounded as in TakeInfo: an overflowing "byterate" comes back as 0xFFFFFFFF here, but as 0 in
// byte_rate_.
uint32_t ChannelDescription::Unsigned(const char* name) const {
  MutexLock lock(&mu_);
  return Channel()->Attribute(name).AsUnsigned();
}

// Not clamped: an "fps" of 0.5 reads as 0.5 here, while Facts gives 1.0.
double ChannelDescription::Real(const char* name) const {
  MutexLock lock(&mu_);
  return RealAttribute(Channel()->Attribute(name));
}

}  // namespace miravo
