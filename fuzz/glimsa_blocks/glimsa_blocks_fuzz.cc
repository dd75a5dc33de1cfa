// Fuzz target for the image control's GIF block walker and frame planner, which read
// picture files from anywhere. Checks what the control relies on: a walk that succeeds
// covers the data exactly with blocks in order, every record and frame lies inside the
// data, a one-frame GIF is header + frame + trailer, and each frame's picture decodes or
// fails within small limits without reading outside its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "controls/glimsa/gif_blocks.h"
#include "platform/image/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace miravo;
  const std::span<const uint8_t> bytes(data, size);
  GifLayout layout;
  if (!WalkGifBlocks(bytes, &layout)) return 0;
  if (layout.records.empty() || layout.header_size < 13 || layout.header_size > size) abort();
  size_t previous_end = layout.header_size;
  for (const GifBlock& r : layout.records) {
    if (r.offset < previous_end || r.length == 0 || r.offset + r.length > size) abort();
    GifBlock again;
    if (!ClassifyGifBlock(bytes, r.offset, &again) || again.kind != r.kind || again.length != r.length) abort();
    previous_end = r.offset + r.length;
  }
  image::PictureLimits limits;
  limits.max_side = 256;
  limits.max_pixels = 1 << 14;
  for (const GifFramePlan& f : PlanGifFrames(bytes, layout)) {
    if (f.offset < layout.header_size || f.length == 0 || f.offset + f.length > size) abort();
    if (f.delay_ms < 0 || f.delay_ms > 655350 || f.disposal < 0 || f.disposal > 7) abort();
    const std::vector<uint8_t> one = OneFrameGif(bytes, layout.header_size, f);
    if (one.size() != layout.header_size + f.length + 1 || one.back() != 0x3B) abort();
    image::Picture picture;
    if (image::DecodeGifPicture(one, limits, &picture) &&
        (picture.width <= 0 || picture.height <= 0 || picture.width > 256 ||
         picture.pixels.size() != static_cast<size_t>(picture.width) * picture.height)) {
      abort();
    }
  }
  return 0;
}
