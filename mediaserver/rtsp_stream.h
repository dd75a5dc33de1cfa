// RTSP with RDT: the stream owns the RTSP session (requests, replies, the RDT rewriter)
// and its states, and does the connection's side: the DESCRIBE held back until the engine
// has the SDP, the play start, and the per-tick push of the channel's stored RDT frames.
//
//   new --DESCRIBE, no SDP--> describe pending --engine ready, SDP taken--> described
//   --PLAY--> playing <--PLAY-- paused;  PAUSE (any state) --> paused
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/connector.h"
#include "mediaserver/packet_pacing.h"
#include "mediaserver/rtsp_session.h"

namespace miravo {

class RtspStream final : public ConnectorStream, private RtspSessionOwner {
 public:
  // Where an RTSP connection stands. Numbered on from ConnectorState. wire format.
  enum class State : uint32_t {
    kNew = 2,              // made at the decision
    kDescribePending = 7,  // a DESCRIBE waits for the engine to accept the channel
    kDescribed = 8,        // the SDP is known
    kPaused = 9,
    kPlaying = 10,         // frames go out on every push tick
  };

  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit RtspStream(Connector* connector) : c_(connector) {}

  void Feed(const uint8_t* data, uint32_t length) override;
  void Push(uint32_t tick) override;
  bool RequestSeen() const override { return session_.requests_handled() > 0; }
  bool Streaming() const override { return state_ == State::kPlaying || state_ == State::kPaused; }
  uint32_t current_packet_id() const override { return cursor_.current_packet_id; }
  double start_time() const override { return cursor_.start_time; }
  State state() const { return state_; }

 private:
  class Pacing;
  // RtspSessionOwner.
  void RtspSend(const uint8_t* data, uint32_t length) override { c_->Send(data, length); }
  bool RtspSendData(const uint8_t* data, uint32_t length) override { return c_->SendData(data, length); }
  void RefuseRtsp(const std::string& reply, const char* reason) override { c_->Refuse(reply, reason); }
  void DeferDescribe(const std::string& url) override;
  void StartRtspPlay(double start_seconds) override;
  void PauseRtsp() override { state_ = State::kPaused; }
  void RtspDebug(const std::string& line) override { c_->ctx()->DebugPrintf("%s", line.c_str()); }
  uint32_t RtspTickMs() override { return c_->ctx()->TickMs(); }

  void AnswerDeferredDescribe();
  void Stream();

  Connector* const c_;
  RtspSession session_{this};
  State state_ = State::kNew;
  std::string describe_url_;  // of a DESCRIBE held until the SDP is known
  PacketCursor cursor_;  // times in seconds of play time
};

}  // namespace miravo
