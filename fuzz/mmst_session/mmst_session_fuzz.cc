// Feeds arbitrary bytes to the media server's MMS-over-TCP session as a player's messages,
// with the stream header arriving halfway.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mediaserver/mmst_session.h"
#include "testing/media_server/counting_session_owner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  miravo::CountingSessionOwner owner;
  miravo::MmstSession session(&owner);
  const size_t half = size / 2;
  (void)session.Feed(data, static_cast<uint32_t>(half));
  const uint8_t header[9000] = {1};
  session.SetHeader(header, sizeof(header), 8000);
  (void)session.Feed(data + half, static_cast<uint32_t>(size - half));
  std::string packet(reinterpret_cast<const char*>(data), size);
  (void)session.SendData(reinterpret_cast<uint8_t*>(packet.data()), static_cast<uint32_t>(packet.size()));
  return 0;
}
