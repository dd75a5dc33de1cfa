// Frames composed per second by the image control for a 100-frame animated GIF
// (320 × 240 screen, a 128 × 128 sprite per frame with mixed disposals and transparency):
//   load       the whole decode of a load: block walk, one-frame GIFs through giflib,
//              composing, 16-bit DIBs;
//   compose    composing alone (prefix canvas) from decoded pictures;
//   per-frame  the plain alternative: every frame composed alone from a white canvas by
//              replaying the disposal rules of all earlier frames (quadratic in frames).
//   bomb       a frame bomb: 40 frames of 4096 × 4096 in a file of about 470 KB (giflib's
//              own LZW coder), loaded with the control's default budgets; it reports the
//              frames kept and the process's peak resident memory (it runs first).
// After the table it prints one summary line: median frames/s of each and the ratios.
//
// Threading: single-threaded.
#include <benchmark/benchmark.h>
#include <gif_lib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "controls/glimsa/frame_composer.h"
#include "controls/glimsa/gif_blocks.h"
#include "controls/glimsa/glimsa_control.h"
#include "platform/image/picture.h"
#include "testing/gif/gif_builder.h"

namespace {

using namespace miravo;

// Builds one GIF in memory and times the control's own decoding and composing on it beside a naive
// replay. TheAnimation holds the file, its frame rectangles and its decoded pictures; BM_Load
// takes the file, while BM_Compose and BM_PerFrame start from the pictures and so leave decoding
// out. FrameBomb makes a separate oversized file for BM_FrameBomb, which reports memory instead of
// a rate. SummaryReporter collects the medians during the runs, and main prints them afterwards.
constexpr int kWidth = 320, kHeight = 240, kFrames = 100, kSprite = 128;
constexpr int kRepetitions = 5;

struct Animation {
  std::vector<uint8_t> gif;
  std::vector<GifFrame> frames;  // without bits
  std::vector<image::Picture> pictures;
};

// Built on the first call, which main makes before the benchmarks run, and shared unchanged after
// that. A file that cannot be walked or decoded aborts the program, so no benchmark measures a
// partial animation.
const Animation& TheAnimation() {
  static const Animation a = [] {
    Animation out;
    std::vector<uint32_t> palette;
    // Only entry 255 needs the mask: 255 × 0x010203 is 0x10100FD, which is cut to 0x0100FD to fit
    // 24 bits.
    for (int i = 0; i < 256; ++i) palette.push_back(static_cast<uint32_t>(i * 0x010203) & 0xFFFFFF);
    testing::GifBuilder gif(kWidth, kHeight, palette);
    gif.Loop().GraphicControl(1, 4).Image(0, 0, kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight, 7));
    uint32_t seed = 7;
    for (int f = 1; f < kFrames; ++f) {
      std::vector<uint8_t> sprite(kSprite * kSprite);
      for (size_t i = 0; i < sprite.size(); ++i) {
        // A linear congruential generator with a fixed start, so every run codes the same bytes.
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after short
        // periods.
        seed = seed * 1103515245u + 12345u;
        sprite[i] = static_cast<uint8_t>((seed >> 16) & 0xFF);
      }
      // The remainders keep the sprite inside the screen: left stays below 192 and top below 112.
      // Frame 7, for example, sits at 203 % 192 = 11 and 119 % 112 = 7.
      const int left = (f * 29) % (kWidth - kSprite), top = (f * 17) % (kHeight - kSprite);
      gif.GraphicControl(f % 4, 4, 0).Image(left, top, kSprite, kSprite, sprite);
    }
    out.gif = gif.Trailer().bytes();
    GifLayout layout;
    if (!WalkGifBlocks(out.gif, &layout)) std::abort();
    for (const GifFramePlan& p : PlanGifFrames(out.gif, layout)) {
      image::Picture picture;
      if (!image::DecodeGifPicture(OneFrameGif(out.gif, layout.header_size, p), {}, &picture)) std::abort();
      out.frames.push_back(GifFrame{p.left, p.top, p.width, p.height, p.delay_ms, p.disposal, {}});
      out.pictures.push_back(std::move(picture));
    }
    return out;
  }();
  return a;
}

