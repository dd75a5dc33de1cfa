// The image control on GIFs written byte by byte: every composed frame compared pixel by
// pixel in the 16-bit DIB form (disposal 2 and 3, transparency), frames advanced by a
// fake clock through the ticker, still pictures (one frame, bytes after the trailer,
// bitmaps, JPEG), hostile headers and files that fail the load, and the real ticker
// thread.
#include "controls/glimsa/glimsa_control.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/gif/gif_builder.h"
#include "testing/heap/heap_meter.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using miravo::testing::GifBuilder;

// Palette of the test GIFs and the letters the expected pictures are written in.
const std::vector<uint32_t> kPalette = {0xFF0000, 0x00FF00, 0x0000FF, 0x000000};
constexpr int kR = 0, kG = 1, kB = 2, kK = 3;
const std::map<char, uint16_t> kLetters = {{'R', 0x7C00}, {'G', 0x03E0}, {'B', 0x001F}, {'K', 0x0000}, {'W', 0x7FFF}};

class FakeDisplay final : public DisplayWindows {
 public:
  bool IsWindow(uint32_t window) override { return window == kWindow; }
  void Invalidate(uint32_t window, const DisplayRect& rect) override {
    MutexLock lock(&mu_);
    invalidated_.push_back({window, rect});
  }
  bool PixelsPerInch(uint32_t window, int* x, int* y) override {
    if (window != kWindow) return false;
    *x = dpi_x;
    *y = dpi_y;
    return true;
  }
  size_t Invalidations() {
    MutexLock lock(&mu_);
    return invalidated_.size();
  }
  std::pair<uint32_t, DisplayRect> Last() {
    MutexLock lock(&mu_);
    return invalidated_.back();
  }

  static constexpr uint32_t kWindow = 77;
  int dpi_x = 96;
  int dpi_y = 96;

 private:
  Mutex mu_;
  std::vector<std::pair<uint32_t, DisplayRect>> invalidated_ GUARDED_BY(mu_);
};

class RecordingTarget final : public DibTarget {
 public:
  void StretchDIBits(int x, int y, int width, int height, int src_x, int src_y, int src_width, int src_height,
                     const uint8_t* bits, const DibHeader& header) override {
    calls.push_back({x, y, width, height, src_x, src_y, src_width, src_height});
    last_bits = bits;
    last_header = header;
  }
  std::vector<std::vector<int>> calls;
  const uint8_t* last_bits = nullptr;
  DibHeader last_header;
};

class GlimsaControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = std::make_unique<GlimsaControl>(&clock_, &display_, &ticker_, options_);
  }
  void TearDown() override {
    control_.reset();
  }

  std::string Write(const std::vector<uint8_t>& bytes, const std::string& name = "picture.gif") {
    const std::string path = dir_ + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  bool Load(const std::vector<uint8_t>& bytes, uint32_t window = FakeDisplay::kWindow) {
    return control_->LoadFromFile(Write(bytes), window);
  }
  // Frame `n` as rows of letters joined by '/', top row first, read from the bottom-up DIB.
  std::string FrameText(size_t n) {
    const int w = control_->image_width(), h = control_->image_height();
    const std::vector<uint8_t>& bits = control_->frames().at(n).bits;
    const size_t stride = DibStride(w);
    EXPECT_EQ(bits.size(), stride * h);
    std::string text;
    for (int y = 0; y < h; ++y) {
      if (y > 0) text += '/';
      const uint8_t* row = bits.data() + stride * (h - 1 - y);
      for (int x = 0; x < w; ++x) {
        const uint16_t v = static_cast<uint16_t>(row[2 * x] | (row[2 * x + 1] << 8));
        char letter = '?';
        for (const auto& [c, value] : kLetters) {
          if (value == v) letter = c;
        }
        text += letter;
      }
    }
    return text;
  }

  FakeClock clock_{1000};
  FakeDisplay display_;
  AnimationTicker ticker_{AnimationTicker::Options{false, 10}};
  GlimsaOptions options_;
  std::unique_ptr<GlimsaControl> control_;
  TempDir temp_{"miravo-glimsa"};
  std::string dir_ = temp_.path();
};

