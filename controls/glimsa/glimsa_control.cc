/*
 * Turns a picture file into finished 16-bit frames once, at load, so that drawing is one blit and
 * animating only moves an index. A load leaves the ticker and empties the frame set, then reads,
 * decodes, works out the extent and joins the ticker last. From then on a tick moves current_ and
 * asks for a repaint, and the next Draw shows that frame. The two threads share only fields under
 * mu_; frames_ needs no lock because it changes only while the control is unlisted.
 */
#include "controls/glimsa/glimsa_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "controls/glimsa/gif_blocks.h"

namespace miravo {
namespace {

constexpr int kHimetricPerInch = 2540;
constexpr int kDefaultPixelsPerInch = 96;

// a × b / c rounded to the nearest integer (halves away from zero).
int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  const int64_t p = static_cast<int64_t>(a) * b;
  // Half the divisor is added before dividing, on absolute values: 48 px at 120 per inch is
  // (121920 + 60) / 120 = 1016, and -5 / 2 gives -3.
  const int64_t q = (p >= 0) == (c > 0) ? (std::abs(p) + std::abs(c) / 2) / std::abs(c)
                                        : -((std::abs(p) + std::abs(c) / 2) / std::abs(c));
  return static_cast<int>(q);
}

}  // namespace

GlimsaControl::GlimsaControl(Clock* clock, DisplayWindows* display, AnimationTicker* ticker, GlimsaOptions options)
    : clock_(clock), display_(display), ticker_(ticker), options_(options) {}

GlimsaControl::~GlimsaControl() { ClearFrames(); }

int GlimsaControl::current() {
  MutexLock lock(&mu_);
  return current_;
}
int GlimsaControl::image_width() {
  MutexLock lock(&mu_);
  return width_;
}
int GlimsaControl::image_height() {
  MutexLock lock(&mu_);
  return height_;
}

void GlimsaControl::ClearFrames() {
  ticker_->Remove(this);  // waits for a running pass: no tick sees the frames change
  frames_.clear();
  MutexLock lock(&mu_);
  delays_.clear();
  current_ = 0;
}

bool GlimsaControl::LoadFromFile(const std::string& path, uint32_t display_window) {
  {
    MutexLock lock(&mu_);
    display_window_ = display_window;
  }
  ClearFrames();
  std::vector<uint8_t> data;
  if (!ReadFile(path, &data) || !Decode(data)) return false;

  int dpi_x = kDefaultPixelsPerInch, dpi_y = kDefaultPixelsPerInch;
  if (!display_->PixelsPerInch(display_window, &dpi_x, &dpi_y) || dpi_x <= 0 || dpi_y <= 0) {
    dpi_x = dpi_y = kDefaultPixelsPerInch;
  }
  DisplayRect rect;
  {
    MutexLock lock(&mu_);
    stamp_ = clock_->TickCount();
    extent_width_ = MulDiv(width_, kHimetricPerInch, dpi_x);
    extent_height_ = MulDiv(height_, kHimetricPerInch, dpi_y);
    rect = {origin_x_, origin_y_, origin_x_ + width_, origin_y_ + height_};
  }
  // Joins last: from here a tick may run at once, so stamp_ and delays_ must be set and frames_
  // must stay unchanged.
  if (frames_.size() >= 2) ticker_->Add(this);
  if (display_window != 0 && display_->IsWindow(display_window)) display_->Invalidate(display_window, rect);
  return true;
}

bool GlimsaControl::ReadFile(const std::string& path, std::vector<uint8_t>* out) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size is checked before the buffer is allocated; a directory fails here because it is not a
  // regular file.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= options_.max_file_bytes;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (ok && done < out->size()) {
      const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;  // an error, or the file shrank under us
      else done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return ok;
}

