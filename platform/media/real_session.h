// A RealMedia stream played from a RealMedia server over RTSP with RDT packets interleaved
// on the TCP connection, the way the RealPlayer control plays "rtsp://" channels. The
// session speaks the RealMedia client's RTSP (OPTIONS, DESCRIBE, one SETUP per stream,
// SET_PARAMETER with the rule subscription, PLAY) and rebuilds a RealMedia file stream
// from it: the file head from the SDP (each stream's header from its "OpaqueData"), then
// one RealMedia packet per RDT data packet. libavformat's RealMedia demuxer reads that
// stream; its own RTSP reader cannot be used for these servers, because it never sets up a
// decoder for an RDT stream (its stream-header reader refuses a stream whose media type
// the SDP's "m=" line already set).
//
//   RDT data packet (after the '$', channel, u16 length of the frame):
//     u8  flags: 0x80 length included, 0x40 reliable sequence follows,
//                bits 1-5 set id (the stream; 31: a u16 set id follows), bit 0 reliable
//     u16 sequence (0xFF00 and up: a control packet, skipped)
//     [u16 packet length when 0x80]
//     u8  bits 1-5 stream id within the set, bit 0 set: not a key frame
//     u32 timestamp, ms   [u16 set id] [u16 reliable sequence when 0x40]
//     [u16 stream id when its field is 31]   data
//   RealMedia packet: u16 version 0, u16 length (12 + data), u16 stream, u32 timestamp,
//     u8 group 0, u8 flags (2: key frame), data
//
// The challenge answer that RealMedia servers on the internet may check is not sent: the
// servers this player meets (the local media server) do not ask for it.
//
// Threading: a RealSession is used by one thread (the player's reader); the parse and
// build functions are pure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct AVIOInterruptCB;

namespace miravo::media {

struct RealSdpStream {
  uint16_t number = 0;     // the stream number ("streamid=<n>" control; else its position)
  std::string control;     // the "a=control:" value, "" when none
  std::string mime;        // "video/x-pn-realvideo", ...
  uint32_t avg_bit_rate = 0;
  uint32_t max_bit_rate = 0;
  uint32_t preroll_ms = 0;
  std::vector<uint8_t> header;  // the stream's type-specific header (rule 0's for MLTI)
};

// The streams an SDP describes, each with a header. False (streams unchanged) when a
// stream has no readable "OpaqueData" or none is described.
[[nodiscard]] bool ParseRealSdp(std::string_view sdp, std::vector<RealSdpStream>* streams);

// The RealMedia file head for the streams: ".RMF", "PROP", one "MDPR" each, "DATA".
std::vector<uint8_t> RealMediaHead(const std::vector<RealSdpStream>& streams);

// Appends the RealMedia packet of one RDT frame's payload (the bytes after the frame's
// 4-byte head) to `out`. False (nothing appended) for control packets and packets too
// short for their fields.
bool RdtToRealMedia(const uint8_t* rdt, size_t length, std::vector<uint8_t>* out);

class RealSession {
 public:
  // Limits on what the server sends; more is not a stream we play.
  static constexpr size_t kMaxReplyBytes = 64 * 1024;

  // Connects to `url` ("rtsp://host[:port]/path") and asks the server's options. Null
  // with the reason in `error`; `*not_real` is set when the server answered but is not a
  // RealMedia server (the caller may play it another way). `interrupt` (borrowed for the
  // session's life) stops a waiting connect or read.
  static std::unique_ptr<RealSession> Connect(const std::string& url, const AVIOInterruptCB* interrupt,
                                              std::string* error, bool* not_real);
  ~RealSession();
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  // DESCRIBE, SETUP of every stream, SET_PARAMETER, PLAY. False with the reason.
  [[nodiscard]] bool Play(std::string* error);
  // The rebuilt stream: the head, then the packets as they arrive. Answers the bytes
  // copied, or an AVERROR (end of stream when the server closes, exit when interrupted).
  int Read(uint8_t* buffer, int size);

 private:
  RealSession(int fd, std::string url, const AVIOInterruptCB* interrupt);
  // Waits until the socket is readable or writable; false when interrupted or broken.
  bool Wait(bool for_write);
  bool SendAll(const std::string& text);
  // One byte from the connection; false at its end or on interruption.
  bool ReadByte(uint8_t* byte);
  bool ReadBytes(uint8_t* out, size_t n);
  // A request and its reply (status 200 wanted): headers in `reply`, body in `body`.
  bool Request(const std::string& method, const std::string& url, const std::string& headers, std::string* reply,
               std::string* body, std::string* error);
  // The next reply's head and body, skipping interleaved frames.
  bool ReadReply(std::string* head, std::string* body);

  const int fd_;
  const std::string url_;
  const AVIOInterruptCB* const interrupt_;
  int cseq_ = 0;
  std::string session_;
  std::vector<RealSdpStream> streams_;
  std::vector<uint8_t> pending_;  // rebuilt bytes not yet read
  size_t pending_at_ = 0;
  bool ended_ = false;        // the server closed or broke the connection
  bool interrupted_ = false;  // a wait was cut short by the interrupt
};

}  // namespace miravo::media