// Four frames on a 4 × 2 screen: red everywhere (kept), a blue pair with transparent
// holes (disposal 2: its rectangle turns white), a green corner (disposal 3: as if never
// drawn), a blue corner.
std::vector<uint8_t> DisposalGif() {
  return GifBuilder(4, 2, kPalette)
      .Loop()
      .GraphicControl(1, 10)
      .Image(0, 0, 4, 2, std::vector<uint8_t>(8, kR))
      .GraphicControl(2, 5, kK)
      .Image(1, 0, 2, 2, {kB, kK, kK, kB})
      .GraphicControl(3, 0)
      .Image(0, 0, 1, 1, {kG})
      .GraphicControl(0, 0)
      .Image(3, 1, 1, 1, {kB})
      .Trailer()
      .bytes();
}

TEST_F(GlimsaControlTest, FramesAreComposedOnWhiteWithTheirDisposals) {
  ASSERT_TRUE(Load(DisposalGif()));
  ASSERT_EQ(control_->frames().size(), 4u);
  EXPECT_EQ(control_->image_width(), 4);
  EXPECT_EQ(control_->image_height(), 2);
  EXPECT_EQ(FrameText(0), "RRRR/RRRR");
  EXPECT_EQ(FrameText(1), "RBRR/RRBR");  // transparent pixels keep the red beneath
  EXPECT_EQ(FrameText(2), "GWWR/RWWR");  // disposal 2 left white, not the background colour
  EXPECT_EQ(FrameText(3), "RWWR/RWWB");  // disposal 3 left the earlier content
  const int delays[] = {100, 50, 0, 0};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(control_->frames()[i].delay_ms, delays[i]) << i;
  EXPECT_EQ(control_->frames()[1].disposal, 2);
  // 4 × 2 pixels at 16 bits are 8 bytes a row: no padding; a 3-pixel row pads to 8.
  EXPECT_EQ(DibStride(4), 8u);
  EXPECT_EQ(DibStride(3), 8u);
}

TEST_F(GlimsaControlTest, TheTickerAdvancesFramesByTheirDelays) {
  ASSERT_TRUE(Load(DisposalGif()));
  EXPECT_TRUE(ticker_.Contains(control_.get()));
  RecordingTarget target;
  control_->Draw(5, 6, &target);  // the origin that invalidation uses
  const size_t before = display_.Invalidations();

  struct Step {
    uint32_t advance_ms;
    int current;
  } steps[] = {{99, 0}, {1, 1}, {49, 1}, {1, 2}, {0, 3}, {0, 0}, {0, 0}};
  for (const Step& s : steps) {
    clock_.AdvanceMs(s.advance_ms);
    ticker_.TickAll();
    EXPECT_EQ(control_->current(), s.current) << "after +" << s.advance_ms;
  }
  // The last step waited for frame 0's 100 ms again; four moves, four invalidations.
  EXPECT_EQ(display_.Invalidations(), before + 4);
  const auto [window, rect] = display_.Last();
  EXPECT_EQ(window, FakeDisplay::kWindow);
  EXPECT_EQ(rect.left, 5);
  EXPECT_EQ(rect.top, 6);
  EXPECT_EQ(rect.right, 9);
  EXPECT_EQ(rect.bottom, 8);

  control_->Draw(0, 0, &target);
  ASSERT_EQ(target.calls.size(), 2u);
  EXPECT_EQ(target.calls[1], (std::vector<int>{0, 0, 4, 2, 0, 0, 4, 2}));
  EXPECT_EQ(target.last_bits, control_->frames()[0].bits.data());
  EXPECT_EQ(target.last_header.bit_count, 16);
  EXPECT_EQ(target.last_header.height, 2);
}

