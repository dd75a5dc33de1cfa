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
// Threading: pure functions; any thread.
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

// Composes frames[i] with pictures[i] on a width × height screen and stores the DIBs in
// frames[i].bits. Frames whose DIB would take the total past `max_bytes` get no bits.
void ComposeFrames(int width, int height, const std::vector<image::Picture>& pictures, std::vector<GifFrame>* frames,
                   size_t max_bytes);

}  // namespace miravo
