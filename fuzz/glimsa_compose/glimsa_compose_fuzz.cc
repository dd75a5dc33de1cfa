// Fuzz target for the image control's whole decode of a picture file: the GIF frame
// split, each frame's decode and the composing that runs while decoding (or the still
// picture when the split fails). Checks the budgets the control promises whatever the
// file: the heap never holds more than the composing budget beside the file's own bytes,
// and every frame kept is a whole DIB of the screen with its delay.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/clock.h"
#include "controls/glimsa/glimsa_control.h"
#include "testing/heap/heap_meter.h"

namespace {

using namespace miravo;

class NoDisplay final : public DisplayWindows {
 public:
  bool IsWindow(uint32_t) override { return false; }
  void Invalidate(uint32_t, const DisplayRect&) override {}
  bool PixelsPerInch(uint32_t, int*, int*) override { return false; }
};

// Small budgets keep an input fast; the rules are the same at any size.
GlimsaOptions FuzzOptions() {
  GlimsaOptions options;
  options.limits.max_side = 512;
  options.limits.max_pixels = 1 << 16;
  options.max_composed_bytes = 1 << 20;
  options.max_decoded_pixels = 1 << 20;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FakeClock clock;
  static NoDisplay display;
  static AnimationTicker ticker(AnimationTicker::Options{false, 10});
  const GlimsaOptions options = FuzzOptions();
  GlimsaControl control(&clock, &display, &ticker, options);
  bool decoded = false;
  {
    miravo::testing::HeapMeter meter;
    decoded = control.Decode(std::span<const uint8_t>(data, size));
    // Beside the budget: one frame's bytes cut out of the file, the frame plans and the
    // decoders' own tables (giflib, libjpeg), and a JPEG's rows before they become pixels.
    const size_t allowed = options.max_composed_bytes + 2 * size + size_t{3 * 4} * (1 << 16) + (1 << 20);
    if (meter.PeakBytes() > allowed) abort();
  }
  if (!decoded) {
    if (!control.frames().empty()) abort();
    return 0;
  }
  const int w = control.image_width(), h = control.image_height();
  if (w <= 0 || h <= 0 || w > options.limits.max_side || h > options.limits.max_side) abort();
  for (const GifFrame& f : control.frames()) {
    if (f.bits.size() != DibStride(w) * static_cast<size_t>(h)) abort();
  }
  return 0;
}