TEST_F(GlimsaControlTest, StillPicturesNeverEnterTheTicker) {
  // One frame.
  ASSERT_TRUE(Load(GifBuilder(2, 1, kPalette).Image(0, 0, 2, 1, {kG, kB}).Trailer().bytes()));
  EXPECT_EQ(control_->frames().size(), 1u);
  EXPECT_FALSE(ticker_.Contains(control_.get()));
  EXPECT_EQ(FrameText(0), "GB");

  // Bytes after the trailer: the split fails and the file shows as one still picture of
  // its first image.
  const std::vector<uint8_t> trailing = GifBuilder(3, 2, kPalette)
                                            .GraphicControl(0, 10)
                                            .Image(0, 0, 2, 1, {kR, kG})
                                            .GraphicControl(0, 10)
                                            .Image(0, 1, 3, 1, {kB, kB, kB})
                                            .Trailer()
                                            .Raw({'x', 'y'})
                                            .bytes();
  ASSERT_TRUE(Load(trailing));
  ASSERT_EQ(control_->frames().size(), 1u);
  EXPECT_EQ(control_->image_width(), 2);
  EXPECT_EQ(control_->image_height(), 1);
  EXPECT_EQ(FrameText(0), "RG");
  EXPECT_FALSE(ticker_.Contains(control_.get()));

  // A bitmap: 2 × 1, 24 bits, blue and red pixels.
  const std::vector<uint8_t> bmp = {'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0,
                                    1,   0,   0,  0, 1, 0, 24, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0,  0, 0, 0, 0,
                                    0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 0, 0xFF, 0, 0};
  ASSERT_TRUE(control_->LoadFromFile(Write(bmp, "p.bmp"), FakeDisplay::kWindow));
  EXPECT_EQ(FrameText(0), "BR");

  // A JPEG: 16 × 8, red left half, blue right half (lossy, so read the raw 5-bit channels).
  std::ifstream in(std::string(IMAGE_TESTDATA) + "/red_blue_16x8.jpg", std::ios::binary);
  const std::vector<uint8_t> jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_TRUE(Load(jpeg));
  EXPECT_EQ(control_->image_width(), 16);
  const std::vector<uint8_t>& bits = control_->frames()[0].bits;
  const uint16_t left = static_cast<uint16_t>(bits[4] | (bits[5] << 8));
  const uint16_t right = static_cast<uint16_t>(bits[28] | (bits[29] << 8));
  EXPECT_GE(left >> 10, 29) << std::hex << left;
  EXPECT_LE(left & 0x1F, 2) << std::hex << left;
  EXPECT_GE(right & 0x1F, 29) << std::hex << right;
  EXPECT_LE(right >> 10, 2) << std::hex << right;
}

TEST_F(GlimsaControlTest, LoadingSizesTheControlAndInvalidatesOnlyARealWindow) {
  const std::vector<uint8_t> gif = GifBuilder(96, 48, kPalette).Image(0, 0, 1, 1, {kR}).Trailer().bytes();
  display_.dpi_x = 96;
  display_.dpi_y = 120;
  ASSERT_TRUE(Load(gif));
  EXPECT_EQ(control_->extent_width(), 2540);   // one inch
  EXPECT_EQ(control_->extent_height(), 1016);  // 48 px at 120 per inch
  EXPECT_EQ(display_.Invalidations(), 1u);
  // Frame drawn at its place on white.
  EXPECT_EQ(FrameText(0).substr(0, 3), "RWW");

  // Window 0: loaded and sized; nothing invalidated.
  ASSERT_TRUE(Load(gif, 0));
  EXPECT_EQ(control_->extent_width(), 2540);
  EXPECT_EQ(display_.Invalidations(), 1u);
}

