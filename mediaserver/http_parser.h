// Table-driven parser of HTTP and RTSP messages from a player's byte stream. It reads
// start lines, header lines, bodies by "Content-Length" and '$'-framed interleaved data,
// and hands every event to a sink. The bytes come from outside: every token is bounded,
// the head as a whole and its header count are capped, and a byte the table does not
// allow fails the parse for good (-1) instead of asserting.
//
//   start --G/P/H/R/word--> method --SP--> target --SP--> version --CRLF--> header name
//     header name --':'--> value --LF--> header name ... --CRLF CRLF--> head complete
//   start --"HTTP/" or "RTSP/"--> response version --SP--> status --SP/CR--> reason --LF-->
//     response header lines as above
//
// Threading: none of its own; the owner serialises every call (the media server's lock).
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/http_message.h"

namespace miravo {

// Receiver of the parser's events. Results of -1 from the first three stop the parse.
class HttpParserSink {
 public:
  // A message's head is complete. `message` is borrowed for the call (AddRef to keep it).
  virtual int OnMessage(HttpMessage* message) = 0;
  virtual int OnBodyPart(HttpMessage* message, const uint8_t* data, uint32_t length) = 0;
  // The last part of a body; `length` may be 0.
  virtual int OnBodyEnd(HttpMessage* message, const uint8_t* data, uint32_t length) = 0;
  // Bytes of a '$' frame; `remaining` is the number of frame bytes still to come, or
  // 0xFFFFFFFF while in the 4-byte frame header.
  virtual int OnInterleaved(const uint8_t* data, uint32_t length, uint32_t remaining) = 0;

 protected:
  ~HttpParserSink() = default;
};

// Limits on a head. A player's request line and headers are a few hundred bytes; more is
// a broken or hostile peer, not a request.
inline constexpr uint32_t kMaxHttpTokenBytes = 2048;   // one method, target, version or header line
inline constexpr uint32_t kMaxHttpHeadBytes = 32768;   // the whole head of one message
inline constexpr uint32_t kMaxHttpHeaderCount = 100;   // header lines of one message
// A request body that a player may send (none of ours needs one); a larger declared
// length is refused rather than read for ever.
inline constexpr uint64_t kMaxHttpRequestBody = 1u << 20;

inline constexpr uint32_t kFrameHeaderRemaining = 0xFFFFFFFF;

class HttpMessageParser {
 public:
  HttpMessageParser() { Init(); }
  HttpMessageParser(const HttpMessageParser&) = delete;
  HttpMessageParser& operator=(const HttpMessageParser&) = delete;

  // Back to the start: no body, no frame, state 1, no sink, no message.
  void Init();
  // `sink` is borrowed for the parser's life.
  void set_sink(HttpParserSink* sink) { sink_ = sink; }
  // Whether '$' frames may come between messages (RTSP carries them; on a plain HTTP
  // connection a '$' is just a byte of the next request line). Allowed by default.
  void set_interleaved_allowed(bool allowed) { interleaved_allowed_ = allowed; }

  // 0 after consuming all bytes; -1 on a parse error (sticky) or a sink's -1; -2 without
  // a sink (nothing consumed).
  int Feed(const uint8_t* data, uint32_t length);

  bool failed() const { return state_ == kStateError; }

  static constexpr uint8_t kStateError = 0;
  static constexpr uint8_t kStateStart = 1;
  static constexpr uint8_t kStateFinal = 100;

 private:
  // Parses head bytes from `data`; answers the bytes consumed or -1.
  int ParseHead(const uint8_t* data, uint32_t length);
  // Runs the action of the state being left at a boundary; false fails the parse.
  bool Act(uint8_t left);
  void Fail();

  HttpParserSink* sink_ = nullptr;
  MessageRef message_;
  uint64_t body_remaining_ = 0;
  char token_[kMaxHttpTokenBytes];
  uint32_t token_length_ = 0;
  uint32_t frame_remaining_ = 0;
  uint16_t frame_length_ = 0;
  uint16_t frame_header_index_ = 0;
  uint8_t state_ = kStateStart;
  uint8_t previous_ = kStateStart;
  std::string header_name_;
  uint32_t head_bytes_ = 0;
  uint32_t header_count_ = 0;
  bool head_done_ = false;
  bool interleaved_allowed_ = true;
};

}  // namespace miravo
