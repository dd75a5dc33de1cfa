// MMS over TCP: the stream owns the MMS session (messages, replies, the stream header)
// and its states, and does the connection's side: the held open-file request, the play
// start and the per-tick push of the channel's stored MMS data packets.
//
//   new --open file, no header--> opened --engine accepts, header taken--> ready
//   --start playing, live channel--> streaming;  stop playing (any state) --> stopped, for good
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/connector.h"
#include "mediaserver/mmst_session.h"
#include "mediaserver/packet_pacing.h"

namespace miravo {

class MmstStream final : public ConnectorStream, private MmstSessionOwner {
 public:
  // Where an MMS-over-TCP connection stands. Numbered on from ConnectorState. wire format.
  enum class State : uint32_t {
    kNew = 2,         // made at the decision
    kOpened = 12,     // an open-file request waits for the engine and the stream header
    kReady = 13,      // the file is open: a start may come
    kStreaming = 14,  // packets go out on every push tick
    kStopped = 15,    // stopped for good
  };

  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit MmstStream(Connector* connector) : c_(connector) {}

  void Feed(const uint8_t* data, uint32_t length) override;
  void Push(uint32_t tick) override;
  bool RequestSeen() const override { return session_.messages_handled() > 0; }
  bool Streaming() const override { return state_ == State::kStreaming; }
  uint32_t current_packet_id() const override { return cursor_.current_packet_id; }
  double start_time() const override { return cursor_.start_time; }
  State state() const { return state_; }

 private:
  class Pacing;
  // MmstSessionOwner.
  void MmstSend(const uint8_t* data, uint32_t length) override { c_->Send(data, length); }
  bool MmstSendData(const uint8_t* data, uint32_t length) override { return c_->SendData(data, length); }
  void OpenMmstFile(const std::string& file_name) override;
  void StartMmstPlay(double position) override;
  void StopMmst() override { state_ = State::kStopped; }

  void AcceptChannel();
  void Stream();

  Connector* const c_;
  MmstSession session_{this};
  State state_ = State::kNew;
  PacketCursor cursor_;  // times as the player sent them
};

}  // namespace miravo
