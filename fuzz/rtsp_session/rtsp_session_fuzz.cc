// Feeds arbitrary bytes to the media server's RTSP session as a player's requests, gives
// it an SDP halfway, and rewrites the same bytes as a stored RDT frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mediaserver/rtsp_session.h"

namespace {

class NullOwner : public miravo::RtspSessionOwner {
 public:
  void RtspSend(const uint8_t* d, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) sum_ += d[i];
  }
  bool RtspSendData(const uint8_t* d, uint32_t n) override {
    RtspSend(d, n);
    return (sum_ & 1) == 0;  // a full queue now and then
  }
  void RefuseRtsp(const std::string& reply, const char*) override { sum_ += reply.size(); }
  void DeferDescribe(const std::string& url) override { sum_ += url.size(); }
  void StartRtspPlay(double) override {}
  void PauseRtsp() override {}
  void RtspDebug(const std::string& line) override { sum_ += line.size(); }
  uint32_t RtspTickMs() override { return 1000; }

 private:
  size_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  NullOwner owner;
  miravo::RtspSession session(&owner);
  const size_t half = size / 2;
  (void)session.Feed(data, static_cast<uint32_t>(half));
  session.SetSdp("v=0\r\n");
  (void)session.Feed(data + half, static_cast<uint32_t>(size - half));
  std::vector<uint8_t> frame(data, data + size);
  int32_t lead = 0;
  (void)session.rewriter().Rewrite(frame.data(), static_cast<uint32_t>(frame.size()), &lead);
  return 0;
}
