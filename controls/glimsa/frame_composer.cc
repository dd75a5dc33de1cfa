/*
 * Turns decoded pictures into whole-screen bitmaps within a byte budget. FrameComposer keeps two
 * canvases: Add copies the prefix into the working canvas, draws the frame there, stores the DIB
 * if the budget allows, then updates the prefix for the next frame. Frames must therefore be added
 * in order and once each, even those whose DIB no longer fits. ComposeFrames runs the same steps
 * over pictures already decoded.
 */
#include "controls/glimsa/frame_composer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/byte_order.h"

namespace miravo {
namespace {

using Canvas = ComposerCanvas;

// Draws `picture` scaled into the rectangle (left, top, w, h), skipping transparent pixels.
void Draw(const image::Picture& picture, int left, int top, int w, int h, Canvas* canvas) {
  if (w <= 0 || h <= 0 || picture.width <= 0 || picture.height <= 0) return;
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(canvas->width, left + w), y1 = std::min(canvas->height, top + h);
  const bool same_size = picture.width == w && picture.height == h;  // the usual GIF frame
  for (int y = y0; y < y1; ++y) {
    // Row 5 of a rectangle 8 high over a picture 4 high reads row 5 * 4 / 8 = 2. Since y - top
    // stays below h, the result stays below the picture's height.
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
    // A rectangle wholly to the right of the canvas has x0 above x1; the max makes that an empty
    // range, not a reversed one.
    std::fill(row + x0, row + std::max(x0, x1), kWhite555);
  }
}

void MakeDib(const Canvas& canvas, std::vector<uint8_t>* bits) {
  const size_t stride = DibStride(canvas.width);
  // Zeroing also sets the row padding: 3 pixels fill 6 bytes of a stride of 8.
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

FrameComposer::FrameComposer(int width, int height, size_t max_bytes) : max_bytes_(max_bytes) {
  if (width <= 0 || height <= 0) return;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  frame_bytes_ = DibStride(width) * static_cast<size_t>(height);
  // The canvases come out of the budget first; a screen whose canvases alone do not fit
  // composes nothing.
  if (pixels * 2 * sizeof(uint16_t) > max_bytes_) {
    // Marks the budget as spent, so Fits refuses every frame; the canvases stay empty and Add
    // returns at once.
    used_ = max_bytes_;
    return;
  }
  used_ = pixels * 2 * sizeof(uint16_t);
  prefix_ = Canvas{width, height, std::vector<uint16_t>(pixels, kWhite555)};
  canvas_ = prefix_;
}

bool FrameComposer::Fits(int64_t picture_pixels) const {
  if (frame_bytes_ == 0 || picture_pixels < 0 || used_ >= max_bytes_) return false;
  const size_t left = max_bytes_ - used_;
  // The order of the tests keeps the subtractions from wrapping. With 60000 bytes left and a
  // 20000-byte DIB, the picture may take 40000 bytes, or 8000 pixels.
  return frame_bytes_ <= left && PictureBytes(picture_pixels) <= left - frame_bytes_;
}

void FrameComposer::Add(const image::Picture& picture, GifFrame* f) {
  if (prefix_.pixels.empty()) return;
  canvas_.pixels = prefix_.pixels;
  Draw(picture, f->left, f->top, f->width, f->height, &canvas_);
  if (frame_bytes_ <= max_bytes_ - used_) {
    MakeDib(canvas_, &f->bits);
    used_ += frame_bytes_;
  }
  switch (f->disposal) {
    case 0:
    // Swapping saves a copy; the old prefix left in canvas_ is overwritten by the next Add.
    case 1: std::swap(prefix_.pixels, canvas_.pixels); break;  // the canvas is prefix + frame n
    case 2: FillWhite(f->left, f->top, f->width, f->height, &prefix_); break;
    default: break;  // as if frame n had not been drawn
  }
}

void ComposeFrames(int width, int height, const std::vector<image::Picture>& pictures, std::vector<GifFrame>* frames,
                   size_t max_bytes) {
  // The pictures are held already; the budget here is for the DIBs alone.
  const size_t canvases = static_cast<size_t>(std::max(width, 0)) * static_cast<size_t>(std::max(height, 0)) * 4;
  // The constructor charges the canvases to the budget, so their bytes are added here; the sum is
  // capped at SIZE_MAX instead of wrapping.
  FrameComposer composer(width, height, max_bytes > SIZE_MAX - canvases ? SIZE_MAX : max_bytes + canvases);
  for (size_t n = 0; n < frames->size() && n < pictures.size(); ++n) composer.Add(pictures[n], &(*frames)[n]);
}

}  // namespace miravo
