/*
 * Runs one loop that acts on the queue's turns until a stop. Scaling changes a frame's samples in
 * place before they reach the sink. Volume, mute and position are atomics, so other threads need
 * no lock.
 */
#include "platform/media/presenter.h"

#include <algorithm>

namespace miravo::media {

namespace {
constexpr int kEndPlayOutMs = 3000;  // at the end, the sound still queued in the sink plays out
}  // namespace

Presenter::Presenter(FrameQueue* queue, Events* events, std::unique_ptr<AudioSink> audio, Clock* clock,
                     Options options)
    : queue_(queue), events_(events), audio_(std::move(audio)), clock_(clock), options_(options) {}

void Presenter::SetVolume(int volume) { volume_.store(std::clamp(volume, 0, 100)); }

void Presenter::Run() {
  using Kind = FrameQueue::Turn::Kind;
  sink_open_ = false;
  FrameQueue::Cursor cursor(PresentationClock(clock_, options_.realtime));
  while (true) {
    FrameQueue::Turn turn = queue_->NextTurn(&cursor);
    switch (turn.kind) {
      case Kind::kStop:
        CloseSink(0);
        return;
      case Kind::kPauseChanged:
        if (sink_open_) audio_->SetPaused(turn.paused);
        break;
      case Kind::kRanDry:
        events_->OnRanDry();
        break;
      // The loop goes on after the end; later sound opens the sink again.
      case Kind::kEnded:
        CloseSink(kEndPlayOutMs);
        events_->OnEnded();
        break;
      case Kind::kFrame:
        Present(turn.frame.get());
        // The queue may close during Present; that frame is then not reported.
        if (!queue_->closed()) events_->OnFramePresented();
        break;
    }
  }
}

void Presenter::Present(Frame* frame) {
  if (frame->video) {
    position_ms_.store(frame->pts_ms);
    if (!frame->image.isNull()) events_->OnPicture(std::move(frame->image));
  } else if (audio_ != nullptr && !frame->samples.empty()) {
    PlaySound(frame);
    // With pictures shown, sound only moves the position forward: at 400, sound of 380 leaves 400,
    // sound of 420 sets 420.
    if (!options_.pictures_shown || position_ms_.load() < frame->pts_ms) position_ms_.store(frame->pts_ms);
  }
}

void Presenter::PlaySound(Frame* frame) {
  // A failed open is tried again at the next sound frame.
  if (!sink_open_) sink_open_ = audio_->Open(frame->rate, frame->channels);
  if (!sink_open_) return;
  const int gain = mute_.load() ? 0 : volume_.load();
  if (gain != 100) {
    // The product is an int, so it cannot overflow: -32768 at 50 gives -16384.
    for (int16_t& s : frame->samples) s = static_cast<int16_t>(s * gain / 100);
  }
  // The count is per channel: 2048 stereo samples are 1024.
  audio_->Write(frame->samples.data(), frame->samples.size() / static_cast<size_t>(frame->channels),
                queue_->closed_flag());
}

void Presenter::CloseSink(int max_ms) {
  if (audio_ == nullptr || !sink_open_) return;
  audio_->Close(max_ms, nullptr);
  sink_open_ = false;
}

}  // namespace miravo::media
