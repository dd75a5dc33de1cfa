// The block walker and frame planner on GIFs written byte by byte: block kinds and
// lengths, frames with their graphic controls, and files that must not walk (trailing
// bytes, blocks cut short at every byte, unknown introducers).
#include "controls/glimsa/gif_blocks.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/gif/gif_builder.h"

namespace miravo {
namespace {

using miravo::testing::GifBuilder;

class GifBlocksTest : public ::testing::Test {
 protected:
  static std::vector<uint8_t> TwoFrames() {
    return GifBuilder(8, 6, {0xFF0000, 0x00FF00})
        .Loop()
        .GraphicControl(2, 7, 1)
        .Image(1, 2, 3, 4, std::vector<uint8_t>(12, 0))
        .Comment("between")
        .Image(0, 0, 8, 6, std::vector<uint8_t>(48, 1), {0x0000FF, 0xFFFFFF})
        .Trailer()
        .bytes();
  }
};

TEST_F(GifBlocksTest, BlocksAreClassifiedWithTheirLengths) {
  const std::vector<uint8_t> gif = GifBuilder(4, 4, {0, 0xFFFFFF})  // 13 + 6 header bytes
                                       .GraphicControl(0, 0)
                                       .Raw({0x21, 0x01, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'h', 'i', 0})
                                       .Comment("abc")
                                       .Loop()
                                       .Image(0, 0, 1, 1, {0})
                                       .Trailer()
                                       .bytes();
  struct Want {
    GifBlockKind kind;
    size_t length;
  } wants[] = {
      {GifBlockKind::kGraphicControl, 8}, {GifBlockKind::kPlainText, 19}, {GifBlockKind::kComment, 7},
      {GifBlockKind::kApplication, 19},   {GifBlockKind::kImage, 0},      {GifBlockKind::kTrailer, 1},
  };
  size_t pos = 19;
  for (const Want& w : wants) {
    GifBlock block;
    ASSERT_TRUE(ClassifyGifBlock(gif, pos, &block)) << pos;
    EXPECT_EQ(block.kind, w.kind) << pos;
    if (w.length != 0) {
      EXPECT_EQ(block.length, w.length) << pos;
    }
    pos += block.length;
  }
  EXPECT_EQ(pos, gif.size());

  GifLayout layout;
  ASSERT_TRUE(WalkGifBlocks(gif, &layout));
  EXPECT_EQ(layout.width, 4);
  EXPECT_EQ(layout.height, 4);
  EXPECT_EQ(layout.header_size, 19u);
  ASSERT_EQ(layout.records.size(), 3u);  // graphic control, plain text, image
  EXPECT_EQ(layout.records[1].kind, GifBlockKind::kPlainText);

  GifBlock unknown;
  const std::vector<uint8_t> odd = {'!', 0x42, 0};
  EXPECT_FALSE(ClassifyGifBlock(odd, 0, &unknown));
  EXPECT_EQ(unknown.kind, GifBlockKind::kUnrecognised);
  EXPECT_FALSE(ClassifyGifBlock(odd, 2, &unknown));
}

TEST_F(GifBlocksTest, FramesTakeTheirGraphicControlAndPosition) {
  const std::vector<uint8_t> gif = TwoFrames();
  GifLayout layout;
  ASSERT_TRUE(WalkGifBlocks(gif, &layout));
  const std::vector<GifFramePlan> frames = PlanGifFrames(gif, layout);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].left, 1);
  EXPECT_EQ(frames[0].top, 2);
  EXPECT_EQ(frames[0].width, 3);
  EXPECT_EQ(frames[0].height, 4);
  EXPECT_EQ(frames[0].delay_ms, 70);
  EXPECT_EQ(frames[0].disposal, 2);
  // The second frame has no graphic control of its own.
  EXPECT_EQ(frames[1].delay_ms, 0);
  EXPECT_EQ(frames[1].disposal, 0);
  EXPECT_EQ(frames[1].width, 8);
  // A frame's bytes run from its graphic control through its image; the one-frame GIF is
  // header + those bytes + trailer.
  EXPECT_EQ(gif[frames[0].offset], 0x21);
  EXPECT_EQ(gif[frames[0].offset + 1], 0xF9);
  const std::vector<uint8_t> one = OneFrameGif(gif, layout.header_size, frames[1]);
  ASSERT_EQ(one.size(), layout.header_size + frames[1].length + 1);
  EXPECT_TRUE(std::equal(gif.begin(), gif.begin() + 13, one.begin()));
  EXPECT_EQ(one.back(), 0x3B);
  GifLayout one_layout;
  ASSERT_TRUE(WalkGifBlocks(one, &one_layout));
  EXPECT_EQ(PlanGifFrames(one, one_layout).size(), 1u);
}

TEST_F(GifBlocksTest, FilesThatDoNotEndWithTheirLastBlockDoNotWalk) {
  const std::vector<uint8_t> gif = TwoFrames();
  GifLayout layout;
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  } cases[] = {
      {"bytes after the trailer", GifBuilder(2, 2, {0}).Image(0, 0, 1, 1, {0}).Trailer().Raw({0, 0}).bytes()},
      {"unknown introducer", GifBuilder(2, 2, {0}).Raw({'x'}).bytes()},
      {"no frame record", GifBuilder(2, 2, {0}).Comment("c").Trailer().bytes()},
      {"not a GIF", {'G', 'I', 'F', '9', '0', 'a', 1, 0, 1, 0, 0, 0, 0, ';'}},
      {"shorter than its colour table", std::vector<uint8_t>(gif.begin(), gif.begin() + 14)},
      {"huge sub-block length", GifBuilder(2, 2, {0}).Raw({0x21, 0xFE, 200, 'x', 0}).bytes()},
  };
  for (const Case& c : cases) EXPECT_FALSE(WalkGifBlocks(c.file, &layout)) << c.name;
  // Trailers are walked over like any other block.
  EXPECT_TRUE(WalkGifBlocks(GifBuilder(2, 2, {0}).Image(0, 0, 1, 1, {0}).Trailer().Trailer().bytes(), &layout));

  // Cut at every byte: the walk succeeds exactly where a block ends (after a frame record).
  GifLayout full;
  ASSERT_TRUE(WalkGifBlocks(gif, &full));
  std::set<size_t> ends;
  size_t pos = full.header_size;
  bool recorded = false;
  while (pos < gif.size()) {
    GifBlock block;
    ASSERT_TRUE(ClassifyGifBlock(gif, pos, &block));
    pos += block.length;
    recorded = recorded || block.kind == GifBlockKind::kImage || block.kind == GifBlockKind::kGraphicControl;
    if (recorded) ends.insert(pos);
  }
  for (size_t n = 0; n <= gif.size(); ++n) {
    GifLayout prefix;
    EXPECT_EQ(WalkGifBlocks(std::span(gif.data(), n), &prefix), ends.count(n) == 1) << n;
  }
}

}  // namespace
}  // namespace miravo
