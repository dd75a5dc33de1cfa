// JPEG through libjpeg-turbo. The library reports fatal errors through a jump; the decode
// therefore runs in a function whose frame holds no object with a destructor between the
// setjmp and the jump, and the pixels go to a buffer the caller owns.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/image/picture.h"

namespace miravo::image {
namespace {

struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

void OnFatalError(j_common_ptr info) {
  auto* err = reinterpret_cast<ErrorManager*>(info->err);
  longjmp(err->jump, 1);
}
void OnMessage(j_common_ptr) {}  // warnings stay quiet

// Counts the scans while libjpeg reads them: the progress hook runs before every step
// of the input, so a file past the limit is refused at its first scan too many.
struct ScanLimit {
  jpeg_progress_mgr base;
  int max_scans;
};

void OnProgress(j_common_ptr info) {
  if (!info->is_decompressor) return;
  auto* limit = reinterpret_cast<ScanLimit*>(info->progress);
  if (reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > limit->max_scans) {
    info->err->msg_code = JERR_NOTIMPL;
    info->err->error_exit(info);
  }
}

// A caller-owned output: the size is read first, the caller checks it and sizes `rgb`.
struct JpegOutput {
  const PictureLimits* limits;
  std::vector<uint8_t>* rgb;  // width × height × 3 bytes, rows top first
  int width = 0;
  int height = 0;
};

// Limits memory libjpeg may take for its own buffers (progressive files keep whole
// coefficient arrays), beside the output.
constexpr long kMaxDecoderMemory = 256L << 20;

bool Decompress(const uint8_t* data, size_t size, JpegOutput* out) {
  jpeg_decompress_struct info;
  ErrorManager err;
  ScanLimit scans{};
  scans.base.progress_monitor = OnProgress;
  scans.max_scans = out->limits->max_jpeg_scans;
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnFatalError;
  err.base.output_message = OnMessage;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  info.mem->max_memory_to_use = kMaxDecoderMemory;
  info.progress = &scans.base;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      !SizeWithin(info.image_width, info.image_height, *out->limits)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  if (info.output_components != 3 || !SizeWithin(out->width, out->height, *out->limits)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  // Sized before the first row: a jump from here on frees nothing of ours.
  out->rgb->resize(static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgb->data() + static_cast<size_t>(info.output_scanline) * out->width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

bool DecodeJpegPicture(std::span<const uint8_t> data, const PictureLimits& limits, Picture* out) {
  if (SniffPicture(data) != PictureFormat::kJpeg) return false;
  std::vector<uint8_t> rgb;
  JpegOutput output{&limits, &rgb};
  if (!Decompress(data.data(), data.size(), &output)) return false;
  Picture picture;
  picture.width = output.width;
  picture.height = output.height;
  picture.pixels.resize(static_cast<size_t>(output.width) * static_cast<size_t>(output.height));
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    picture.pixels[i] = 0xFF000000u | (uint32_t{rgb[3 * i]} << 16) | (uint32_t{rgb[3 * i + 1]} << 8) | rgb[3 * i + 2];
  }
  *out = std::move(picture);
  return true;
}

}  // namespace miravo::image
