/*
 * Cuts a GIF into blocks and regroups their bytes into one-frame files. WalkGifBlocks checks the
 * header, then steps from block to block with ClassifyGifBlock, keeping the kinds that matter to
 * frames. PlanGifFrames folds those records into frames, and OneFrameGif copies one frame's bytes
 * between the header and a trailer. Bounds are checked in the walk alone, so the later two steps
 * must be given the same data that was walked.
 */
#include "controls/glimsa/gif_blocks.h"

#include <cstring>

#include "base/byte_order.h"

namespace miravo {
namespace {

// wire format: do not renumber
constexpr uint8_t kImageIntroducer = 0x2C;      // ','
constexpr uint8_t kTrailer = 0x3B;              // ';'
constexpr uint8_t kExtensionIntroducer = 0x21;  // '!'
constexpr uint8_t kGraphicControlLabel = 0xF9;
constexpr uint8_t kPlainTextLabel = 0x01;
constexpr uint8_t kCommentLabel = 0xFE;
constexpr uint8_t kApplicationLabel = 0xFF;
constexpr size_t kSignatureSize = 6;
constexpr size_t kScreenHeaderSize = 13;  // signature + logical screen descriptor

// Bytes of a colour table announced by a packed byte (bit 7 set, size in bits 0-2).
size_t ColorTableSize(uint8_t packed) { return (packed & 0x80) != 0 ? 3 * (size_t{2} << (packed & 7)) : 0; }

// Walks sub-blocks from `pos` through the zero terminator; false when one runs past `size`.
bool SkipSubBlocks(std::span<const uint8_t> data, size_t* pos) {
  size_t p = *pos;
  for (;;) {
    if (p >= data.size()) return false;
    const size_t n = data[p];
    ++p;
    if (n == 0) break;
    // Compared with the bytes left rather than as p + n against the size, so no sum can overflow.
    if (n > data.size() - p) return false;
    p += n;
  }
  *pos = p;
  return true;
}

// `fixed` bytes from `offset`, then sub-blocks; the length into *length.
bool FixedThenSubBlocks(std::span<const uint8_t> data, size_t offset, size_t fixed, size_t* length) {
  // Needs an offset inside the data, which ClassifyGifBlock checks first; otherwise the
  // subtraction would wrap.
  if (fixed > data.size() - offset) return false;
  size_t pos = offset + fixed;
  if (!SkipSubBlocks(data, &pos)) return false;
  *length = pos - offset;
  return true;
}

}  // namespace

bool ClassifyGifBlock(std::span<const uint8_t> data, size_t offset, GifBlock* out) {
  // Filled in before the length checks, so a block cut short still reports its kind, with length
  // 0.
  out->kind = GifBlockKind::kUnrecognised;
  out->offset = offset;
  out->length = 0;
  if (offset >= data.size()) return false;
  const uint8_t introducer = data[offset];
  size_t length = 0;
  if (introducer == kTrailer) {
    out->kind = GifBlockKind::kTrailer;
    length = 1;
  } else if (introducer == kImageIntroducer) {
    out->kind = GifBlockKind::kImage;
    if (data.size() - offset < 10) return false;
    // The packed byte follows the introducer and four 16-bit fields. A value of 0x81 gives 3 * (2
    // << 1) = 12 bytes, a table of 4 colours, and so a fixed part of 10 + 12 + 1 = 23 bytes.
    const size_t table = ColorTableSize(data[offset + 9]);
    // descriptor, local table and the LZW code size byte
    if (table + 11 > data.size() - offset) return false;
    if (!FixedThenSubBlocks(data, offset, 10 + table + 1, &length)) return false;
  } else if (introducer == kExtensionIntroducer) {
    if (data.size() - offset < 2) return false;
    switch (data[offset + 1]) {
      case kGraphicControlLabel:
        out->kind = GifBlockKind::kGraphicControl;
        // Introducer, label, size byte, four data bytes and terminator; the length is fixed, so no
        // sub-blocks are walked.
        length = 8;
        if (length > data.size() - offset) return false;
        break;
      case kPlainTextLabel:
        out->kind = GifBlockKind::kPlainText;
        // Introducer, label, size byte and 12 bytes of fields come before the text. With one
        // sub-block of 2 characters the length is 15 + 3 + 1 = 19.
        if (!FixedThenSubBlocks(data, offset, 15, &length)) return false;
        break;
      case kCommentLabel:
        out->kind = GifBlockKind::kComment;
        if (!FixedThenSubBlocks(data, offset, 2, &length)) return false;
        break;
      case kApplicationLabel:
        out->kind = GifBlockKind::kApplication;
        if (!FixedThenSubBlocks(data, offset, 14, &length)) return false;
        break;
      default:
        return false;
    }
  } else {
    return false;
  }
  out->length = length;
  return true;
}

bool WalkGifBlocks(std::span<const uint8_t> data, GifLayout* out) {
  if (data.size() < kScreenHeaderSize || std::memcmp(data.data(), "GIF", 3) != 0 ||
      (std::memcmp(data.data() + 3, "87a", 3) != 0 && std::memcmp(data.data() + 3, "89a", 3) != 0)) {
    return false;
  }
  const size_t header_size = kScreenHeaderSize + ColorTableSize(data[10]);
  if (header_size > data.size()) return false;
  GifLayout layout;
  layout.width = LoadLe16(data.data() + kSignatureSize);
  layout.height = LoadLe16(data.data() + kSignatureSize + 2);
  layout.header_size = header_size;
  size_t pos = header_size;
  // An accepted block is at least one byte long and ends within the data, so the loop advances and
  // can only finish exactly at the end.
  while (pos < data.size()) {
    GifBlock block;
    if (!ClassifyGifBlock(data, pos, &block)) return false;
    if (block.kind == GifBlockKind::kImage || block.kind == GifBlockKind::kGraphicControl ||
        block.kind == GifBlockKind::kPlainText) {
      if (layout.records.size() == kMaxGifRecords) return false;
      layout.records.push_back(block);
    }
    pos += block.length;
  }
  if (layout.records.empty()) return false;
  *out = std::move(layout);
  return true;
}

std::vector<GifFramePlan> PlanGifFrames(std::span<const uint8_t> data, const GifLayout& layout) {
  std::vector<GifFramePlan> frames;
  GifFramePlan pending;
  bool have_first = false;
  size_t first = 0;
  for (const GifBlock& r : layout.records) {
    const uint8_t* p = data.data() + r.offset;
    if (!have_first) {
      first = r.offset;
      have_first = true;
    }
    switch (r.kind) {
      case GifBlockKind::kGraphicControl:
        // With several graphic controls before one image the last one wins, though the byte range
        // still starts at the first. A stored 7 becomes 70 ms.
        pending.delay_ms = 10 * LoadLe16(p + 4);
        pending.disposal = (p[3] >> 2) & 7;
        continue;
      case GifBlockKind::kImage:
        pending.left = LoadLe16(p + 1);
        pending.top = LoadLe16(p + 3);
        pending.width = LoadLe16(p + 5);
        pending.height = LoadLe16(p + 7);
        break;
      case GifBlockKind::kPlainText:
        pending.left = pending.top = pending.width = pending.height = 0;
        break;
      default:
        continue;
    }
    pending.offset = first;
    // Blocks in between that were not recorded, such as comments, are included. A control at 100
    // and an image of 30 bytes at 108 give 38.
    pending.length = r.offset + r.length - first;
    frames.push_back(pending);
    // Reset so that delay and disposal do not carry over to a frame without its own graphic
    // control. A control after the last image makes no frame.
    pending = GifFramePlan();
    have_first = false;
  }
  return frames;
}

std::vector<uint8_t> OneFrameGif(std::span<const uint8_t> data, size_t header_size, const GifFramePlan& frame) {
  std::vector<uint8_t> gif;
  gif.reserve(header_size + frame.length + 1);
  // The header brings the global colour table along, which an image without a local table needs.
  gif.insert(gif.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(header_size));
  gif.insert(gif.end(), data.begin() + static_cast<std::ptrdiff_t>(frame.offset),
             data.begin() + static_cast<std::ptrdiff_t>(frame.offset + frame.length));
  gif.push_back(kTrailer);
  return gif;
}

}  // namespace miravo
