// The two HTTP streams of a player connection. HttpRequestStream is what both share: the
// player's bytes go through the HTTP parser, a complete request is taken while the
// connection waits for one (new, or the MMS-over-HTTP header sent), the requested channel
// is checked with the engine, and the connection's states are kept. HttpStream serves
// plain HTTP: the channel as one growing file, read by byte offset from the engine's
// packet store (on-demand channels), with byte ranges.
//
//   new --request--> request --answered--> streaming (every tick) --reply complete--> done
//                       ^                 \--refused, HEAD--> done
//                       \--next request-- header sent (MMS over HTTP describe)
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
  // Where an HTTP connection stands. Numbered on from ConnectorState. wire format.
  enum class State : uint32_t {
    kNew = 2,         // made at the decision: no request yet
    kRequest = 3,     // a request waits for its answer (on the next push tick)
    kHeaderSent = 4,  // MMS over HTTP: the header was described; the next request may come
    kStreaming = 5,   // the reply's body goes out on every push tick
    kDone = 6,        // answered; the connection closes
  };

  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit HttpRequestStream(Connector* connector);

  void Feed(const uint8_t* data, uint32_t length) override;
  bool RequestSeen() const override { return request_seen_; }
  bool Streaming() const override { return state_ == State::kStreaming; }
  State state() const { return state_; }

  // HttpParserSink.
  int OnMessage(HttpMessage* message) override;
  int OnBodyPart(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnBodyEnd(HttpMessage*, const uint8_t*, uint32_t) override { return 0; }
  int OnInterleaved(const uint8_t*, uint32_t, uint32_t) override { return 0; }

 protected:
  // The channel the current request names, once the engine serves it over HTTP: the
  // channel manager, with `*channel` set. Null while the engine is not ready (the request
  // is answered on a later tick) or when it names another channel (answered 404, done).
  ChannelReader* RequestedChannel(Id16* channel);
  // Answers the request with the protocol's error reply `code` and closes: done.
  void Finish(uint32_t code);
  virtual void SendErrorReply(uint32_t code) = 0;

  Connector* const c_;
  MessageRef current_request_;
  State state_ = State::kNew;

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
  // The channel's size and average packet size from its description, its byte rate from
  // the engine.
  void ReadChannelFigures(ChannelReader* cm);
  // Reads the request's byte range against the channel's size; false when it cannot be
  // served (416 sent, done).
  bool ReadRange();
  // The reply's code and head: 200 or 206, with the range and length that the body will
  // have.
  void SetReplyHead(HttpResponse* reply) const;
  void Stream();
  void SendErrorReply(uint32_t code) override;

  uint32_t range_start_ = 0;
  uint32_t range_end_ = 0xFFFFFFFF;  // 0xFFFFFFFF = open end
  bool range_requested_ = false;
  uint32_t byte_position_ = 0;  // the next byte to send
  uint32_t avg_packet_size_ = 1024;
  uint32_t file_size_ = 0;  // bytes; 0 = unknown
};

}  // namespace miravo
