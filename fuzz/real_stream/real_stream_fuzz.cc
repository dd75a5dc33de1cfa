// Feeds arbitrary bytes to the player's rebuilding of a RealMedia stream: as a server's
// SDP (and the file head made from it) and as the payload of an interleaved RDT frame.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/media/real_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<miravo::media::RealSdpStream> streams;
  if (miravo::media::ParseRealSdp(std::string_view(reinterpret_cast<const char*>(data), size), &streams)) {
    (void)miravo::media::RealMediaHead(streams);
  }
  std::vector<uint8_t> packet;
  (void)miravo::media::RdtToRealMedia(data, size, &packet);
  return 0;
}
