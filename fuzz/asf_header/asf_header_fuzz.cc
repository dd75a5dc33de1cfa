// Feeds arbitrary bytes to the ASF header parser as a tag head's header object. The
// exact-size heap copy lets the sanitizer catch any read past the given length; a true
// answer must carry only stream numbers of 7 bits.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/channel/asf_header_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::vector<uint8_t> bytes(data, data + size);
  miravo::AsfHeaderInfo info;
  (void)miravo::AsfHeaderParser(&info, bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(size));
  for (const miravo::AsfStreamInfo& s : info.streams) {
    if (s.number > 0x7F) std::abort();
  }
  return 0;
}
