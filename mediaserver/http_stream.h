// The two HTTP streams of a player connection. HttpRequestStream is what both share: the
// player's bytes go through the HTTP parser, and a complete request is taken while the
// connection waits for one (decided, or the MMS-over-HTTP header sent). HttpStream serves
// plain HTTP: the channel as one growing file, read by byte offset from the engine's
// packet store (on-demand channels), with byte ranges.
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/connector.h"
#include "mediaserver/http_message.h"
#include "mediaserver/http_parser.h"

namespace miravo {

class HttpRequestStream : public ConnectorStream, public HttpParserSink {
 public:
  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit HttpRequestStream(Connector* connector);

  void Feed(const uint8_t* data, uint32_t length) override;
  bool RequestSeen() const override { return request_seen_; }

  // HttpParserSink.
  int OnMessage(HttpMessage* message) override;
  int OnBodyPart(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnBodyEnd(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnInterleaved(const uint8_t*, uint32_t, uint32_t) override { return 0; }

 protected:
  Connector* const c_;
  MessageRef current_request_;

 private:
  HttpMessageParser parser_;
  bool request_seen_ = false;
};

class HttpStream final : public HttpRequestStream {
 public:
  using HttpRequestStream::HttpRequestStream;

  void Push(uint32_t tick) override;
  uint32_t byte_position() const override { return byte_position_; }

 private:
  class Pacing;
  void AnswerRequest();
  void Stream();
  void SendStatusOnly(uint32_t code);

  uint32_t range_start_ = 0;
  uint32_t range_end_ = 0xFFFFFFFF;  // 0xFFFFFFFF = open end
  bool range_requested_ = false;
  uint32_t byte_position_ = 0;  // the next byte to send
  uint32_t avg_packet_size_ = 1024;
  uint32_t file_size_ = 0;  // bytes; 0 = unknown
};

}  // namespace miravo
