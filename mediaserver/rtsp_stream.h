// RTSP with RDT: the stream owns the RTSP session (requests, replies, the RDT rewriter)
// and does the connector's side: the DESCRIBE held back until the engine has the SDP, the
// play start, and the per-tick push of the channel's stored RDT frames.
//
//   2 --DESCRIBE, no SDP--> 7 --engine ready, SDP taken--> 8 --PLAY--> 10 <--PLAY-- 9
//                                                            PAUSE (any state) --> 9
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/connector.h"
#include "mediaserver/rtsp_session.h"

namespace miravo {

class RtspStream final : public ConnectorStream, private RtspSessionOwner {
 public:
  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit RtspStream(Connector* connector) : c_(connector) {}

  void Feed(const uint8_t* data, uint32_t length) override;
  void Push(uint32_t tick) override;
  bool RequestSeen() const override { return session_.requests_handled() > 0; }
  uint32_t current_packet_id() const override { return cursor_.current_packet_id; }
  double start_time() const override { return cursor_.start_time; }

 private:
  class Pacing;
  // RtspSessionOwner.
  void RtspSend(const uint8_t* data, uint32_t length) override { c_->Send(data, length); }
  bool RtspSendData(const uint8_t* data, uint32_t length) override { return c_->SendData(data, length); }
  void RefuseRtsp(const std::string& reply, const char* reason) override { c_->Refuse(reply, reason); }
  void DeferDescribe(const std::string& url) override;
  void StartRtspPlay(double start_seconds) override;
  void PauseRtsp() override { c_->set_state(ConnectorState::kRtspPaused); }
  void RtspDebug(const std::string& line) override { c_->ctx()->DebugPrintf("%s", line.c_str()); }
  uint32_t RtspTickMs() override { return c_->ctx()->TickMs(); }

  void AnswerDeferredDescribe();
  void Stream();

  Connector* const c_;
  RtspSession session_{this};
  std::string describe_url_;  // of a DESCRIBE held until the SDP is known
  PacketCursor cursor_;  // times in seconds of play time
};

}  // namespace miravo
