// MMS over TCP: the stream owns the MMS session (messages, replies, the stream header)
// and does the connector's side: the held open-file request, the play start and the
// per-tick push of the channel's stored MMS data packets.
//
//   2 --open file, no header--> 12 --engine accepts, header taken--> 13 --start playing,
//   live channel--> 14;  stop playing (any state) --> 15, for good
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>

#include "mediaserver/connector.h"
#include "mediaserver/mmst_session.h"

namespace miravo {

class MmstStream final : public ConnectorStream, private MmstSessionOwner {
 public:
  // `connector` is borrowed for the stream's life (it owns the stream).
  explicit MmstStream(Connector* connector) : c_(connector) {}

  void Feed(const uint8_t* data, uint32_t length) override;
  void Push(uint32_t tick) override;
  bool RequestSeen() const override { return session_.messages_handled() > 0; }
  uint32_t current_packet_id() const override { return cursor_.current_packet_id; }
  double start_time() const override { return cursor_.start_time; }

 private:
  class Pacing;
  // MmstSessionOwner.
  void MmstSend(const uint8_t* data, uint32_t length) override { c_->Send(data, length); }
  bool MmstSendData(const uint8_t* data, uint32_t length) override { return c_->SendData(data, length); }
  void OpenMmstFile(const std::string& file_name) override;
  void StartMmstPlay(double position) override;
  void StopMmst() override { c_->set_state(ConnectorState::kMmstStopped); }

  void AcceptChannel();
  void Stream();

  Connector* const c_;
  MmstSession session_{this};
  PacketCursor cursor_;  // times as the player sent them
};

}  // namespace miravo