class NullDisplay final : public DisplayWindows {
 public:
  bool IsWindow(uint32_t) override { return false; }
  void Invalidate(uint32_t, const DisplayRect&) override {}
  bool PixelsPerInch(uint32_t, int*, int*) override { return false; }
};

// 40 frames of one colour each, 4096 × 4096, coded by giflib into memory.
std::vector<uint8_t> FrameBomb() {
  // One frame at 16 bits a pixel takes 4096 × 4096 × 2 bytes = 32 MiB, so all 40 composed would
  // take 1,280 MiB.
  constexpr int kSide = 4096, kBombFrames = 40;
  std::vector<uint8_t> out;
  // giflib calls this through a plain function pointer, so the lambda captures nothing and finds
  // the vector through UserData, the first argument of EGifOpen. Returning n tells giflib that the
  // write was complete.
  auto write = [](GifFileType* gif, const GifByteType* bytes, int n) {
    auto* sink = static_cast<std::vector<uint8_t>*>(gif->UserData);
    sink->insert(sink->end(), bytes, bytes + n);
    return n;
  };
  int error = 0;
  GifFileType* gif = EGifOpen(&out, write, &error);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* map = GifMakeMapObject(2, colors);
  EGifSetGifVersion(gif, true);
  if (EGifPutScreenDesc(gif, kSide, kSide, 1, 0, map) == GIF_ERROR) std::abort();
  std::vector<GifPixelType> row(kSide);
  for (int f = 0; f < kBombFrames; ++f) {
    const GifByteType gce[4] = {0, 2, 0, 0};  // 20 ms
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce) == GIF_ERROR) std::abort();
    if (EGifPutImageDesc(gif, 0, 0, kSide, kSide, false, nullptr) == GIF_ERROR) std::abort();
    std::fill(row.begin(), row.end(), static_cast<GifPixelType>(f & 1));
    for (int y = 0; y < kSide; ++y) {
      if (EGifPutLine(gif, row.data(), kSide) == GIF_ERROR) std::abort();
    }
  }
  // giflib keeps its own copy of the map, so this one is freed here. The close still writes the
  // trailer through the callback, so the bytes are complete only after it.
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

void BM_FrameBomb(benchmark::State& state) {
  static const std::vector<uint8_t> bomb = FrameBomb();
  FakeClock clock;
  NullDisplay display;
  AnimationTicker ticker(AnimationTicker::Options{false, 10});
  size_t frames = 0;
  for (auto _ : state) {
    GlimsaControl control(&clock, &display, &ticker);
    if (!control.Decode(bomb)) state.SkipWithError("the bomb's first frames should load");
    frames = control.frames().size();
  }
  // ru_maxrss is the highest value in the life of the process and never falls, so it also covers
  // the coding of the bomb and the animation that main built. Linux gives it in KiB, hence 1024
  // for MiB.
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["file_kb"] = static_cast<double>(bomb.size()) / 1000;
  state.counters["frames_kept"] = static_cast<double>(frames);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
}

