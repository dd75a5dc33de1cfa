#include "platform/image/picture.h"

#include <cstring>
#include <vector>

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

// What the headers say: the picture's size and layout, where its pixels start.
struct BmpLayout {
  uint32_t pixel_offset = 0;  // from the file's start
  size_t after_header = 0;    // the first byte after the headers (and BI_BITFIELDS masks)
  int64_t width = 0;
  int64_t height = 0;         // positive; `top_down` keeps the sign's meaning
  bool top_down = false;
  uint32_t bit_count = 0;
  uint32_t compression = kBiRgb;
  uint32_t colors_used = 0;
  size_t palette_entry = 4;   // bytes: RGBQUAD, or RGBTRIPLE after a core header
  uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha (16 and 32 bits)
};

// BITMAPFILEHEADER and the core or info header: size and depth, checked against `limits`.
bool ReadBmpHeader(std::span<const uint8_t> data, const PictureLimits& limits, BmpLayout* layout) {
  if (data.size() < kFileHeaderSize + 4 || data[0] != 'B' || data[1] != 'M') return false;
  const uint8_t* info = data.data() + kFileHeaderSize;
  const uint32_t header_size = LoadLe32(info);
  if (header_size > data.size() - kFileHeaderSize) return false;
  layout->pixel_offset = LoadLe32(data.data() + 10);
  layout->after_header = kFileHeaderSize + header_size;
  if (header_size == kCoreHeaderSize) {
    layout->width = LoadLe16(info + 4);
    layout->height = static_cast<int16_t>(LoadLe16(info + 8));
    layout->bit_count = LoadLe16(info + 10);
    layout->palette_entry = 3;
  } else if (header_size >= 40) {
    layout->width = static_cast<int32_t>(LoadLe32(info + 4));
    layout->height = static_cast<int32_t>(LoadLe32(info + 8));
    layout->bit_count = LoadLe16(info + 14);
    layout->compression = LoadLe32(info + 16);
    layout->colors_used = LoadLe32(info + 32);
  } else {
    return false;
  }
  layout->top_down = layout->height < 0;
  if (layout->top_down) layout->height = -layout->height;
  return SizeWithin(layout->width, layout->height, limits);
}

// The channel masks: BI_BITFIELDS's own (in a long info header or after a short one), else
// the defaults of the depth. False for a compression or depth that is not read.
bool ReadBmpMasks(std::span<const uint8_t> data, BmpLayout* layout) {
  const uint32_t bits = layout->bit_count;
  uint32_t* masks = layout->masks;
  if (layout->compression == kBiBitfields || layout->compression == kBiAlphaBitfields) {
    if (bits != 16 && bits != 32) return false;
    const int count = layout->compression == kBiAlphaBitfields ? 4 : 3;
    const size_t header_size = layout->after_header - kFileHeaderSize;
    if (header_size >= 40 + 4u * count) {
      for (int i = 0; i < count; ++i) masks[i] = LoadLe32(data.data() + kFileHeaderSize + 40 + 4 * i);
    } else {
      if (data.size() < layout->after_header + 4u * count) return false;
      for (int i = 0; i < count; ++i) masks[i] = LoadLe32(data.data() + layout->after_header + 4 * i);
      layout->after_header += 4u * count;
    }
  } else if (layout->compression != kBiRgb) {
    return false;  // run-length and embedded formats are not read
  } else if (bits == 16) {
    masks[0] = 0x7C00;
    masks[1] = 0x03E0;
    masks[2] = 0x001F;
  } else if (bits == 32 || bits == 24) {
    masks[0] = 0x00FF0000;
    masks[1] = 0x0000FF00;
    masks[2] = 0x000000FF;
  }
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// The colour table of a depth up to 8 bits: every index of the depth has an entry (those
// the file leaves out are opaque black). False when the file is too short for it.
bool ReadBmpPalette(std::span<const uint8_t> data, const BmpLayout& layout, std::vector<uint32_t>* palette) {
  if (layout.bit_count > 8) return true;
  const uint32_t max_colors = 1u << layout.bit_count;
  const uint32_t count = layout.colors_used == 0 || layout.colors_used > max_colors ? max_colors : layout.colors_used;
  if (data.size() < layout.after_header || (data.size() - layout.after_header) / layout.palette_entry < count) {
    return false;
  }
  palette->assign(max_colors, 0xFF000000);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = data.data() + layout.after_header + i * layout.palette_entry;
    (*palette)[i] = 0xFF000000u | (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
  }
  return true;
}

// Turns one stored row into `width` pixels.
class BmpRowDecoder {
 public:
  BmpRowDecoder(const BmpLayout& layout, const std::vector<uint32_t>& palette)
      : bits_(layout.bit_count),
        palette_(palette),
        red_(layout.masks[0]),
        green_(layout.masks[1]),
        blue_(layout.masks[2]) {}

  void Decode(const uint8_t* src, int64_t width, uint32_t* dst) const {
    for (int64_t x = 0; x < width; ++x) dst[x] = Pixel(src, x);
  }

 private:
  uint32_t Pixel(const uint8_t* src, int64_t x) const {
    switch (bits_) {
      case 1: return palette_[(src[x >> 3] >> (7 - (x & 7))) & 1];
      case 4: return palette_[(src[x >> 1] >> ((x & 1) != 0 ? 0 : 4)) & 0x0F];
      case 8: return palette_[src[x]];
      default: break;
    }
    uint32_t v = 0;
    if (bits_ == 16) v = LoadLe16(src + 2 * x);
    else if (bits_ == 24) v = uint32_t{src[3 * x]} | (uint32_t{src[3 * x + 1]} << 8) | (uint32_t{src[3 * x + 2]} << 16);
    else v = LoadLe32(src + 4 * x);
    return 0xFF000000u | (red_.Read(v) << 16) | (green_.Read(v) << 8) | blue_.Read(v);
  }

  const uint32_t bits_;
  const std::vector<uint32_t>& palette_;
  const Channel red_, green_, blue_;
};

}  // namespace

bool DecodeBmpPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out) {
  BmpLayout layout;
  std::vector<uint32_t> palette;
  if (!ReadBmpHeader(data, limits, &layout) || !ReadBmpMasks(data, &layout) ||
      !ReadBmpPalette(data, layout, &palette)) {
    return false;
  }
  const uint64_t stride = ((static_cast<uint64_t>(layout.width) * layout.bit_count + 31) / 32) * 4;
  const uint64_t pixel_bytes = stride * static_cast<uint64_t>(layout.height);
  if (layout.pixel_offset > data.size() || data.size() - layout.pixel_offset < pixel_bytes) return false;

  const BmpRowDecoder rows(layout, palette);
  Picture picture;
  picture.width = static_cast<int>(layout.width);
  picture.height = static_cast<int>(layout.height);
  picture.pixels.resize(static_cast<size_t>(layout.width * layout.height));
  for (int64_t row = 0; row < layout.height; ++row) {
    const uint8_t* src = data.data() + layout.pixel_offset + stride * static_cast<uint64_t>(row);
    const int64_t y = layout.top_down ? row : layout.height - 1 - row;
    rows.Decode(src, layout.width, picture.pixels.data() + y * layout.width);
  }
  *out = std::move(picture);
  return true;
}

}  // namespace miravo::image