TEST_F(GlimsaControlTest, AFailedLoadLeavesTheControlEmptyAndOutOfTheTicker) {
  ASSERT_TRUE(Load(DisposalGif()));
  ASSERT_TRUE(ticker_.Contains(control_.get()));
  EXPECT_FALSE(control_->LoadFromFile(dir_ + "/missing.gif", FakeDisplay::kWindow));
  EXPECT_FALSE(ticker_.Contains(control_.get()));
  EXPECT_TRUE(control_->frames().empty());
  RecordingTarget target;
  control_->Draw(0, 0, &target);
  EXPECT_TRUE(target.calls.empty());

  const std::vector<uint8_t> good = GifBuilder(4, 4, kPalette).Image(0, 0, 4, 4, std::vector<uint8_t>(16, kG)).Trailer().bytes();
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"huge logical screen", GifBuilder(60000, 60000, kPalette).Image(0, 0, 1, 1, {kR}).Trailer().bytes()},
      // The descriptor asks for 65535 × 65535 pixels; one data sub-block follows.
      {"huge image in a small screen",
       GifBuilder(4, 4, kPalette).Raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8, 2, 0, 1, 0}).Trailer().bytes()},
      {"cut inside the image data", std::vector<uint8_t>(good.begin(), good.end() - 8)},
      {"cut inside the colour table", std::vector<uint8_t>(good.begin(), good.begin() + 16)},
      {"a directory", {}},
      {"not a picture", {'h', 'e', 'l', 'l', 'o'}},
  };
  for (const Case& c : cases) {
    const std::string path = std::string(c.name) == "a directory" ? dir_ : Write(c.file);
    EXPECT_FALSE(control_->LoadFromFile(path, FakeDisplay::kWindow)) << c.name;
    EXPECT_TRUE(control_->frames().empty()) << c.name;
  }

  // A file larger than the control reads whole.
  GlimsaOptions small;
  small.max_file_bytes = good.size() - 1;
  GlimsaControl capped(&clock_, &display_, &ticker_, small);
  EXPECT_FALSE(capped.LoadFromFile(Write(good), 0));
  // Frames past the composing budget (the two canvases, the DIBs and the picture being
  // decoded) are dropped; the rest still animate. Room for the canvases, one DIB and the
  // first frame's picture (8 pixels): the smaller pictures after it leave room for two more
  // DIBs (frames of 4 and 1 pixels), and the fourth frame is dropped.
  GlimsaOptions budget;
  budget.max_composed_bytes = 2 * (4 * 2 * sizeof(uint16_t)) + DibStride(4) * 2 + FrameComposer::PictureBytes(4 * 2);
  GlimsaControl budgeted(&clock_, &display_, &ticker_, budget);
  ASSERT_TRUE(budgeted.LoadFromFile(Write(DisposalGif()), 0));
  EXPECT_EQ(budgeted.frames().size(), 3u);
}

// A frame bomb in small: 40 full-screen frames of 256 × 256 (each picture 256 KiB of
// 32-bit pixels once decoded) against a 1 MiB budget. Decoding every frame before
// composing held all 40 pictures (10 MiB); composing while decoding holds the budget.
TEST_F(GlimsaControlTest, AFrameBombStaysWithinTheComposingBudget) {
  constexpr int kSide = 256, kFrames = 40;
  GifBuilder gif(kSide, kSide, kPalette);
  for (int f = 0; f < kFrames; ++f) {
    gif.GraphicControl(1, 2).Image(0, 0, kSide, kSide, std::vector<uint8_t>(kSide * kSide, f % 3));
  }
  const std::vector<uint8_t> bomb = gif.Trailer().bytes();
  GlimsaOptions small;
  small.max_composed_bytes = size_t{1} << 20;
  GlimsaControl control(&clock_, &display_, &ticker_, small);
  {
    miravo::testing::HeapMeter meter;
    ASSERT_TRUE(control.Decode(bomb));
    // Beside the budget: one frame's bytes cut out of the file, the frame plans, giflib.
    EXPECT_LE(meter.PeakBytes(), small.max_composed_bytes + (size_t{256} << 10));
  }
  // The frames that fit are whole and still animate: canvases 256 KiB, each DIB 128 KiB
  // beside the 320 KiB of the picture being decoded.
  ASSERT_EQ(control.frames().size(), 3u);
  EXPECT_EQ(control.frames()[2].bits.size(), DibStride(kSide) * kSide);

  // The decode budget ends a load of many frames early, also when the composing budget
  // would take them all.
  GlimsaOptions few;
  few.max_decoded_pixels = 5 * kSide * kSide;
  GlimsaControl counted(&clock_, &display_, &ticker_, few);
  ASSERT_TRUE(counted.Decode(bomb));
  EXPECT_EQ(counted.frames().size(), 5u);

  // A frame that asks for more than the picture limits is skipped before it is charged to
  // either budget: the frames after it still load.
  const std::vector<uint8_t> huge_between =
      GifBuilder(4, 2, kPalette)
          .GraphicControl(1, 10)
          .Image(0, 0, 4, 2, std::vector<uint8_t>(8, kR))
          .Raw({0x2C, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 8, 2, 0, 1, 0})
          .GraphicControl(1, 10)
          .Image(0, 0, 4, 2, std::vector<uint8_t>(8, kB))
          .Trailer()
          .bytes();
  GlimsaOptions tight;
  tight.max_decoded_pixels = 16;
  GlimsaControl skipping(&clock_, &display_, &ticker_, tight);
  ASSERT_TRUE(skipping.Decode(huge_between));
  EXPECT_EQ(skipping.frames().size(), 2u);
}

