// Picture loading: bitmaps written byte by byte in every depth and orientation, JPEG files
// made by ImageMagick, GIFs written by the test's own builder; and headers that ask for
// more than the limits, or run past the data, fail without allocating.
#include "platform/image/picture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "testing/gif/gif_builder.h"

namespace miravo::image {
namespace {

using testing::GifBuilder;

constexpr uint32_t kRed = 0xFFFF0000, kGreen = 0xFF00FF00, kBlue = 0xFF0000FF, kWhite = 0xFFFFFFFF,
                   kBlack = 0xFF000000;

void Le16(std::vector<uint8_t>* b, int v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Le32(std::vector<uint8_t>* b, int64_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A bitmap file: the file header, a 40-byte info header, the palette or masks, the rows
// exactly as given (the caller pads them).
std::vector<uint8_t> Bmp(int32_t width, int32_t height, int bits, uint32_t compression,
                         const std::vector<uint32_t>& table, const std::vector<uint8_t>& rows) {
  std::vector<uint8_t> b = {'B', 'M'};
  const uint32_t offset = 14 + 40 + 4 * static_cast<uint32_t>(table.size());
  Le32(&b, offset + rows.size());
  Le32(&b, 0);
  Le32(&b, offset);
  Le32(&b, 40);
  Le32(&b, width);
  Le32(&b, height);
  Le16(&b, 1);
  Le16(&b, bits);
  Le32(&b, compression);
  Le32(&b, static_cast<int64_t>(rows.size()));
  Le32(&b, 2835);
  Le32(&b, 2835);
  Le32(&b, compression == 3 ? 0 : static_cast<int64_t>(table.size()));
  Le32(&b, 0);
  for (uint32_t e : table) Le32(&b, e);
  b.insert(b.end(), rows.begin(), rows.end());
  return b;
}

std::vector<uint8_t> ReadTestFile(const std::string& name) {
  std::ifstream in(std::string(IMAGE_TESTDATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PictureTest : public ::testing::Test {
 protected:
  bool Decode(const std::vector<uint8_t>& data) { return DecodePicture(data, limits_, &picture_); }
  std::vector<uint32_t> Pixels() const { return picture_.pixels; }

  PictureLimits limits_;
  Picture picture_;
};

TEST_F(PictureTest, BitmapsOfEveryDepthAndOrientationDecode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    int width, height;
    std::vector<uint32_t> pixels;  // rows top first
  } cases[] = {
      // 24 bits, bottom-up: the first row in the file is the bottom row; rows padded to 4.
      {"24-bit bottom-up", Bmp(2, 2, 24, 0, {}, {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0}), 2, 2,
       {kBlue, kWhite, kRed, kGreen}},
      // 8 bits with a palette, top-down (negative height).
      {"8-bit top-down", Bmp(3, -1, 8, 0, {0x00FF0000, 0x0000FF00, 0x000000FF}, {2, 1, 0, 0}), 3, 1,
       {kBlue, kGreen, kRed}},
      {"1-bit", Bmp(9, 1, 1, 0, {0x00000000, 0x00FFFFFF}, {0xA0, 0x80, 0, 0}), 9, 1,
       {kWhite, kBlack, kWhite, kBlack, kBlack, kBlack, kBlack, kBlack, kWhite}},
      {"4-bit", Bmp(3, 1, 4, 0, {0, 0x00FF0000, 0x0000FF00}, {0x12, 0x00, 0, 0}), 3, 1, {kRed, kGreen, kBlack}},
      // 16 bits BI_RGB is 5-5-5: 0x7C00 red, 0x001F blue.
      {"16-bit 555", Bmp(2, 1, 16, 0, {}, {0x00, 0x7C, 0x1F, 0x00}), 2, 1, {kRed, kBlue}},
      // 16 bits BI_BITFIELDS 5-6-5: 0x07E0 green.
      {"16-bit 565 masks", Bmp(2, 1, 16, 3, {0xF800, 0x07E0, 0x001F}, {0xE0, 0x07, 0x00, 0xF8}), 2, 1,
       {kGreen, kRed}},
      {"32-bit", Bmp(1, 1, 32, 0, {}, {0x00, 0xFF, 0x00, 0x00}), 1, 1, {kGreen}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Decode(c.file)) << c.name;
    EXPECT_EQ(picture_.width, c.width) << c.name;
    EXPECT_EQ(picture_.height, c.height) << c.name;
    EXPECT_EQ(Pixels(), c.pixels) << c.name;
  }
}

TEST_F(PictureTest, BitmapsWrittenByImageMagickDecode) {
  struct Case {
    const char* file;
    int width, height;
    int x, y;
    uint32_t pixel;
    uint32_t corner;  // (0, 0)
  } cases[] = {
      {"magick_rgb24.bmp", 5, 3, 1, 1, kBlue, kRed},       {"magick_palette8.bmp", 5, 3, 1, 1, kBlue, kRed},
      {"magick_mono.bmp", 9, 2, 3, 1, kWhite, kBlack},     {"magick_rgb565.bmp", 4, 4, 2, 2, kGreen, kGreen},
      {"magick_argb32.bmp", 3, 3, 1, 1, kBlue, kBlue},  // a V5 header with bit masks
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Decode(ReadTestFile(c.file))) << c.file;
    EXPECT_EQ(picture_.width, c.width) << c.file;
    EXPECT_EQ(picture_.height, c.height) << c.file;
    EXPECT_EQ(picture_.At(c.x, c.y), c.pixel) << c.file << std::hex << " " << picture_.At(c.x, c.y);
    EXPECT_EQ(picture_.At(0, 0), c.corner) << c.file << std::hex << " " << picture_.At(0, 0);
  }
}

TEST_F(PictureTest, BitmapHeadersBeyondTheDataOrTheLimitsFail) {
  const std::vector<uint8_t> good = Bmp(2, 2, 24, 0, {}, std::vector<uint8_t>(16, 0));
  ASSERT_TRUE(Decode(good));
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"huge width", Bmp(1 << 20, 1, 24, 0, {}, std::vector<uint8_t>(16, 0))},
      {"too many pixels", Bmp(8000, 8000, 1, 0, {0, 0xFFFFFF}, std::vector<uint8_t>(16, 0))},
      {"zero height", Bmp(2, 0, 24, 0, {}, {})},
      {"pixels cut short", Bmp(2, 2, 24, 0, {}, std::vector<uint8_t>(15, 0))},
      {"run-length", Bmp(2, 2, 8, 1, {0, 0}, std::vector<uint8_t>(16, 0))},
      {"no such depth", Bmp(2, 2, 7, 0, {}, std::vector<uint8_t>(16, 0))},
      {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
  };
  for (const Case& c : cases) {
    Picture untouched;
    untouched.width = 77;
    EXPECT_FALSE(DecodePicture(c.file, limits_, &untouched)) << c.name;
    EXPECT_EQ(untouched.width, 77) << c.name;
  }
  // Every prefix of a good file fails or decodes; none reads past its end (ASan).
  for (size_t n = 0; n < good.size(); ++n) {
    Picture p;
    EXPECT_FALSE(DecodePicture(std::span(good.data(), n), limits_, &p)) << n;
  }
}

TEST_F(PictureTest, JpegFilesDecodeToTheirColours) {
  ASSERT_TRUE(Decode(ReadTestFile("red_blue_16x8.jpg")));
  EXPECT_EQ(picture_.width, 16);
  EXPECT_EQ(picture_.height, 8);
  auto near = [](uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16, 24}) {
      const int a = static_cast<int>((got >> shift) & 0xFF), b = static_cast<int>((want >> shift) & 0xFF);
      if (std::abs(a - b) > 8) return false;
    }
    return true;
  };
  EXPECT_TRUE(near(picture_.At(2, 3), kRed)) << std::hex << picture_.At(2, 3);
  EXPECT_TRUE(near(picture_.At(13, 5), kBlue)) << std::hex << picture_.At(13, 5);
  ASSERT_TRUE(Decode(ReadTestFile("green_progressive_8x8.jpg")));
  EXPECT_TRUE(near(picture_.At(4, 4), kGreen)) << std::hex << picture_.At(4, 4);
}

TEST_F(PictureTest, JpegHeadersBeyondTheLimitsOrCutShortFail) {
  std::vector<uint8_t> jpeg = ReadTestFile("red_blue_16x8.jpg");
  ASSERT_GT(jpeg.size(), 100u);
  // The frame header (FF C0) holds the height and width as big-endian 16-bit values.
  size_t sof = 0;
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) sof = i;
  }
  ASSERT_NE(sof, 0u);
  std::vector<uint8_t> huge = jpeg;
  huge[sof + 5] = 0xEA;  // 60000 × 60000
  huge[sof + 6] = 0x60;
  huge[sof + 7] = 0xEA;
  huge[sof + 8] = 0x60;
  EXPECT_FALSE(Decode(huge));
  EXPECT_FALSE(Decode(std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(sof))));
  EXPECT_FALSE(Decode({0xFF, 0xD8, 0xFF}));
}

