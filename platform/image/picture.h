// Picture loading: a GIF (its first image), JPEG or BMP file's bytes decoded to 32-bit
// pixels with a transparency bit, for controls that show pictures. The format is told
// by the data's signature, never by a file name.
//
//   bytes ──DecodePicture──▶ Picture{width, height, pixels 0xAARRGGBB, top row first}
//
// Sizes come from the file's own header, so they are checked against PictureLimits
// before anything is allocated: a header that asks for more fails the decode.
//
// Threading: pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace miravo::image {

struct PictureLimits {
  // Longest side in pixels a header may declare; larger is a hostile or broken file, not
  // a picture anyone shows in a control.
  int max_side = 8192;
  // Most pixels of one picture (64 MiB of 32-bit pixels).
  int64_t max_pixels = int64_t{16} << 20;
  // Most scans of a progressive JPEG. Encoders write about ten; every further scan costs
  // a pass over all coefficients (about 2 ms for 4 Mpx), so thousands of repeated tiny
  // scans burn minutes of CPU with a small file, and such a picture is refused.
  int max_jpeg_scans = 100;
};

enum class PictureFormat { kUnknown, kGif, kJpeg, kBmp };

struct Picture {
  int width = 0;
  int height = 0;
  // width × height pixels, rows top first; alpha is 0 (transparent) or 0xFF.
  std::vector<uint32_t> pixels;

  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + x]; }
  static constexpr bool IsOpaque(uint32_t p) { return (p >> 24) != 0; }
};

PictureFormat SniffPicture(std::span<const uint8_t> data);

// True when the sides are positive and within the limits.
bool SizeWithin(int64_t width, int64_t height, const PictureLimits& limits);

// Decodes the data as the format its signature names. False (and `out` unchanged) for
// an unknown format, a broken or truncated file, or sizes beyond `limits`.
// GIF: the first image of the file at its own size, its graphic control extension's
// transparent colour transparent; the logical screen must be within the limits too.
[[nodiscard]] bool DecodePicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out);

[[nodiscard]] bool DecodeGifPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out);
[[nodiscard]] bool DecodeJpegPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out);
// BITMAPFILEHEADER + BITMAPCOREHEADER or BITMAPINFOHEADER (40, 52, 56, 108, 124 bytes);
// 1, 4, 8, 16, 24 and 32 bits per pixel, BI_RGB or BI_BITFIELDS, bottom-up or top-down.
// Run-length compressed bitmaps are refused.
[[nodiscard]] bool DecodeBmpPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out);

}  // namespace miravo::image
