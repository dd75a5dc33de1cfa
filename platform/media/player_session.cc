/*
 * Runs one reader thread and one presenter thread for each URL that passes planning, and turns
 * their events into state reports on the UI thread. The reader opens, demuxes and decodes into
 * `queue_`; the presenter takes frames from it and calls back into the session. Stop, pause and
 * seek travel through the queue, so the UI's calls never touch the demuxer or decoder directly.
 * State changes from all threads meet under `state_mu_`. Both threads must be joined before the
 * queue is reused or the session destroyed.
 */
#include "platform/media/player_session.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace miravo::media {

const char* PlayerStateName(PlayerState state) {
  switch (state) {
    case PlayerState::kIdle: return "idle";
    case PlayerState::kOpening: return "opening";
    case PlayerState::kWaiting: return "waiting";
    case PlayerState::kMediaOpen: return "media_open";
    case PlayerState::kBuffering: return "buffering";
    case PlayerState::kPlaying: return "playing";
    case PlayerState::kPaused: return "paused";
    case PlayerState::kSeeking: return "seeking";
    case PlayerState::kStopped: return "stopped";
    case PlayerState::kError: return "error";
  }
  return "unknown";
}

UiPoster QtPoster(QObject* context) {
  QPointer<QObject> guard(context);
  return [guard](std::function<void()> fn) {
    QObject* target = guard.data();
    if (target == nullptr) return;
    // Queued even when the caller is on the target's thread: reports are posted under `state_mu_`,
    // and a listener run in place would deadlock on calling `state()`.
    QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
  };
}

PlayerSession::PlayerSession(UiPoster poster, PlayerListener* listener, VideoOutput* video,
                             std::unique_ptr<AudioSink> audio, Clock* clock, PlayerTuning tuning)
    : poster_(std::move(poster)),
      listener_(listener),
      video_(video),
      clock_(clock),
      tuning_(tuning),
      alive_(std::make_shared<bool>(true)),
      queue_(FrameQueueOptions{tuning.buffer_target_ms, tuning.max_queue_ms}),
      presenter_(&queue_, this, std::move(audio), clock,
                 Presenter::Options{.realtime = tuning.realtime, .pictures_shown = video != nullptr}) {}

PlayerSession::~PlayerSession() {
  // Once the threads are gone nothing new is posted; closures still in the event queue share the
  // flag and find it false.
  Join();
  *alive_ = false;
}

void PlayerSession::SetFrameObserver(std::function<void(const DecodedFrame&)> observer) {
  observer_ = std::move(observer);
}

// ---- the UI's calls

void PlayerSession::Join() {
  // Closing comes first, as it ends the reader's loop and, through `StopAsked`, a blocked read.
  // Never call this with `state_mu_` held: the threads take it for their reports and the join
  // would deadlock.
  queue_.Close();
  if (reader_.joinable()) reader_.join();
  if (presenter_thread_.joinable()) presenter_thread_.join();
  queue_.Clear();
}

void PlayerSession::Open(const std::string& url, PlayerKind kind) {
  Join();
  queue_.Reset();
  presenter_.ResetPosition();
  {
    MutexLock lock(&state_mu_);
    info_ = MediaInfo{};
  }
  OpenPlan plan = PlanOpen(url, kind);
  SetState(PlayerState::kOpening);
  if (!plan.error.empty()) {
    PostError(plan.error);
    return;
  }
  reader_ = std::thread([this, url, plan] { ReaderMain(url, plan); });
  presenter_thread_ = std::thread([this] { presenter_.Run(); });
}

void PlayerSession::Stop() {
  // Joining first keeps a late report from a thread from following kStopped.
  Join();
  SetState(PlayerState::kStopped);
}

void PlayerSession::Pause(bool pause) {
  MutexLock lock(&state_mu_);
  if (state_ == PlayerState::kIdle || state_ == PlayerState::kStopped || state_ == PlayerState::kError) return;
  if (!queue_.SetPaused(pause)) return;
  // Resuming sets no state here: kPaused stays until `OnFramePresented` sees the next frame.
  if (pause) SetStateLocked(PlayerState::kPaused, 0);
}

void PlayerSession::Seek(double seconds) {
  // After the stream's end the reader still waits in `EndAndWait`, so a seek can restart a stopped
  // player; after `Stop` it is joined and the seek is ignored.
  if (seconds < 0 || !reader_.joinable()) return;
  queue_.RequestSeek(seconds);
}

PlayerState PlayerSession::state() const {
  MutexLock lock(&state_mu_);
  return state_;
}

int PlayerSession::buffering_progress() const {
  MutexLock lock(&state_mu_);
  return progress_;
}

MediaInfo PlayerSession::info() const {
  MutexLock lock(&state_mu_);
  return info_;
}

// ---- the states and their reports

void PlayerSession::Post(std::function<void()> fn) {
  if (!poster_) return;
  std::shared_ptr<bool> alive = alive_;
  poster_([alive, fn = std::move(fn)] {
    if (*alive) fn();
  });
}

void PlayerSession::SetState(PlayerState state, int progress) {
  MutexLock lock(&state_mu_);
  SetStateLocked(state, progress);
}

void PlayerSession::SetStateLocked(PlayerState state, int progress) {
  // Repeats are dropped, so buffering 40 then 40 posts once, while 40 then 55 posts twice.
  if (state_ == state && progress_ == progress) return;
  state_ = state;
  progress_ = progress;
  if (listener_ == nullptr) return;
  Post([this, state, progress] { listener_->OnState(state, progress); });
}