// The progressive test file with its last scan repeated `repeats` more times before the
// end marker: every repeat is a valid scan that libjpeg reads in full (a bogus progression
// is only a warning to it).
std::vector<uint8_t> RepeatLastScan(const std::vector<uint8_t>& jpeg, int repeats) {
  size_t last_sos = 0, eoi = 0;
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] != 0xFF) continue;
    if (jpeg[i + 1] == 0xDA) last_sos = i;
    if (jpeg[i + 1] == 0xD9) eoi = i;
  }
  if (last_sos == 0 || eoi <= last_sos) return {};
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<long>(eoi));
  for (int r = 0; r < repeats; ++r) {
    out.insert(out.end(), jpeg.begin() + static_cast<long>(last_sos), jpeg.begin() + static_cast<long>(eoi));
  }
  out.insert(out.end(), jpeg.begin() + static_cast<long>(eoi), jpeg.end());
  return out;
}

// A scan bomb: 20,000 repeated scans in a small file took 39 s to decode. Scans past the
// limit refuse the picture at the first one too many; a file within it still decodes.
TEST_F(PictureTest, JpegWithTooManyScansIsRefused) {
  const std::vector<uint8_t> jpeg = ReadTestFile("green_progressive_8x8.jpg");
  const std::vector<uint8_t> within = RepeatLastScan(jpeg, 20);
  ASSERT_FALSE(within.empty());
  EXPECT_TRUE(Decode(within));
  EXPECT_FALSE(Decode(RepeatLastScan(jpeg, limits_.max_jpeg_scans)));
  EXPECT_FALSE(Decode(RepeatLastScan(jpeg, 5000)));
}

