#include "platform/image/picture.h"

#include <cstring>

#include "base/byte_order.h"

namespace miravo::image {

PictureFormat SniffPicture(std::span<const uint8_t> data) {
  if (data.size() >= 6 && std::memcmp(data.data(), "GIF8", 4) == 0 && (data[4] == '7' || data[4] == '9') &&
      data[5] == 'a') {
    return PictureFormat::kGif;
  }
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return PictureFormat::kJpeg;
  if (data.size() >= 2 && data[0] == 'B' && data[1] == 'M') return PictureFormat::kBmp;
  return PictureFormat::kUnknown;
}

bool SizeWithin(int64_t width, int64_t height, const PictureLimits& limits) {
  return width > 0 && height > 0 && width <= limits.max_side && height <= limits.max_side &&
         width * height <= limits.max_pixels;
}

bool DecodePicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out) {
  switch (SniffPicture(data)) {
    case PictureFormat::kGif: return DecodeGifPicture(data, limits, out);
    case PictureFormat::kJpeg: return DecodeJpegPicture(data, limits, out);
    case PictureFormat::kBmp: return DecodeBmpPicture(data, limits, out);
    case PictureFormat::kUnknown: break;
  }
  return false;
}

namespace {

// Header sizes and compressions of the bitmap format. wire format: do not renumber
constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;

// One channel of a BI_BITFIELDS mask: shift to its lowest bit and its width, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  int bits = 0;
  explicit Channel(uint32_t m) : mask(m) {
    if (m == 0) return;
    while (((m >> shift) & 1) == 0) ++shift;
    while (shift + bits < 32 && ((m >> (shift + bits)) & 1) != 0) ++bits;
  }
  uint32_t Read(uint32_t v) const {
    if (bits == 0) return 0;
    const uint32_t c = (v & mask) >> shift;
    if (bits >= 8) return c >> (bits - 8);
    const uint32_t max = (1u << bits) - 1;
    return (c * 255 + max / 2) / max;
  }
};

}  // namespace

bool DecodeBmpPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out) {
  if (data.size() < kFileHeaderSize + 4 || data[0] != 'B' || data[1] != 'M') return false;
  const uint8_t* p = data.data();
  const uint32_t pixel_offset = LoadLe32(p + 10);
  const uint8_t* info = p + kFileHeaderSize;
  const size_t after_file_header = data.size() - kFileHeaderSize;
  const uint32_t header_size = LoadLe32(info);
  if (header_size > after_file_header) return false;
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bit_count = 0;
  uint32_t compression = kBiRgb;
  uint32_t colors_used = 0;
  size_t palette_entry = 4;
  if (header_size == kCoreHeaderSize) {
    width = LoadLe16(info + 4);
    height = static_cast<int16_t>(LoadLe16(info + 8));
    bit_count = LoadLe16(info + 10);
    palette_entry = 3;
  } else if (header_size >= 40) {
    width = static_cast<int32_t>(LoadLe32(info + 4));
    height = static_cast<int32_t>(LoadLe32(info + 8));
    bit_count = LoadLe16(info + 14);
    compression = LoadLe32(info + 16);
    colors_used = LoadLe32(info + 32);
  } else {
    return false;
  }
  const bool top_down = height < 0;
  if (top_down) height = -height;
  if (!SizeWithin(width, height, limits)) return false;

  uint32_t masks[4] = {0, 0, 0, 0};
  size_t after_header = kFileHeaderSize + header_size;
  if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
    if (bit_count != 16 && bit_count != 32) return false;
    const int count = compression == kBiAlphaBitfields ? 4 : 3;
    if (header_size >= 40 + 4u * count) {
      for (int i = 0; i < count; ++i) masks[i] = LoadLe32(info + 40 + 4 * i);
    } else {
      if (data.size() < after_header + 4u * count) return false;
      for (int i = 0; i < count; ++i) masks[i] = LoadLe32(p + after_header + 4 * i);
      after_header += 4u * count;
    }
  } else if (compression != kBiRgb) {
    return false;  // run-length and embedded formats are not read
  } else if (bit_count == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else if (bit_count == 32 || bit_count == 24) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  if (bit_count != 1 && bit_count != 4 && bit_count != 8 && bit_count != 16 && bit_count != 24 && bit_count != 32) {
    return false;
  }

  std::vector<uint32_t> palette;
  if (bit_count <= 8) {
    const uint32_t max_colors = 1u << bit_count;
    const uint32_t count = colors_used == 0 || colors_used > max_colors ? max_colors : colors_used;
    if (data.size() < after_header || (data.size() - after_header) / palette_entry < count) return false;
    palette.resize(max_colors, 0xFF000000);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = p + after_header + i * palette_entry;
      palette[i] = 0xFF000000u | (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
    }
  }

  const uint64_t stride = ((static_cast<uint64_t>(width) * bit_count + 31) / 32) * 4;
  const uint64_t pixel_bytes = stride * static_cast<uint64_t>(height);
  if (pixel_offset > data.size() || data.size() - pixel_offset < pixel_bytes) return false;

  const Channel red(masks[0]), green(masks[1]), blue(masks[2]);
  Picture picture;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  picture.pixels.resize(static_cast<size_t>(width * height));
  for (int64_t row = 0; row < height; ++row) {
    const uint8_t* src = p + pixel_offset + stride * static_cast<uint64_t>(row);
    const int64_t y = top_down ? row : height - 1 - row;
    uint32_t* dst = picture.pixels.data() + y * width;
    for (int64_t x = 0; x < width; ++x) {
      uint32_t argb = 0;
      switch (bit_count) {
        case 1: argb = palette[(src[x >> 3] >> (7 - (x & 7))) & 1]; break;
        case 4: argb = palette[(src[x >> 1] >> ((x & 1) != 0 ? 0 : 4)) & 0x0F]; break;
        case 8: argb = palette[src[x]]; break;
        default: {
          uint32_t v = 0;
          if (bit_count == 16) v = LoadLe16(src + 2 * x);
          else if (bit_count == 24) v = uint32_t{src[3 * x]} | (uint32_t{src[3 * x + 1]} << 8) | (uint32_t{src[3 * x + 2]} << 16);
          else v = LoadLe32(src + 4 * x);
          argb = 0xFF000000u | (red.Read(v) << 16) | (green.Read(v) << 8) | blue.Read(v);
        }
      }
      dst[x] = argb;
    }
  }
  *out = std::move(picture);
  return true;
}

}  // namespace miravo::image
