// The first image of a GIF through giflib's record reader, so that every size is checked
// before giflib or we allocate for it.
#include <gif_lib.h>

#include <memory>

#include <algorithm>
#include <cstring>

#include "platform/image/picture.h"

namespace miravo::image {
namespace {

// The read position of giflib's input callback. offset never passes data.size(), because each read
// advances by at most what is left, so the subtraction in ReadFromMemory cannot wrap.
struct MemoryReader {
  std::span<const uint8_t> data;
  size_t offset = 0;
};

// Copies at most what remains: with 10 bytes left and 255 asked for, it returns 10, and after that
// 0. giflib takes a short count as a read error, which is how truncated files fail.
int ReadFromMemory(GifFileType* gif, GifByteType* buffer, int size) {
  auto* reader = static_cast<MemoryReader*>(gif->UserData);
  if (size <= 0) return 0;
  const size_t left = reader->data.size() - reader->offset;
  const size_t n = std::min(left, static_cast<size_t>(size));
  std::memcpy(buffer, reader->data.data() + reader->offset, n);
  reader->offset += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

// Skips the rest of an extension's sub-blocks.
bool SkipExtension(GifFileType* gif, GifByteType* block) {
  // giflib sets block to null at the terminating empty sub-block, which ends the loop.
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
  }
  return true;
}

}  // namespace

// Walks the records in file order up to the first image, remembering the transparent index on the
// way. The result is built in a local Picture and moved to `out` last, so no failing return
// touches it.
bool DecodeGifPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out) {
  if (SniffPicture(data) != PictureFormat::kGif) return false;
  // Declared before the handle, which keeps a pointer to it, and so destroyed after it.
  MemoryReader reader{data, 0};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, ReadFromMemory, &error));
  if (gif == nullptr) return false;
  if (!SizeWithin(gif->SWidth, gif->SHeight, limits)) return false;

  // This constant is -1, which no pixel index from 0 to 255 can equal.
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return false;
    if (type == TERMINATE_RECORD_TYPE) return false;  // no image
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return false;
      // The first byte of a block is its length and the data follow it, hence block + 1 below.
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed before the next record type can be read from the
      // stream.
      if (!SkipExtension(gif.get(), block)) return false;
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) return false;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return false;
    const GifImageDesc& desc = gif->Image;
    if (!SizeWithin(desc.Width, desc.Height, limits)) return false;
    // An image's own colour table wins over the global one. Both belong to the handle, so it must
    // stay open until the pixels are converted.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return false;
    const int width = desc.Width;
    const int height = desc.Height;
    std::vector<GifPixelType> indices(static_cast<size_t>(width) * static_cast<size_t>(height));
    if (desc.Interlace) {
      // Rows are stored in four passes. For height 10 they arrive as 0, 8, then 4, then 2, 6, then
      // 1, 3, 5, 7, 9, and each is written straight to its final place.
      static constexpr int kStart[] = {0, 4, 2, 1};
      static constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < height; y += kStep[pass]) {
          if (DGifGetLine(gif.get(), indices.data() + static_cast<size_t>(y) * width, width) == GIF_ERROR) return false;
        }
      }
    } else {
      for (int y = 0; y < height; ++y) {
        if (DGifGetLine(gif.get(), indices.data() + static_cast<size_t>(y) * width, width) == GIF_ERROR) return false;
      }
    }
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize(indices.size());
    for (size_t i = 0; i < indices.size(); ++i) {
      const int index = indices[i];
      // Tested before the table bound, so a transparent index beyond the table still gives a
      // transparent pixel.
      if (index == transparent) {
        picture.pixels[i] = 0;
      } else if (index < map->ColorCount) {
        const GifColorType& c = map->Colors[index];
        // Red 0x12, green 0x34 and blue 0x56 give 0xFF123456.
        picture.pixels[i] = 0xFF000000u | (uint32_t{c.Red} << 16) | (uint32_t{c.Green} << 8) | c.Blue;
      } else {
        picture.pixels[i] = 0xFF000000u;  // an index past the colour table reads as black
      }
    }
    *out = std::move(picture);
    return true;
  }
}

}  // namespace miravo::image
