#include "controls/glimsa/frame_composer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_order.h"

namespace miravo {
namespace {

// A top-down canvas of 16-bit pixels.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> pixels;
};

// Draws `picture` scaled into the rectangle (left, top, w, h), skipping transparent pixels.
void Draw(const image::Picture& picture, int left, int top, int w, int h, Canvas* canvas) {
  if (w <= 0 || h <= 0 || picture.width <= 0 || picture.height <= 0) return;
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(canvas->width, left + w), y1 = std::min(canvas->height, top + h);
  const bool same_size = picture.width == w && picture.height == h;  // the usual GIF frame
  for (int y = y0; y < y1; ++y) {
    const int sy = same_size ? y - top : static_cast<int>(static_cast<int64_t>(y - top) * picture.height / h);
    const uint32_t* src = picture.pixels.data() + static_cast<size_t>(sy) * picture.width;
    uint16_t* dst = canvas->pixels.data() + static_cast<size_t>(y) * canvas->width;
    for (int x = x0; x < x1; ++x) {
      const uint32_t p = src[same_size ? x - left : static_cast<int64_t>(x - left) * picture.width / w];
      if (image::Picture::IsOpaque(p)) dst[x] = To555(p);
    }
  }
}

void FillWhite(int left, int top, int w, int h, Canvas* canvas) {
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(canvas->width, left + w), y1 = std::min(canvas->height, top + h);
  for (int y = y0; y < y1; ++y) {
    uint16_t* row = canvas->pixels.data() + static_cast<size_t>(y) * canvas->width;
    std::fill(row + x0, row + std::max(x0, x1), kWhite555);
  }
}

void MakeDib(const Canvas& canvas, std::vector<uint8_t>* bits) {
  const size_t stride = DibStride(canvas.width);
  bits->assign(stride * canvas.height, 0);
  for (int y = 0; y < canvas.height; ++y) {
    const uint16_t* src = canvas.pixels.data() + static_cast<size_t>(y) * canvas.width;
    uint8_t* dst = bits->data() + stride * static_cast<size_t>(canvas.height - 1 - y);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(dst, src, static_cast<size_t>(canvas.width) * 2);
    } else {
      for (int x = 0; x < canvas.width; ++x) StoreLe16(dst + 2 * x, src[x]);
    }
  }
}

}  // namespace

void ComposeFrames(int width, int height, const std::vector<image::Picture>& pictures, std::vector<GifFrame>* frames,
                   size_t max_bytes) {
  if (width <= 0 || height <= 0) return;
  const size_t frame_bytes = DibStride(width) * static_cast<size_t>(height);
  Canvas prefix{width, height, std::vector<uint16_t>(static_cast<size_t>(width) * height, kWhite555)};
  Canvas canvas = prefix;
  size_t used = 0;
  for (size_t n = 0; n < frames->size() && n < pictures.size(); ++n) {
    GifFrame& f = (*frames)[n];
    canvas.pixels = prefix.pixels;
    Draw(pictures[n], f.left, f.top, f.width, f.height, &canvas);
    if (frame_bytes <= max_bytes - used) {
      MakeDib(canvas, &f.bits);
      used += frame_bytes;
    }
    switch (f.disposal) {
      case 0:
      case 1: std::swap(prefix.pixels, canvas.pixels); break;  // the canvas is prefix + frame n
      case 2: FillWhite(f.left, f.top, f.width, f.height, &prefix); break;
      default: break;  // as if frame n had not been drawn
    }
  }
}

}  // namespace miravo