// The composing rule written out per frame, as one would without the prefix canvas:
// white, every earlier frame's disposal rule, then the frame.
std::vector<std::vector<uint16_t>> ComposeByTheRule(int w, int h, const std::vector<std::vector<int>>& rects,
                                                    const std::vector<int>& disposals,
                                                    const std::vector<std::vector<uint8_t>>& indices, int transparent) {
  auto draw = [&](std::vector<uint16_t>* c, size_t j) {
    const auto& r = rects[j];
    for (int y = 0; y < r[3]; ++y) {
      for (int x = 0; x < r[2]; ++x) {
        const uint8_t i = indices[j][y * r[2] + x];
        if (i == transparent || r[0] + x >= w || r[1] + y >= h) continue;
        (*c)[(r[1] + y) * w + r[0] + x] = To555(0xFF000000u | kPalette[i]);
      }
    }
  };
  std::vector<std::vector<uint16_t>> out;
  for (size_t n = 0; n < rects.size(); ++n) {
    std::vector<uint16_t> c(static_cast<size_t>(w) * h, kWhite555);
    for (size_t j = 0; j < n; ++j) {
      if (disposals[j] <= 1) {
        draw(&c, j);
      } else if (disposals[j] == 2) {
        const auto& r = rects[j];
        for (int y = r[1]; y < std::min(h, r[1] + r[3]); ++y) {
          for (int x = r[0]; x < std::min(w, r[0] + r[2]); ++x) c[y * w + x] = kWhite555;
        }
      }
    }
    draw(&c, n);
    out.push_back(c);
  }
  return out;
}

TEST_F(GlimsaControlTest, ThePrefixCanvasGivesThePixelsOfComposingEachFrameAlone) {
  const int w = 13, h = 9;
  uint32_t seed = 12345;
  auto next = [&seed](int n) {
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % static_cast<uint32_t>(n));
  };
  GifBuilder gif(w, h, kPalette);
  std::vector<std::vector<int>> rects;
  std::vector<int> disposals;
  std::vector<std::vector<uint8_t>> indices;
  for (int f = 0; f < 24; ++f) {
    const int fw = 1 + next(w), fh = 1 + next(h);
    const int left = next(w - fw + 3), top = next(h - fh + 3);  // some run past the screen
    std::vector<uint8_t> pixels(static_cast<size_t>(fw) * fh);
    for (auto& p : pixels) p = static_cast<uint8_t>(next(4));
    rects.push_back({left, top, fw, fh});
    disposals.push_back(next(5));
    indices.push_back(pixels);
    gif.GraphicControl(disposals.back(), 1, kK).Image(left, top, fw, fh, pixels);
  }
  ASSERT_TRUE(Load(gif.Trailer().bytes()));
  ASSERT_EQ(control_->frames().size(), rects.size());
  const auto expected = ComposeByTheRule(w, h, rects, disposals, indices, kK);
  const size_t stride = DibStride(w);
  for (size_t n = 0; n < expected.size(); ++n) {
    const std::vector<uint8_t>& bits = control_->frames()[n].bits;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = bits.data() + stride * (h - 1 - y) + 2 * x;
        ASSERT_EQ(static_cast<uint16_t>(p[0] | (p[1] << 8)), expected[n][y * w + x])
            << "frame " << n << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(GlimsaControlTest, TheTickerThreadAnimatesAndIsJoinedAtShutdown) {
  AnimationTicker running(AnimationTicker::Options{true, 1});
  GlimsaControl control(&clock_, &display_, &running);
  // Delay 0: every pass moves to the next frame.
  const std::vector<uint8_t> gif = GifBuilder(1, 1, kPalette)
                                       .GraphicControl(0, 0)
                                       .Image(0, 0, 1, 1, {kR})
                                       .GraphicControl(0, 0)
                                       .Image(0, 0, 1, 1, {kG})
                                       .Trailer()
                                       .bytes();
  ASSERT_TRUE(control.LoadFromFile(Write(gif), FakeDisplay::kWindow));
  const size_t before = display_.Invalidations();
  EXPECT_TRUE(miravo::testing::WaitUntil([&] { return display_.Invalidations() >= before + 3; }));
  running.Shutdown();
  EXPECT_FALSE(running.Contains(&control));
  const size_t after = display_.Invalidations();
  running.TickAll();  // nothing listed any more
  EXPECT_EQ(display_.Invalidations(), after);
}

}  // namespace
}  // namespace miravo
