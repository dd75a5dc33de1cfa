// RTSP side of a player connection that plays a RealMedia channel with RDT packets
// interleaved on the same TCP connection: RtspSession answers the player's requests with
// fixed RealServer-compatible replies and holds a DESCRIBE back until the channel's SDP
// is known; RdtRewriter sends the channel's stored interleaved RDT frames, renumbering
// each stream's sequence numbers from 0 and stripping a leading 0xFF08 control packet.
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace miravo {

// What the session needs of its connection.
class RtspSessionOwner {
 public:
  // A reply: sent, or held in order until the player's queue has room.
  virtual void RtspSend(const uint8_t* data, uint32_t length) = 0;
  // A data frame: sent whole, or false (nothing sent) while the player's queue is full.
  [[nodiscard]] virtual bool RtspSendData(const uint8_t* data, uint32_t length) = 0;
  // A request the session will not serve: `reply` (may be empty) goes out, then the
  // connection closes.
  virtual void RefuseRtsp(const std::string& reply, const char* reason) = 0;
  // A DESCRIBE waits for the SDP: keep its URL and start pushing.
  virtual void DeferDescribe(const std::string& url) = 0;
  virtual void StartRtspPlay(double start_seconds) = 0;
  virtual void PauseRtsp() = 0;
  // A diagnostic line (the debug channel).
  virtual void RtspDebug(const std::string& line) = 0;
  // Milliseconds of the tick count.
  virtual uint32_t RtspTickMs() = 0;

 protected:
  ~RtspSessionOwner() = default;
};

// Request text held while waiting for a blank line (or for the SDP); a player that sends
// more without ending a request is not one we serve.
// A player's interleaved frame (up to 65539 bytes) may wait there whole.
inline constexpr size_t kMaxRtspRequestText = 2 * 65536;
// Sequence numbers from 0xFF00 up mark control packets, so numbering wraps there.
inline constexpr uint32_t kRdtSequenceModulus = 65280;
inline constexpr uint16_t kRdtControlFirst = 0xFF00;
inline constexpr uint16_t kRdtStripControl = 0xFF08;

// The lines of a request, split at CR LF and ending at the first empty line; text after
// the last CR LF is not a line.
std::vector<std::string> SplitRequestLines(std::string_view text);
// The first line containing `key`: when the text after the key is not empty it becomes
// `*value` (true); otherwise `*value` stays.
bool FindLineValue(const std::vector<std::string>& lines, std::string_view key, std::string* value);

class RdtRewriter {
 public:
  explicit RdtRewriter(RtspSessionOwner* owner) : owner_(owner) {}
  // Sends one stored frame (rewritten in place) in one send and sets `*lead`: how many ms
  // the stream runs ahead of the tick count since the timing base. A frame too short for
  // its offsets is not sent (lead 0). False when the player's queue had no room: nothing
  // was sent and the rewriter is as before, so the same frame can go again.
  [[nodiscard]] bool Rewrite(uint8_t* packet, uint32_t length, int32_t* lead);
  uint32_t NextSequence(uint32_t stream, uint32_t sequence);
  void RestartTiming() { s_.timing_set = false; }
  uint32_t next_sequence(int s) const { return s_.next_sequence[s]; }
  uint32_t last_timestamp(int s) const { return s_.last_timestamp[s]; }

 private:
  struct State {
    bool timing_set = false;  // false: the next packet restarts the timing base
    uint32_t start_tick = 0;
    uint32_t first_timestamp = 0;
    std::array<uint32_t, 2> next_sequence{0, 0};
    std::array<uint32_t, 2> expected_sequence{0xFFFFFFFF, 0xFFFFFFFF};
    std::array<uint32_t, 2> last_timestamp{0, 0};
  };
  RtspSessionOwner* const owner_;
  State s_;
};

class RtspSession {
 public:
  explicit RtspSession(RtspSessionOwner* owner) : owner_(owner), rewriter_(owner) {}

  // Appends the bytes and answers every complete request; a DESCRIBE that must wait for
  // the SDP is held apart (the requests behind it are answered meanwhile).
  // Interleaved '$' frames that the player sends between requests (its RTCP and RDT
  // reports) are skipped whole. False when the held text grew past kMaxRtspRequestText
  // (dropped); a request with control bytes in an echoed field is refused through the
  // owner.
  [[nodiscard]] bool Feed(const uint8_t* data, uint32_t length);
  // Requests answered or held so far.
  uint32_t requests_handled() const { return requests_handled_; }
  // The channel's SDP arrived: appended, and the held requests are answered.
  void SetSdp(const std::string& sdp);
  RdtRewriter& rewriter() { return rewriter_; }
  // Received text not yet answered (held DESCRIBE requests not included).
  const std::string& request_text() const { return request_text_; }
  size_t held_describes() const { return held_describes_.size(); }

  // Fixed handshake values, the same for every connection. wire format.
  static constexpr const char* kSessionId = "12805-1";
  static constexpr const char* kChallenge1 = "a5c3f8e12b9d4c7086e1f2d3b4a59687";
  static constexpr const char* kChallenge3 = "3e8c1f5a9b2d7e4c6a0f8b1d3c5e7a9f2b4d6e8c";
  static constexpr const char* kSdr = "7a3b9c1d";

 private:
  // One request as it is read: its lines, and of the first one the method and URL; the
  // CSeq value ("0" when it has none).
  struct Request {
    std::vector<std::string> lines;
    std::string method;
    std::string url;
    std::string cseq;
  };
  // Reads and answers one request `text`. False for a DESCRIBE held for the SDP or a
  // refused request.
  bool Dispatch(const std::string& text);
  // Method and URL of the request line; false when it is not an RTSP request line.
  static bool ReadRequestLine(Request* request);
  // The answer by method (unknown methods get none); false as Dispatch.
  bool Answer(const Request& request, const std::string& text);
  bool AnswerDescribe(const Request& request, const std::string& text);
  bool AnswerSetup(const Request& request);
  void AnswerPlay(const Request& request);
  // Stops the session for good: the owner sends the status line and closes.
  void Refuse(const char* status, const char* reason);
  void Reply(const std::vector<std::string>& lines);

  RtspSessionOwner* const owner_;
  RdtRewriter rewriter_;
  std::string request_text_;
  std::string sdp_;
  std::vector<std::string> held_describes_;  // DESCRIBE requests waiting for the SDP
  uint32_t requests_handled_ = 0;
  size_t skip_body_ = 0;  // bytes of a request body still to skip
  bool refused_ = false;
};

}  // namespace miravo
