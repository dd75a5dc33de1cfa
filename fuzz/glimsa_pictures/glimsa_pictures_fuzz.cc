// Fuzz target for the picture decoders the image control runs on files from anywhere:
// our bitmap reader, giflib's and libjpeg-turbo's through our size checks. Checks that a
// decode either fails or gives a picture within the limits whose pixels match its size
// and whose alpha is all or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/image/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace miravo::image;
  PictureLimits limits;
  limits.max_side = 512;
  limits.max_pixels = 1 << 16;
  Picture picture;
  if (!DecodePicture(std::span<const uint8_t>(data, size), limits, &picture)) return 0;
  if (!SizeWithin(picture.width, picture.height, limits)) abort();
  if (picture.pixels.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height)) abort();
  for (uint32_t p : picture.pixels) {
    if ((p >> 24) != 0 && (p >> 24) != 0xFF) abort();
  }
  return 0;
}
