// ChannelDescription: what the selected channel says of itself. The channel information
// (the XML "channel" element of message 22), the media description (message 34), the tag
// head (message 36: the stream header of a Windows Media channel) and the figures read
// from them: protocol, modes, frame rate, packet size, byte rate and the packet that holds
// the stream header.
//
//   message 22 --TakeInfo-----> channel element, protocol, modes, fps, sizes, byte rate,
//                               header packet (what to fetch next is handed back)
//   message 34 --TakeSdp------> media description
//   message 36 --TakeTagHead--> tag head; its ASF header may give the byte rate
//   a packet   --ProbePacket--> byte rate from a stream header in the packet (live WMS
//                               over HTTP: the packet also becomes the tag head)
//
// The channel element keeps the text as it came, except "havesdp" (0 for WMS channels) and
// "byterate" (the probed rate), which players read back through GetChannelInfoXml. A
// channel selection clears the element, the media description and the figures; the
// protocol names, the packet size and the tag head stay until the next description
// replaces them.
//
// Threading: any; every operation holds the description's own lock and calls only the XML
// element, the ASF header parser, the packet assembler (ProbePacket) and the log, none of
// which calls back. Lock order: channel manager, this description, the assembler, the log.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/buffer/byte_buffer.h"
#include "core/xml/xml_element.h"
#include "engine/api/channel_reader.h"
#include "engine/channel/packet_assembler.h"
#include "engine/net/engine_context.h"

namespace miravo {

// The figures the channel manager's rules read, taken at once under the lock.
struct ChannelFacts {
  bool vod = false;
  std::string ptl;      // protocol: "http", "mms", "rtsp", ...
  std::string ptlimpl;  // its implementation: "std", "ms_wms", "real", ...
  double fps = 0.0;
  uint32_t avg_pack_size = 0;  // bytes
  uint32_t byte_rate = 0;      // bytes per second
  uint32_t header_packet = 0;  // the packet holding the stream header (0: none)
  uint32_t packnum = 0;        // "packnum": on demand the channel's packet count (0: unknown)

  bool Is(std::string_view protocol, std::string_view impl) const { return ptl == protocol && ptlimpl == impl; }
};

// What a channel information asks to fetch next.
struct InfoFollowUp {
  bool sdp = false;       // the media description ("havesdp" is 1)
  bool tag_head = false;  // the tag head (a Windows Media channel)
};

class ChannelDescription {
 public:
  // `ctx` is borrowed for the description's life (the log).
  explicit ChannelDescription(EngineContext* ctx);
  ChannelDescription(const ChannelDescription&) = delete;
  ChannelDescription& operator=(const ChannelDescription&) = delete;

  // Forgets the channel (a channel is selected); see the header note for what stays.
  void Clear();
  // Takes the text of a channel information.
  InfoFollowUp TakeInfo(const std::string& text);
  void TakeSdp(const std::string& text);
  // Takes the tag head (`bytes` borrowed for the call; null reads as empty).
  void TakeTagHead(const uint8_t* bytes, uint32_t length);
  // Looks for a stream header in the complete packet `id` of `packets`.
  void ProbePacket(uint32_t id, const PacketAssembler& packets);

  // ---- reads ----
  ChannelFacts Facts() const;
  ChannelModes Modes() const;
  uint32_t ByteRate() const;
  // The channel element's text, empty when there is none.
  std::string InfoXml() const;
  std::string Sdp() const;
  // The tag head of `type` ('H') into `out` (emptied first); false for another type.
  bool CopyTagHead(uint8_t type, ByteBuffer* out) const;
  // An attribute of the channel element as it stands: its text ("" when absent), as an
  // unsigned number, or as a real number (0 when absent).
  std::string Text(const char* name) const;
  uint32_t Unsigned(const char* name) const;
  double Real(const char* name) const;

 private:
  // The channel element (the null element when there is none).
  XmlElement* Channel() const REQUIRES(mu_);
  // The byte rate of an ASF header of n bytes at `d`; false when it has no File Properties.
  static bool AsfByteRate(const uint8_t* d, uint32_t n, uint32_t* rate);
  void ProbeLiveWmsPacket(uint32_t id, const PacketAssembler& packets) REQUIRES(mu_);
  void ProbeFirstHttpPacket(const PacketAssembler& packets) REQUIRES(mu_);
  void SetByteRate(uint32_t rate) REQUIRES(mu_);

  EngineContext* const ctx_;
  mutable Mutex mu_;
  std::unique_ptr<XmlElement> info_ GUARDED_BY(mu_);
  std::string ptl_ GUARDED_BY(mu_), ptlimpl_ GUARDED_BY(mu_);
  bool vod_ GUARDED_BY(mu_) = false, vod_copy_ GUARDED_BY(mu_) = false, not_http_vod_ GUARDED_BY(mu_) = false;
  double fps_ GUARDED_BY(mu_) = 0.0;
  uint32_t avg_pack_size_ GUARDED_BY(mu_) = 0;
  uint32_t byte_rate_ GUARDED_BY(mu_) = 0;
  uint32_t header_packet_ GUARDED_BY(mu_) = 0;
  std::string sdp_ GUARDED_BY(mu_);
  ByteBuffer tag_head_ GUARDED_BY(mu_);
};

}  // namespace miravo
