/*
 * Appends each GIF block to one growing byte vector as soon as its method is called, so the order
 * of the calls is the order in the file. The constructor writes the signature and screen
 * descriptor, the chained methods add blocks, and Trailer ends the stream. Nothing checks that
 * order or the argument ranges, which lets callers build malformed files on purpose. Pixel data
 * goes through a small bit packer and is then cut into length-prefixed sub-blocks.
 */
#include "testing/gif/gif_builder.h"

#include <algorithm>

namespace miravo::testing {
namespace {

constexpr int kCodeSize = 8;                 // LZW minimum code size: 8-bit indices
constexpr int kClear = 1 << kCodeSize;       // 256
constexpr int kEnd = kClear + 1;             // 257
// A decoder adds a table entry for each code after the first one following a clear, starting at
// 258. After 252 pixels the last entry is 508, still short of the 512 that would widen the codes
// to 10 bits.
constexpr int kPixelsPerClear = kClear - 4;  // the code width stays 9 bits

// Packs codes least significant bit first, as GIF requires. Fewer than 8 bits stay pending between
// calls, so a 9-bit code always fits the accumulator. Put(256, 9) emits 0x00 and keeps one set
// bit; Put(5, 9) then emits 0x0B and keeps two zero bits.
class BitWriter {
 public:
  void Put(int code, int bits) {
    acc_ |= static_cast<uint32_t>(code) << count_;
    count_ += bits;
    while (count_ >= 8) {
      out.push_back(static_cast<uint8_t>(acc_ & 0xFF));
      acc_ >>= 8;
      count_ -= 8;
    }
  }
  void Flush() {
    if (count_ > 0) out.push_back(static_cast<uint8_t>(acc_ & 0xFF));
    acc_ = 0;
    count_ = 0;
  }
  std::vector<uint8_t> out;

 private:
  uint32_t acc_ = 0;
  int count_ = 0;
};

}  // namespace

GifBuilder::GifBuilder(int width, int height, const std::vector<uint32_t>& palette, bool gif87) {
  const std::string signature = gif87 ? "GIF87a" : "GIF89a";
  bytes_.assign(signature.begin(), signature.end());
  Le16(width);
  Le16(height);
  const int bits = palette.empty() ? 0 : TableBits(palette.size());
  // The low three bits hold the table size as bits - 1: four colours give bits = 2 and the byte
  // 0xF1.
  bytes_.push_back(static_cast<uint8_t>(palette.empty() ? 0 : (0x80 | 0x70 | (bits - 1))));
  bytes_.push_back(0);  // background colour index
  bytes_.push_back(0);  // pixel aspect ratio
  if (!palette.empty()) ColorTable(palette, bits);
}

GifBuilder& GifBuilder::GraphicControl(int disposal, int delay_cs, int transparent) {
  bytes_.insert(bytes_.end(), {0x21, 0xF9, 0x04});
  // Disposal sits in bits 2 to 4 and the transparency flag in bit 0, so disposal 2 with a
  // transparent index gives 0x09. A negative index clears the flag.
  bytes_.push_back(static_cast<uint8_t>(((disposal & 7) << 2) | (transparent >= 0 ? 1 : 0)));
  Le16(delay_cs);
  bytes_.push_back(static_cast<uint8_t>(transparent >= 0 ? transparent : 0));
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Comment(const std::string& text) {
  bytes_.insert(bytes_.end(), {0x21, 0xFE});
  // A sub-block's length is one byte, hence the cut at 255: 300 characters become blocks of 255
  // and 45, then the zero terminator.
  for (size_t i = 0; i < text.size(); i += 255) {
    const size_t n = std::min<size_t>(255, text.size() - i);
    bytes_.push_back(static_cast<uint8_t>(n));
    bytes_.insert(bytes_.end(), text.begin() + static_cast<long>(i), text.begin() + static_cast<long>(i + n));
  }
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Loop() {
  const std::string id = "NETSCAPE2.0";
  bytes_.insert(bytes_.end(), {0x21, 0xFF, 0x0B});
  bytes_.insert(bytes_.end(), id.begin(), id.end());
  bytes_.insert(bytes_.end(), {0x03, 0x01, 0x00, 0x00, 0x00});
  return *this;
}

GifBuilder& GifBuilder::Image(int left, int top, int w, int h, const std::vector<uint8_t>& indices,
                              const std::vector<uint32_t>& local_palette, bool interlaced) {
  bytes_.push_back(0x2C);
  Le16(left);
  Le16(top);
  Le16(w);
  Le16(h);
  const int bits = local_palette.empty() ? 0 : TableBits(local_palette.size());
  bytes_.push_back(static_cast<uint8_t>((local_palette.empty() ? 0 : (0x80 | (bits - 1))) | (interlaced ? 0x40 : 0)));
  if (!local_palette.empty()) ColorTable(local_palette, bits);

  std::vector<int> rows;
  if (interlaced) {
    // For h = 10 the rows go out as 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9.
    for (int pass = 0; pass < 4; ++pass) {
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int y = kStart[pass]; y < h; y += kStep[pass]) rows.push_back(y);
    }
  } else {
    for (int y = 0; y < h; ++y) rows.push_back(y);
  }
  BitWriter lzw;
  // Starting at the limit makes the first pixel emit a clear code before it.
  int since_clear = kPixelsPerClear;
  for (int y : rows) {
    for (int x = 0; x < w; ++x) {
      if (since_clear == kPixelsPerClear) {
        lzw.Put(kClear, kCodeSize + 1);
        since_clear = 0;
      }
      // The index follows the real row y, so callers pass rows top first even when interlaced;
      // missing pixels are coded as 0.
      const size_t i = static_cast<size_t>(y) * w + x;
      lzw.Put(i < indices.size() ? indices[i] : 0, kCodeSize + 1);
      ++since_clear;
    }
  }
  lzw.Put(kEnd, kCodeSize + 1);
  lzw.Flush();
  bytes_.push_back(kCodeSize);
  for (size_t i = 0; i < lzw.out.size(); i += 255) {
    const size_t n = std::min<size_t>(255, lzw.out.size() - i);
    bytes_.push_back(static_cast<uint8_t>(n));
    bytes_.insert(bytes_.end(), lzw.out.begin() + static_cast<long>(i), lzw.out.begin() + static_cast<long>(i + n));
  }
  bytes_.push_back(0);
  return *this;
}

GifBuilder& GifBuilder::Trailer() {
  bytes_.push_back(0x3B);
  return *this;
}

GifBuilder& GifBuilder::Raw(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

void GifBuilder::Le16(int v) {
  bytes_.push_back(static_cast<uint8_t>(v & 0xFF));
  bytes_.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void GifBuilder::ColorTable(const std::vector<uint32_t>& palette, int size_bits) {
  // Fills up to the announced size with black; entries past 256 are left out because TableBits
  // stops at 8.
  for (int i = 0; i < (1 << size_bits); ++i) {
    const uint32_t c = static_cast<size_t>(i) < palette.size() ? palette[i] : 0;
    bytes_.push_back(static_cast<uint8_t>(c >> 16));
    bytes_.push_back(static_cast<uint8_t>(c >> 8));
    bytes_.push_back(static_cast<uint8_t>(c));
  }
}

int GifBuilder::TableBits(size_t colors) {
  int bits = 1;
  while ((size_t{1} << bits) < colors && bits < 8) ++bits;
  return bits;
}

}  // namespace miravo::testing
