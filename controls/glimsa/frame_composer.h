// Composing the frames of an animated picture: every frame becomes a picture of the whole
// logical screen, made once at load time as a 16-bit device-independent bitmap.
//
// Frame n is the white canvas, then for every earlier frame j its disposal rule (0 or 1:
// j drawn; 2: j's rectangle filled white; others: nothing), then frame n drawn. The rules
// of frames 0..n-1 do not depend on n, so one prefix canvas carries them from frame to
// frame and composing costs one pass per frame, not one per pair of frames:
//
//   prefix ── copy ──▶ canvas ── draw n ──▶ DIB of frame n
//   prefix ── rule of n ──▶ prefix for n+1
//
// DIB layout: bottom-up rows (the last row of the picture first), 16 bits per pixel
// BI_RGB (x-r5-g5-b5, little-endian), each row padded to a multiple of 4 bytes.
// Drawing a picture skips its transparent pixels and scales it to the frame's rectangle
// (nearest pixel); what falls outside the screen is clipped.
//
// Threading: FrameComposer is used by one thread at a time; ComposeFrames is a pure
// function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/image/picture.h"

namespace miravo {

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  int delay_ms = 0;
  int disposal = 0;
  // The composed frame (DibStride(screen width) × screen height bytes); empty when it could
  // not be made.
  std::vector<uint8_t> bits;
};

// Bytes of one DIB row of `width` 16-bit pixels.
constexpr size_t DibStride(int width) { return ((static_cast<size_t>(width) * 16 + 31) >> 5) << 2; }
// 0xAARRGGBB to x-r5-g5-b5: the top five bits of each channel.
constexpr uint16_t To555(uint32_t argb) {
  return static_cast<uint16_t>(((argb >> 9) & 0x7C00) | ((argb >> 6) & 0x03E0) | ((argb >> 3) & 0x001F));
}
inline constexpr uint16_t kWhite555 = 0x7FFF;

// A top-down canvas of 16-bit pixels.
struct ComposerCanvas {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> pixels;
};

// Composes the frames of one screen in order, one at a time, so that a caller can decode
// a frame, compose it and drop its picture before decoding the next: only the two
// canvases, one picture and the DIBs made so far are ever held.
//
// Memory: `max_bytes` covers the two canvases (prefix and working canvas, 2 bytes per
// screen pixel each) and every DIB made; `Fits` tells before a decode whether one more
// DIB would still fit beside a picture of the given size being decoded.
class FrameComposer {
 public:
  FrameComposer(int width, int height, size_t max_bytes);
  FrameComposer(const FrameComposer&) = delete;
  FrameComposer& operator=(const FrameComposer&) = delete;

  // Bytes a decoded picture of `pixels` pixels takes while it is made (32-bit pixels and
  // the decoder's 8-bit indices).
  static constexpr size_t PictureBytes(int64_t pixels) { return static_cast<size_t>(pixels) * 5; }
  // Bytes of one composed DIB of this screen.
  size_t frame_bytes() const { return frame_bytes_; }
  // Whether a frame whose picture has `picture_pixels` pixels can still be decoded and
  // get its DIB within the budget. False for every frame once the budget is used up.
  bool Fits(int64_t picture_pixels) const;

  // Composes the next frame: draws `picture` into `frame`'s rectangle and, when its DIB
  // fits the budget, stores it in frame->bits (left empty otherwise). The frame's
  // disposal rule is applied for the frames after it in either case.
  void Add(const image::Picture& picture, GifFrame* frame);

 private:
  const size_t max_bytes_;
  size_t frame_bytes_ = 0;
  size_t used_ = 0;  // canvases and DIBs
  ComposerCanvas prefix_;
  ComposerCanvas canvas_;
};

// Composes frames[i] with pictures[i] on a width × height screen and stores the DIBs in
// frames[i].bits. Frames whose DIB would take the total past `max_bytes` get no bits.
// (FrameComposer with every picture decoded beforehand.)
void ComposeFrames(int width, int height, const std::vector<image::Picture>& pictures, std::vector<GifFrame>* frames,
                   size_t max_bytes);

}  // namespace miravo
