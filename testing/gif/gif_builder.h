// Writes GIF files byte by byte from the format's layout, for tests, fuzz corpora and
// benchmarks of the picture code: header, logical screen, colour tables, graphic control,
// comment and loop extensions, images and the trailer, plus raw bytes for broken files.
// Pixels are coded with 8-bit LZW codes and a clear code every 252 pixels, so the coder
// stays trivially correct (no string table) and independent of any decoder.
//
// Threading: a value; one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace miravo::testing {

class GifBuilder {
 public:
  // The signature ("GIF89a", or "GIF87a" when `gif87`), the logical screen descriptor and
  // a global colour table of `palette` (0xRRGGBB; padded to a power of two; none when empty).
  GifBuilder(int width, int height, const std::vector<uint32_t>& palette, bool gif87 = false);

  // Graphic control extension: disposal method (0-7), delay in hundredths of a second,
  // transparent colour index or -1.
  GifBuilder& GraphicControl(int disposal, int delay_cs, int transparent = -1);
  GifBuilder& Comment(const std::string& text);
  // The application extension that asks for endless looping.
  GifBuilder& Loop();
  // An image of w × h colour indices (rows top first) at (left, top); `local_palette`
  // gives it its own table; `interlaced` writes the rows in the four interlace passes.
  GifBuilder& Image(int left, int top, int w, int h, const std::vector<uint8_t>& indices,
                    const std::vector<uint32_t>& local_palette = {}, bool interlaced = false);
  GifBuilder& Trailer();
  GifBuilder& Raw(const std::vector<uint8_t>& bytes);

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  void Le16(int v);
  void ColorTable(const std::vector<uint32_t>& palette, int size_bits);
  static int TableBits(size_t colors);

  std::vector<uint8_t> bytes_;
};

}  // namespace miravo::testing
