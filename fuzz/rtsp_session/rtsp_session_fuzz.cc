// Feeds arbitrary bytes to the media server's RTSP session as a player's requests, gives
// it an SDP halfway, and rewrites the same bytes as a stored RDT frame.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mediaserver/rtsp_session.h"
#include "testing/media_server/counting_session_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  miravo::CountingSessionOwner owner;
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