void BM_Load(benchmark::State& state) {
  const Animation& a = TheAnimation();
  FakeClock clock;
  NullDisplay display;
  AnimationTicker ticker(AnimationTicker::Options{false, 10});
  GlimsaControl control(&clock, &display, &ticker);
  for (auto _ : state) {
    // The frame count is checked too, since the rate below credits kFrames to each pass and would
    // be too high with fewer.
    if (!control.Decode(a.gif) || control.frames().size() != kFrames) state.SkipWithError("decode failed");
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Compose(benchmark::State& state) {
  const Animation& a = TheAnimation();
  for (auto _ : state) {
    // ComposeFrames fills in the bits of the frames it is given, so each pass needs a new copy of
    // the empty ones. The copy is timed, but it carries no pixels.
    std::vector<GifFrame> frames = a.frames;
    ComposeFrames(kWidth, kHeight, a.pictures, &frames, size_t{1} << 30);
    benchmark::DoNotOptimize(frames.back().bits.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// ---- the plain alternative: each frame alone ----

void DrawPicture(const image::Picture& p, const GifFrame& f, std::vector<uint16_t>* canvas) {
  // Only the right and bottom edges are clipped, so left and top must not be negative. Transparent
  // pixels leave the canvas as it was.
  for (int y = 0; y < f.height && f.top + y < kHeight; ++y) {
    for (int x = 0; x < f.width && f.left + x < kWidth; ++x) {
      const uint32_t px = p.At(x, y);
      if (image::Picture::IsOpaque(px)) (*canvas)[(f.top + y) * kWidth + f.left + x] = To555(px);
    }
  }
}

void BM_PerFrame(benchmark::State& state) {
  const Animation& a = TheAnimation();
  for (auto _ : state) {
    std::vector<std::vector<uint8_t>> dibs;
    for (size_t n = 0; n < a.frames.size(); ++n) {
      std::vector<uint16_t> canvas(kWidth * kHeight, kWhite555);
      // Rebuilds what the earlier frames left behind: disposal 0 or 1 leaves the picture, 2 leaves
      // a white rectangle whatever was drawn there, and 3 leaves no trace, so the last two need no
      // drawing. For n = 4, frames 0 and 1 are drawn, 2 clears its rectangle and 3 is passed over.
      // The 100 frames take 0 + 1 + ... + 99 = 4,950 such steps.
      for (size_t j = 0; j < n; ++j) {
        const GifFrame& f = a.frames[j];
        if (f.disposal <= 1) {
          DrawPicture(a.pictures[j], f, &canvas);
        } else if (f.disposal == 2) {
          for (int y = f.top; y < std::min(kHeight, f.top + f.height); ++y) {
            std::fill(canvas.begin() + y * kWidth + f.left, canvas.begin() + y * kWidth + std::min(kWidth, f.left + f.width),
                      kWhite555);
          }
        }
      }
      DrawPicture(a.pictures[n], a.frames[n], &canvas);
      std::vector<uint8_t> dib(DibStride(kWidth) * kHeight);
      for (int y = 0; y < kHeight; ++y) {
        // The DIB rows run from the bottom up: canvas row 0 goes to row 239 of the buffer.
        std::memcpy(dib.data() + DibStride(kWidth) * (kHeight - 1 - y), canvas.data() + y * kWidth, kWidth * 2);
      }
      dibs.push_back(std::move(dib));
    }
    benchmark::DoNotOptimize(dibs.back().data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// Benchmarks run in the order of registration by default, and the bomb goes first so that the
// later ones cannot raise its peak. Without repetitions it has no median and stays out of the
// summary.
BENCHMARK(BM_FrameBomb)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_Compose)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
BENCHMARK(BM_PerFrame)->Unit(benchmark::kMillisecond)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);

// Prints the table as usual and keeps the median frames/s per benchmark.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // The key is the bare function name, without the suffixes that a full run name carries, so
      // that Rate can find "BM_Load".
      if (r.aggregate_name == "median") {
        const auto it = r.counters.find("items_per_second");
        if (it != r.counters.end()) rates_[r.run_name.function_name] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    const double load = Rate("BM_Load"), compose = Rate("BM_Compose"), per_frame = Rate("BM_PerFrame");
    std::printf("\nGIF frames composed per second (%d frames, %dx%d; median of %d runs)\n", kFrames, kWidth, kHeight,
                kRepetitions);
    std::printf("load %.0f  compose %.0f  per-frame %.0f  compose/per-frame %.1fx  load/per-frame %.1fx\n", load,
                compose, per_frame, per_frame > 0 ? compose / per_frame : 0.0, per_frame > 0 ? load / per_frame : 0.0);
  }

 private:
  // Gives 0 for a benchmark that did not run, such as one left out by a filter; PrintSummary then
  // prints a ratio of 0.0 instead of dividing by zero.
  double Rate(const std::string& name) const {
    const auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("animation: %zu bytes, %d frames\n", TheAnimation().gif.size(), kFrames);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
