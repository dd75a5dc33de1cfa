// A session owner for the RTSP and MMS-over-TCP session fuzzers: it serves both
// sessions, sends nowhere, and only adds up what it is handed (so that nothing is
// optimised away); a data send fails now and then, as with a full queue.
//
// Threading: one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "mediaserver/mmst_session.h"
#include "mediaserver/rtsp_session.h"

namespace miravo {

class CountingSessionOwner final : public RtspSessionOwner, public MmstSessionOwner {
 public:
  // RtspSessionOwner.
  void RtspSend(const uint8_t* data, uint32_t length) override { Count(data, length); }
  bool RtspSendData(const uint8_t* data, uint32_t length) override { return CountData(data, length); }
  void RefuseRtsp(const std::string& reply, const char*) override { sum_ += reply.size(); }
  void DeferDescribe(const std::string& url) override { sum_ += url.size(); }
  void StartRtspPlay(double) override {}
  void PauseRtsp() override {}
  void RtspDebug(const std::string& line) override { sum_ += line.size(); }
  uint32_t RtspTickMs() override { return 1000; }

  // MmstSessionOwner.
  void MmstSend(const uint8_t* data, uint32_t length) override { Count(data, length); }
  bool MmstSendData(const uint8_t* data, uint32_t length) override { return CountData(data, length); }
  void OpenMmstFile(const std::string& name) override { sum_ += name.size(); }
  void StartMmstPlay(double) override {}
  void StopMmst() override {}

 private:
  void Count(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i) sum_ += data[i];
  }
  bool CountData(const uint8_t* data, uint32_t length) {
    Count(data, length);
    return (sum_ & 1) == 0;  // a full queue now and then
  }

  size_t sum_ = 0;
};

}  // namespace miravo
