// The GIF block walker and frame planner of the image control: it cuts a GIF file into
// its blocks by their introducers and lengths, records the blocks that make frames, and
// plans each frame as the range of bytes that becomes a one-frame GIF of its own.
//
//   "GIF89a" | screen (7) | global table | { block } ... end of data
//   block: ',' image | '!' F9 graphic control | '!' 01 plain text | '!' FE comment
//          | '!' FF application | ';' trailer (the walk goes on after it)
//
// The walk must end exactly at the end of the data: bytes after the trailer, a block or
// sub-block that runs past the end, or an unknown introducer fail it, and the control
// then shows the file as one still picture.
//
// Threading: pure functions over a byte span; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace miravo {

// What a block is, by its introducer and label (the bytes are named in gif_blocks.cc).
enum class GifBlockKind { kImage, kTrailer, kGraphicControl, kPlainText, kComment, kApplication, kUnrecognised };

struct GifBlock {
  GifBlockKind kind = GifBlockKind::kUnrecognised;
  size_t offset = 0;
  size_t length = 0;
};

// The block at `offset`: its kind and length. False for an unrecognised block or one that
// runs past the end of the data (`out` then holds the kind and the offset only).
[[nodiscard]] bool ClassifyGifBlock(std::span<const uint8_t> data, size_t offset, GifBlock* out);

struct GifLayout {
  int width = 0;           // logical screen, pixels
  int height = 0;
  size_t header_size = 0;  // signature, screen descriptor and global colour table
  // Image, graphic control and plain text blocks in file order.
  std::vector<GifBlock> records;
};

// Most records one walk keeps: tens of thousands of frames are far beyond any animation,
// and a file of millions of empty frames must not cost their records and plans.
inline constexpr size_t kMaxGifRecords = 65536;

// Walks the whole file. False (and `out` unchanged) when the data is no GIF87a/89a, is
// shorter than its header and colour table, holds a block the walk cannot take, does not
// end exactly with its last block, or records nothing or more than kMaxGifRecords.
[[nodiscard]] bool WalkGifBlocks(std::span<const uint8_t> data, GifLayout* out);

// One frame to be: where it sits, how long it shows, how it is disposed of, and the bytes
// (from the first record since the previous frame to the end of its image or plain text
// block) that make its one-frame GIF.
struct GifFramePlan {
  int left = 0, top = 0, width = 0, height = 0;
  int delay_ms = 0;  // the graphic control's delay (hundredths of a second) × 10
  int disposal = 0;  // bits 2-4 of the graphic control's packed byte
  size_t offset = 0;
  size_t length = 0;
};

// The frames of a walked file, in order.
std::vector<GifFramePlan> PlanGifFrames(std::span<const uint8_t> data, const GifLayout& layout);

// A GIF of the file's header (signature, screen, global table), the frame's bytes and a
// trailer. The source is not changed.
std::vector<uint8_t> OneFrameGif(std::span<const uint8_t> data, size_t header_size, const GifFramePlan& frame);

}  // namespace miravo