void PlayerSession::ReportProgress(int progress) {
  MutexLock lock(&state_mu_);
  // The presenter may have reached kPlaying since the push that gave this percentage; a late 80
  // must not pull the state back to buffering.
  if (state_ == PlayerState::kBuffering && progress != progress_) SetStateLocked(PlayerState::kBuffering, progress);
}

void PlayerSession::ReportMediaOpen(const MediaInfo& info) {
  MutexLock lock(&state_mu_);
  info_ = info;
  state_ = PlayerState::kMediaOpen;
  if (listener_ == nullptr) return;
  // One closure keeps the two calls adjacent and in order.
  Post([this, info] {
    listener_->OnMediaOpen(info);
    listener_->OnState(PlayerState::kMediaOpen, 0);
  });
}

void PlayerSession::PostError(const std::string& message) {
  MutexLock lock(&state_mu_);
  state_ = PlayerState::kError;
  if (listener_ == nullptr) return;
  Post([this, message] {
    listener_->OnError(message);
    listener_->OnState(PlayerState::kError, 0);
  });
}

// ---- the presenter's reports

void PlayerSession::OnPicture(QImage picture) {
  if (video_ == nullptr) return;
  Post([this, picture = std::move(picture)] { video_->ShowFrame(picture); });
}

void PlayerSession::OnFramePresented() {
  MutexLock lock(&state_mu_);
  // A frame already on its way out when `Pause` comes must not overwrite kPaused.
  if (state_ != PlayerState::kPlaying && !queue_.paused()) SetStateLocked(PlayerState::kPlaying, 0);
}

void PlayerSession::OnRanDry() {
  MutexLock lock(&state_mu_);
  if (state_ != PlayerState::kPlaying) return;
  // Done under the same lock as the state change, so progress from a push after this waits and
  // then finds kBuffering.
  queue_.Rebuffer();
  SetStateLocked(PlayerState::kBuffering, 0);
}

void PlayerSession::OnEnded() { SetState(PlayerState::kStopped); }

// ---- the reader thread

void PlayerSession::FailOpen(const std::string& message) {
  // Stopping interrupts the open, which then fails too; that is no error to show.
  if (!queue_.closed()) PostError(message);
}

void PlayerSession::ReaderMain(const std::string& url, const OpenPlan& plan) {
  Demuxer demuxer(this, clock_,
                  DemuxerOptions{tuning_.open_timeout_ms, tuning_.probe_size, tuning_.analyze_duration_us});
  if (!demuxer.Open(url, plan, [this] { SetState(PlayerState::kWaiting); })) return FailOpen(demuxer.error());
  FrameDecoder decoder(tuning_.hash_frames);
  switch (decoder.Open(demuxer.BestStream(true), demuxer.BestStream(false))) {
    case FrameDecoder::OpenResult::kNothingDecodable: return FailOpen("no stream of " + url + " can be decoded");
    case FrameDecoder::OpenResult::kOutOfMemory: return FailOpen("out of memory");
    case FrameDecoder::OpenResult::kOk: break;
  }
  demuxer.KeepOnly(decoder.video_index(), decoder.audio_index());
  MediaInfo info = decoder.info();
  info.duration_s = demuxer.duration_s();
  ReportMediaOpen(info);
  SetState(PlayerState::kBuffering, 0);
  ReadLoop(&demuxer, &decoder);
}

void PlayerSession::ReadLoop(Demuxer* demuxer, FrameDecoder* decoder) {
  const FrameDecoder::Sink sink = [this](std::unique_ptr<Frame> frame, const DecodedFrame& seen) {
    QueueFrame(std::move(frame), seen);
  };
  while (!queue_.closed()) {
    double seek = -1;
    if (queue_.TakeSeek(&seek)) {
      if (!SeekTo(seek, demuxer, decoder)) return;
      continue;
    }
    if (!queue_.WaitForRoom()) continue;  // stopped, or a seek to take first
    const Demuxer::Read read = demuxer->ReadPacket();
    if (read == Demuxer::Read::kPacket) {
      decoder->Decode(demuxer->packet(), sink);
    } else if (read == Demuxer::Read::kEnd && !queue_.closed() && !queue_.seek_pending()) {
      // The end (or the server went away): decode what is left, then let the queue run
      // out; a seek starts reading again.
      decoder->Drain(sink);
      queue_.EndAndWait();
      // A drained libavcodec decoder takes no more packets until it is flushed.
      decoder->Reset();
    }
  }
}

bool PlayerSession::SeekTo(double seconds, Demuxer* demuxer, FrameDecoder* decoder) {
  SetState(PlayerState::kSeeking);
  const bool sought = demuxer->Seek(seconds);
  // Frames from before the seek are dropped from decoder and queue even if the seek failed.
  decoder->Reset();
  queue_.Restart();
  // A seek that failed because of a stop returns true, and `ReadLoop` then ends on the closed
  // queue.
  if (!sought && !queue_.closed()) {
    PostError(demuxer->error());
    return false;
  }
  SetState(PlayerState::kBuffering, 0);
  return true;
}

void PlayerSession::QueueFrame(std::unique_ptr<Frame> frame, const DecodedFrame& seen) {
  if (observer_) observer_(seen);
  const int progress = queue_.Push(std::move(frame));
  // A negative result carries no percentage to report.
  if (progress >= 0) ReportProgress(progress);
}

}  // namespace miravo::media
