// The animated image control: loads a picture file, cuts a GIF into its frames, composes
// every frame once into a 16-bit DIB of the logical screen, and lets the process's
// AnimationTicker advance the frames by their delays; other pictures (JPEG, BMP, a GIF
// whose blocks do not walk) show still.
//
//   LoadFromFile ── ClearFrames (leave the ticker) ── read file ── Decode ── join ticker
//   Decode: WalkGifBlocks ─▶ PlanGifFrames ─▶ per frame, while the budgets allow:
//           one-frame GIF ─▶ picture ─▶ FrameComposer (the picture is dropped)
//           (no frame: the whole file as one picture, composed the same way)
//   Tick (ticker thread): delay over ─▶ next frame, stamp, invalidate the display window
//   Draw (UI thread): origin := (left, top); the current frame's DIB
//
// Sizes from a file's header are capped (`GlimsaOptions`) before anything is allocated:
// a file, screen or picture beyond them fails the load.
//
// Threading: LoadFromFile, Draw, the accessors and destruction on the host's UI thread;
// Tick on the ticker's thread. The frame set changes only while the control is out of the
// ticker list; what the ticker reads and writes (current frame, stamp, delays, display
// window, origin, image size) sits under the control's own lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "controls/glimsa/animation_ticker.h"
#include "controls/glimsa/frame_composer.h"
#include "controls/glimsa/glimsa_api.h"
#include "platform/image/picture.h"

namespace miravo {

struct GlimsaOptions {
  // Largest screen or picture a header may declare.
  image::PictureLimits limits;
  // Largest file read whole into memory (64 MiB): far beyond any picture a control shows.
  size_t max_file_bytes = size_t{64} << 20;
  // Most bytes the frames of one control take while they are made and kept (256 MiB): the
  // composed DIBs, the two composing canvases and the picture being decoded. Frames are
  // decoded and composed one at a time, and the budget is checked before each decode;
  // once it is spent, later frames are dropped.
  size_t max_composed_bytes = size_t{256} << 20;
  // Most pixels decoded per load (frames that fail to decode count too): bounds the time
  // a file of many large frames can take, about two seconds of decoding.
  int64_t max_decoded_pixels = int64_t{256} << 20;
};

struct DisplayRect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

// The host's windows as the control needs them.
class DisplayWindows {
 public:
  virtual ~DisplayWindows() = default;
  // Thread: UI.
  virtual bool IsWindow(uint32_t window) = 0;
  // Marks `rect` of the window for repainting without erasing; nothing when the window is
  // gone. Thread: any (the ticker calls it); must not call back into the ticker.
  virtual void Invalidate(uint32_t window, const DisplayRect& rect) = 0;
  // The window's device resolution in pixels per inch; false (96 assumed) when unknown.
  // Thread: UI.
  virtual bool PixelsPerInch(uint32_t window, int* x, int* y) = 0;
};

class GlimsaControl final : public Tickable {
 public:
  // All borrowed; they must outlive the control.
  GlimsaControl(Clock* clock, DisplayWindows* display, AnimationTicker* ticker, GlimsaOptions options = {});
  // Clears the frames (and so leaves the ticker).
  ~GlimsaControl();
  GlimsaControl(const GlimsaControl&) = delete;
  GlimsaControl& operator=(const GlimsaControl&) = delete;

  // True when the file was read and gave at least one frame. Thread: UI.
  [[nodiscard]] bool LoadFromFile(const std::string& path, uint32_t display_window);
  // The decode step alone, on bytes in memory: frames and image size. Thread: UI.
  [[nodiscard]] bool Decode(std::span<const uint8_t> data);
  // Thread: UI.
  void Draw(int left, int top, DibTarget* target);
  // Thread: the ticker's.
  void Tick() override;

  // Thread: UI.
  const std::vector<GifFrame>& frames() const { return frames_; }
  int current();
  int image_width();
  int image_height();
  // HIMETRIC extent asked for at the last load.
  int extent_width() const { return extent_width_; }
  int extent_height() const { return extent_height_; }

 private:
  void ClearFrames();
  // The GIF's frames, decoded and composed one by one into frames_; false when the walk
  // fails or yields no frame.
  bool SplitGif(std::span<const uint8_t> data, int* width, int* height);
  bool ReadFile(const std::string& path, std::vector<uint8_t>* out) const;

  Clock* const clock_;
  DisplayWindows* const display_;
  AnimationTicker* const ticker_;
  const GlimsaOptions options_;

  std::vector<GifFrame> frames_;  // UI thread; unchanged while the control is listed
  int extent_width_ = 0;
  int extent_height_ = 0;

  Mutex mu_;
  std::vector<int> delays_ GUARDED_BY(mu_);  // ms, one per frame
  int current_ GUARDED_BY(mu_) = 0;
  uint32_t stamp_ GUARDED_BY(mu_) = 0;  // tick count when the current frame became current
  uint32_t display_window_ GUARDED_BY(mu_) = 0;
  int origin_x_ GUARDED_BY(mu_) = 0;
  int origin_y_ GUARDED_BY(mu_) = 0;
  int width_ GUARDED_BY(mu_) = 20;
  int height_ GUARDED_BY(mu_) = 20;
};

}  // namespace miravo
