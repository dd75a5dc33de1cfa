// MMS over HTTP: a Windows Media player first asks for the channel's header (describe),
// then, with "stream-switch-count" among its pragmas, for the stream (play); the stream
// answers with Windows Media server headers and pushes the channel's stored frames
// unchanged as an "application/x-mms-framed" body. Its states are HttpRequestStream's.
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mediaserver/http_stream.h"
#include "mediaserver/packet_pacing.h"

namespace miravo {

class MmsHttpStream final : public HttpRequestStream {
 public:
  using HttpRequestStream::HttpRequestStream;

  void Push(uint32_t tick) override;
  uint32_t current_packet_id() const override { return cursor_.current_packet_id; }
  double start_time() const override { return cursor_.start_time; }

 private:
  class Pacing;
  void AnswerRequest();
  // The request's pragmas, trimmed, as keys and values.
  std::map<std::string, std::string> ReadPragmas() const;
  // A play request: the cursor at the stream time it names.
  void StartPlay(ChannelReader* cm, const std::map<std::string, std::string>& pragmas);
  // Whether the player has had more than its share: the tick is skipped.
  bool OverShare() const;
  void Stream();
  void LogTick(const PushTick& tick, uint32_t first, uint32_t sent) const;
  void SendErrorReply(uint32_t code) override;

  PacketCursor cursor_;  // times in ms of stream time
  uint32_t last_sequence_ = 0;  // of the last frame sent, for the skip diagnostic
};

}  // namespace miravo