bool GlimsaControl::SplitGif(std::span<const uint8_t> data, int* width, int* height) {
  GifLayout layout;
  if (!WalkGifBlocks(data, &layout)) return false;
  if (!image::SizeWithin(layout.width, layout.height, options_.limits)) return false;
  FrameComposer composer(layout.width, layout.height, options_.max_composed_bytes);
  int64_t decoded = 0;
  for (const GifFramePlan& plan : PlanGifFrames(data, layout)) {
    // A frame beyond the picture limits fails to decode without costing anything.
    if (!image::SizeWithin(plan.width, plan.height, options_.limits)) continue;
    // Both budgets are checked before the frame is decoded; the first frame that does not
    // fit ends the load with the frames made so far.
    const int64_t pixels = std::max<int64_t>(int64_t{plan.width} * plan.height, 1);
    // Subtracting keeps the sum from overflowing. With a budget of 16, two 4 × 2 frames pass (8 >
    // 16, then 8 > 8 are false) and a third ends the load.
    if (!composer.Fits(pixels) || pixels > options_.max_decoded_pixels - decoded) break;
    decoded += pixels;
    image::Picture picture;
    if (!image::DecodeGifPicture(OneFrameGif(data, layout.header_size, plan), options_.limits, &picture)) {
      continue;  // a frame that does not decode is skipped; the others still animate
    }
    GifFrame frame{plan.left, plan.top, plan.width, plan.height, plan.delay_ms, plan.disposal, {}};
    // Frames must be added in file order, as each is composed over what the earlier ones and their
    // disposals left.
    composer.Add(picture, &frame);
    frames_.push_back(std::move(frame));
  }
  *width = layout.width;
  *height = layout.height;
  return !frames_.empty();
}

bool GlimsaControl::Decode(std::span<const uint8_t> data) {
  ClearFrames();
  int width = 0, height = 0;
  const bool gif = data.size() >= 6 && data[0] == 'G' && data[1] == 'I' && data[2] == 'F';
  // The fallback takes its size from the picture, not the logical screen: a 3 × 2 GIF with bytes
  // after its trailer shows its 2 × 1 first image as 2 × 1.
  if (!gif || !SplitGif(data, &width, &height)) {
    frames_.clear();
    image::Picture picture;
    if (!image::DecodePicture(data, options_.limits, &picture)) return false;
    width = picture.width;
    height = picture.height;
    FrameComposer composer(width, height, options_.max_composed_bytes);
    frames_.push_back(GifFrame{0, 0, width, height, 0, 0, {}});
    composer.Add(picture, &frames_.back());
  }
  // Runs before delays_ is built, so that current_ indexes both lists alike.
  std::erase_if(frames_, [](const GifFrame& f) { return f.bits.empty(); });
  if (frames_.empty()) return false;
  MutexLock lock(&mu_);
  width_ = width;
  height_ = height;
  current_ = 0;
  delays_.clear();
  for (const GifFrame& f : frames_) delays_.push_back(f.delay_ms);
  return true;
}

void GlimsaControl::Draw(int left, int top, DibTarget* target) {
  int current = 0, width = 0, height = 0;
  {
    MutexLock lock(&mu_);
    origin_x_ = left;
    origin_y_ = top;
    current = current_;
    width = width_;
    height = height_;
  }
  // The origin is already stored, even when nothing is drawn; after a failed load frames_ is empty
  // and Draw stops here.
  if (target == nullptr || current < 0 || static_cast<size_t>(current) >= frames_.size()) return;
  DibHeader header;
  header.width = width;
  header.height = height;
  target->StretchDIBits(left, top, width, height, 0, 0, width, height, frames_[current].bits.data(), header);
}

void GlimsaControl::Tick() {
  uint32_t window = 0;
  DisplayRect rect;
  {
    MutexLock lock(&mu_);
    if (delays_.size() < 2) return;
    const uint32_t now = clock_->TickCount();
    // Unsigned subtraction survives the tick count's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms. A
    // delay of 0 advances on every pass.
    if (now - stamp_ < static_cast<uint32_t>(delays_[current_])) return;
    current_ = current_ + 1 < static_cast<int>(delays_.size()) ? current_ + 1 : 0;
    // Restarting from now means a late pass moves one frame on instead of catching up.
    stamp_ = now;
    window = display_window_;
    rect = {origin_x_, origin_y_, origin_x_ + width_, origin_y_ + height_};
  }
  // Called with mu_ released, since Draw takes the same lock.
  if (window != 0) display_->Invalidate(window, rect);
}

}  // namespace miravo