TEST_F(PictureTest, GifGivesItsFirstImageWithTheTransparentColour) {
  const std::vector<uint8_t> gif = GifBuilder(4, 3, {0xFF0000, 0x00FF00, 0x0000FF})
                                       .GraphicControl(0, 10, 2)
                                       .Image(1, 1, 3, 2, {0, 1, 2, 2, 1, 0})
                                       .Image(0, 0, 1, 1, {1})
                                       .Trailer()
                                       .bytes();
  ASSERT_TRUE(Decode(gif));
  EXPECT_EQ(picture_.width, 3);
  EXPECT_EQ(picture_.height, 2);
  EXPECT_EQ(Pixels(), (std::vector<uint32_t>{kRed, kGreen, 0, 0, kGreen, kRed}));

  // Interlaced rows land where they belong; a local table wins over the global one.
  std::vector<uint8_t> rows;
  for (int y = 0; y < 9; ++y) rows.push_back(static_cast<uint8_t>(y % 2));
  ASSERT_TRUE(Decode(GifBuilder(1, 9, {0xFF0000, 0x00FF00})
                         .Image(0, 0, 1, 9, rows, {0xFFFFFF, 0x000000}, true)
                         .Trailer()
                         .bytes()));
  ASSERT_EQ(picture_.height, 9);
  for (int y = 0; y < 9; ++y) EXPECT_EQ(picture_.At(0, y), y % 2 == 0 ? kWhite : kBlack) << y;
}

TEST_F(PictureTest, GifHeadersBeyondTheLimitsOrWithoutAnImageFail) {
  limits_.max_side = 100;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"huge screen", GifBuilder(60000, 60000, {0}).Image(0, 0, 1, 1, {0}).Trailer().bytes()},
      {"huge image", GifBuilder(10, 10, {0}).Image(0, 0, 5000, 10, {0}).Trailer().bytes()},
      {"no image", GifBuilder(10, 10, {0}).Comment("x").Trailer().bytes()},
      {"no colour table", GifBuilder(2, 2, {}).Image(0, 0, 2, 2, {0, 0, 0, 0}).Trailer().bytes()},
      {"cut in the image", GifBuilder(10, 10, {0}).Raw({0x2C, 0, 0, 0, 0, 10, 0, 10, 0, 0, 8, 5, 0}).bytes()},
  };
  for (const Case& c : cases) EXPECT_FALSE(Decode(c.file)) << c.name;
}

}  // namespace
}  // namespace miravo::image
