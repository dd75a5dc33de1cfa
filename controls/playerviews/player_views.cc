/*
 * Turns a playing request into a child window with a running media session, and the session's
 * states into events for the player window. The factory resolves a handle to a host widget, builds
 * the view's dialog, picture and player control there, puts the view on the bus and then shows it.
 * After that, calls come in through the slots and go down to the control, while states, media data
 * and mouse moves come back through the listener methods and leave by SendEvent. The dialog's
 * lifetime is the view's: whichever goes first takes the other along. The two views share
 * everything but their mapping of states, rounding of positions and layout of mouse values.
 */
#include "controls/playerviews/player_views.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QResizeEvent>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/ui/qt_engine_window.h"

namespace miravo {
namespace {

// Checking the installed programs (scripts/demo): the pictures of a view hashed into the
// file MIRAVO_FRAME_CHECKSUMS names. Unset (always, in use), nothing is hashed.
constexpr int kChecksummedFrames = 30;

// Only an absolute path switches hashing on; an unset, empty or relative value leaves the
// defaults, which are sound on, no hashing and no observer.
SessionControlOptions ProgramSessionOptions() {
  SessionControlOptions options;
  const char* file = std::getenv("MIRAVO_FRAME_CHECKSUMS");
  if (file == nullptr || file[0] != '/') return options;
  options.hash_frames = true;
  // Called on the session's decoding thread only.
  options.frame_observer = [path = std::string(file), count = 0](const media::DecodedFrame& frame) mutable {
    // Frames other than video are passed over without using up the count. The count lives in the
    // closure, so a copy of the observer counts on its own from where the copied one stood.
    if (!frame.video || count >= kChecksummedFrames) return;
    ++count;
    // Opened in append mode and closed again for each line, so views that share the path add to
    // the file instead of truncating it.
    std::ofstream(path, std::ios::app) << frame.md5 << "\n";
  };
  return options;
}

// Binds the player kind at construction, because PlayerControl::Open takes only a URL while the
// session wants the kind with each one. The rest is handed straight to the session.
class SessionPlayerControl final : public PlayerControl {
 public:
  SessionPlayerControl(media::PlayerKind kind, media::PlayerListener* listener, media::VideoOutput* video,
                       QObject* ui_context, const SessionControlOptions& options)
      : kind_(kind),
        session_(media::QtPoster(ui_context), listener, video, options.sound ? media::CreateQtAudioSink() : nullptr,
                 SystemClock::Default(), Tuning(options)) {
    // Set here, ahead of any Open, so that the first decoded frame is already observed.
    if (options.frame_observer) session_.SetFrameObserver(options.frame_observer);
  }
  void Open(const std::string& url) override { session_.Open(url, kind_); }
  void Stop() override { session_.Stop(); }
  void Pause(bool pause) override { session_.Pause(pause); }
  void Seek(double seconds) override { session_.Seek(seconds); }
  media::PlayerState State() override { return session_.state(); }
  int BufferingProgress() override { return session_.buffering_progress(); }
  double Position() override { return session_.position(); }
  media::MediaInfo Info() override { return session_.info(); }
  int Volume() override { return session_.volume(); }
  void SetVolume(int volume) override { session_.SetVolume(volume); }
  void SetMute(bool mute) override { session_.SetMute(mute); }

 private:
  // Static because it runs in the initializer list, while session_ is still being built. Only the
  // hashing choice passes through the tuning; the sound choice is made there by giving the session
  // a null sink.
  static media::PlayerTuning Tuning(const SessionControlOptions& options) {
    media::PlayerTuning tuning;
    tuning.hash_frames = options.hash_frames;
    return tuning;
  }
  const media::PlayerKind kind_;
  media::PlayerSession session_;
};

// Keeps the dialog at (0, 0) with the host's client size.
class FillHostFilter final : public QObject {
 public:
  FillHostFilter(QWidget* host, QWidget* dialog) : QObject(dialog), host_(host), dialog_(dialog) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // In full screen the dialog has no parent, so a host that is resized meanwhile does not shrink
    // it; DoSetFullScreen reads the host's size afresh on the way back.
    if (watched == host_ && event->type() == QEvent::Resize && dialog_->parentWidget() == host_) {
      dialog_->setGeometry(0, 0, host_->width(), host_->height());
    }
    // Watches without consuming: the host still handles its own resize.
    return false;
  }

 private:
  QWidget* host_;
  QWidget* dialog_;
};

// The ways out of full screen: Esc and a double click on the picture.
class FullScreenExitFilter final : public QObject {
 public:
  // Owned by the dialog, like the other filters here, so it goes when the dialog goes. It is
  // installed on both the dialog and the picture.
  FullScreenExitFilter(QWidget* dialog, std::function<void()> leave)
      : QObject(dialog), dialog_(dialog), leave_(std::move(leave)) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    // The dialog is a top-level window only while in full screen. Inside its host, Esc and double
    // clicks pass through untouched.
    if (!dialog_->isWindow()) return false;
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
      leave_();
      return true;
    }
    if (event->type() == QEvent::MouseButtonDblClick && (watched == dialog_ || dialog_->isAncestorOf(qobject_cast<QWidget*>(watched)))) {
      leave_();
      return true;
    }
    return false;
  }

 private:
  QWidget* dialog_;
  std::function<void()> leave_;
};

// Windows bits of a mouse event: buttons 1 left, 2 right, 4 middle; shift 1, control 2, alt 4.
int WinButtons(int qt_buttons) {
  // The bits add up: left and middle held together give 1 | 4 = 5. Buttons without a bit here are
  // dropped.
  int b = 0;
  if (qt_buttons & Qt::LeftButton) b |= 1;
  if (qt_buttons & Qt::RightButton) b |= 2;
  if (qt_buttons & Qt::MiddleButton) b |= 4;
  return b;
}
int WinShift(int qt_modifiers) {
  int s = 0;
  if (qt_modifiers & Qt::ShiftModifier) s |= 1;
  if (qt_modifiers & Qt::ControlModifier) s |= 2;
  if (qt_modifiers & Qt::AltModifier) s |= 4;
  return s;
}

}  // namespace

PlayerControlFactory SessionPlayerControlFactory(SessionControlOptions options) {
  // The options are captured by value, so the factory may outlive its caller, and each view's
  // session is made from the same set.
  return [options = std::move(options)](media::PlayerKind kind, media::PlayerListener* listener,
                                        media::VideoOutput* video, QObject* ui_context) -> std::unique_ptr<PlayerControl> {
    return std::make_unique<SessionPlayerControl>(kind, listener, video, ui_context, options);
  };
}

// The environment is read once, when the factory is made, not for each view.
PlayerControlFactory SessionPlayerControlFactory() { return SessionPlayerControlFactory(ProgramSessionOptions()); }

HostResolver EngineHostResolver() {
  return [](PlayerViewHwnd handle) -> QWidget* {
    if (handle == 0) return nullptr;
    for (QWidget* w : QApplication::allWidgets()) {
      QtEngineWindow* window = EngineWindowOf(w);
      // The widget must be the engine window's own, not merely one that leads to it, or the view
      // could be built inside the wrong widget.
      if (window != nullptr && window->Widget() == w && window->Handle() == handle) return w;
    }
    return nullptr;
  };
}

PlayerView::PlayerView(InterfaceId id, PlayerViewHwnd host_handle, Clock* clock)
    : id_(id), host_handle_(host_handle), clock_(clock) {}

PlayerView::~PlayerView() {
  Detach();
  // Cut before the dialog is deleted below; otherwise its destroyed signal would run the handler
  // from Create and delete this view a second time.
  QObject::disconnect(destroyed_);
  QObject::disconnect(host_destroyed_);
  player_.reset();  // no state reaches a half-gone view
  // Empty when the view is ending because its dialog went: the handler in Create has cleared it by
  // then.
  if (QWidget* d = dialog_.data()) delete d;
}

// Hands out the address of the PlayerViewApi base, not that of the PlayerView, so the caller must
// take the pointer as the view's interface. For another identifier `out` is left unwritten.
bool PlayerView::QueryIf(const InterfaceId* id, void** out) {
  if (*id != id_) return false;
  *out = ViewApi();
  return true;
}

bool PlayerView::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = id_;
  *count = 1;
  return true;
}

// Runs once per view. It can fail before anything is built (no host) or after the widgets exist
// (no control); in the second case the view's destructor removes the dialog.
bool PlayerView::Create(QWidget* host, const PlayerControlFactory& factory, media::PlayerKind kind) {
  if (host == nullptr) return false;
  host_ = host;
  auto* dialog = new QWidget(host);
  dialog_ = dialog;
  dialog->setGeometry(0, 0, host->width(), host->height());
  video_ = new media::VideoWidget(dialog);
  video_->setGeometry(0, 0, dialog->width(), dialog->height());
  video_->SetStretchToFit(true);
  video_->SetMouseMoveHandler([this](int buttons, int modifiers, int x, int y) { OnMouseMove(buttons, modifiers, x, y); });
  // Sizes travel in two steps: a host resize sets the dialog's geometry here, and the dialog's own
  // resize then sets the picture's. The second step also serves full screen, where the host plays
  // no part.
  filter_ = new FillHostFilter(host, dialog);
  host->installEventFilter(filter_);
  // The control follows the dialog: (0, 0) with its client size.
  class FillDialogFilter final : public QObject {
   public:
    FillDialogFilter(QWidget* dialog, QWidget* video) : QObject(dialog), dialog_(dialog), video_(video) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == dialog_ && event->type() == QEvent::Resize) {
        video_->setGeometry(0, 0, dialog_->width(), dialog_->height());
        video_->update();
      }
      return false;
    }

   private:
    QWidget* dialog_;
    QWidget* video_;
  };
  dialog->installEventFilter(new FillDialogFilter(dialog, video_));
  // Needed on both widgets: a double click lands on the picture, while Esc goes to whichever
  // widget has the focus.
  auto* exits = new FullScreenExitFilter(dialog, [this] { DoSetFullScreen(false); });
  dialog->installEventFilter(exits);
  video_->installEventFilter(exits);
  dialog->setFocusPolicy(Qt::StrongFocus);
  // In full screen the dialog is a window of its own: it ends with its host all the same.
  host_destroyed_ = QObject::connect(host, &QObject::destroyed, dialog, [dialog] { delete dialog; });
  last_mouse_move_ = 0;
  // Made last because it is handed the finished picture widget and reports to this view as its
  // listener.
  player_ = factory(kind, this, video_, dialog);
  // The view ends with its window.
  destroyed_ = QObject::connect(dialog, &QObject::destroyed, [this] {
    // Cleared first, since the destructor deletes any dialog it still finds and this one is
    // already being destroyed. Pointers obtained from CreateView are dead after this.
    dialog_ = nullptr;
    delete this;
  });
  return player_ != nullptr;
}

// Looks the player window up for each event instead of keeping a pointer, so it may join or leave
// the bus at any time. While it is absent, events are dropped, not queued.
void PlayerView::SendEvent(const PlayerEvent& event) {
  PlayerEventSink* sink = nullptr;
  if (!Query(kPlayerWindowEventsId, &sink) || sink == nullptr) return;
  sink->OnPlayerEvent(event);
}

void PlayerView::OnMouseMove(int buttons, int modifiers, int x, int y) {
  const uint32_t now = clock_->TickCount();
  // The unsigned subtraction survives a wrap of the tick count: from 4294967040 to 256 it gives
  // 512, which passes. A gap of exactly 300 is still dropped.
  if (static_cast<int32_t>(now - last_mouse_move_) <= 300) return;
  // Only a move that is sent restarts the interval, so steady movement still gets through instead
  // of pushing the next event off forever.
  last_mouse_move_ = now;
  SendMouseMove(WinButtons(buttons), WinShift(modifiers), x, y);
}

// Reports the stop itself, even without a player, and does not wait for the session's state. The
// URL stays, which lets DoPause(false) start it again.
void PlayerView::DoStop() {
  if (player_ != nullptr) player_->Stop();
  SendEvent(PlayerEventKind::kStopped);
}

void PlayerView::DoPlay(const std::string& url_utf8) {
  url_ = url_utf8;
  if (player_ != nullptr) player_->Open(url_);
}

void PlayerView::DoPause(bool pause) {
  if (player_ == nullptr) return;
  if (!pause) {
    // A failed player counts as a stopped one here: there is nothing to resume, so the URL is
    // opened from scratch. With no URL kept, the call falls through to a plain Pause(false).
    const media::PlayerState s = player_->State();
    // "play" after a stop starts the current media again.
    if ((s == media::PlayerState::kStopped || s == media::PlayerState::kError) && !url_.empty()) {
      player_->Open(url_);
      return;
    }
  }
  player_->Pause(pause);
}

void PlayerView::DoSetFullScreen(bool full) {
  QWidget* dialog = dialog_.data();
  // A repeated request ends here, so the dialog is not reparented, and thereby hidden, for
  // nothing.
  if (dialog == nullptr || full == full_screen_) return;
  full_screen_ = full;
  if (full) {
    // Taking the parent away also takes the dialog out of the host's ownership, which is why
    // Create ties it to the host's destroyed signal. Qt hides a widget when its parent changes, so
    // it has to be shown again.
    dialog->setParent(nullptr, Qt::Window);
    dialog->showFullScreen();
    dialog->activateWindow();
    // Without the keyboard focus the Esc filter would see no key.
    dialog->setFocus(Qt::OtherFocusReason);
  } else {
    QWidget* host = host_.data();
    // Drops the full-screen state while the dialog is still a window of its own, before it becomes
    // a child again.
    dialog->showNormal();
    dialog->setParent(host, Qt::Widget);
    // The host may have changed size meanwhile, and FillHostFilter ignored that.
    if (host != nullptr) dialog->setGeometry(0, 0, host->width(), host->height());
    dialog->show();
  }
}

// ---- Windows Media ----

double WmpPlayerView::GetPosition() { return player_ != nullptr ? player_->Position() : 0; }

// Negative positions are ignored, not clamped to the start; 0 is a valid target.
void WmpPlayerView::SetPosition(double seconds) {
  if (seconds < 0 || player_ == nullptr) return;
  player_->Seek(seconds);
}
int WmpPlayerView::GetBufferingProgress() { return player_ != nullptr ? player_->BufferingProgress() : 50; }

namespace {
// Several session states share one code: opening, media open and seeking all become
// kTransitioning, so a seek reads as 9 in GetPlayState.
WmpPlayState ToWmp(media::PlayerState s) {
  switch (s) {
    case media::PlayerState::kOpening: return WmpPlayState::kTransitioning;
    case media::PlayerState::kWaiting: return WmpPlayState::kWaiting;
    case media::PlayerState::kMediaOpen: return WmpPlayState::kTransitioning;
    case media::PlayerState::kBuffering: return WmpPlayState::kBuffering;
    case media::PlayerState::kPlaying: return WmpPlayState::kPlaying;
    case media::PlayerState::kPaused: return WmpPlayState::kPaused;
    case media::PlayerState::kSeeking: return WmpPlayState::kTransitioning;
    case media::PlayerState::kStopped: return WmpPlayState::kStopped;
    case media::PlayerState::kError: return WmpPlayState::kReady;
    case media::PlayerState::kIdle: return WmpPlayState::kUndefined;
  }
  return WmpPlayState::kUndefined;
}

// Opening, waiting and media open merge into kContacting. Idle and error both fall to kStopped, so
// a failure is reported as "stopped" here, whereas the Windows Media view sends no event for it.
RealPlayState ToReal(media::PlayerState s) {
  switch (s) {
    case media::PlayerState::kOpening:
    case media::PlayerState::kWaiting:
    case media::PlayerState::kMediaOpen: return RealPlayState::kContacting;
    case media::PlayerState::kBuffering: return RealPlayState::kBuffering;
    case media::PlayerState::kPlaying: return RealPlayState::kPlaying;
    case media::PlayerState::kPaused: return RealPlayState::kPaused;
    case media::PlayerState::kSeeking: return RealPlayState::kSeeking;
    default: return RealPlayState::kStopped;
  }
}
}  // namespace

int WmpPlayerView::GetPlayState() {
  return static_cast<int>(player_ != nullptr ? ToWmp(player_->State()) : WmpPlayState::kUndefined);
}

// Sends an event for each report, without comparing it to the last one; two session states with
// the same code give two equal events.
void WmpPlayerView::OnState(media::PlayerState state, int) {
  if (state == media::PlayerState::kMediaOpen) return;  // the open state comes as OnMediaOpen
  switch (ToWmp(state)) {
    case WmpPlayState::kStopped: SendEvent(PlayerEventKind::kStopped); break;
    case WmpPlayState::kPaused: SendEvent(PlayerEventKind::kPaused); break;
    case WmpPlayState::kPlaying:
      SendEvent(PlayerEventKind::kPlaying);
      if (video() != nullptr) video()->SetStretchToFit(true);
      break;
    case WmpPlayState::kScanForward: SendEvent(PlayerEventKind::kScanForward); break;
    case WmpPlayState::kScanReverse: SendEvent(PlayerEventKind::kScanReverse); break;
    case WmpPlayState::kBuffering: SendEvent(PlayerEventKind::kBuffering); break;
    case WmpPlayState::kWaiting: SendEvent(PlayerEventKind::kWaiting); break;
    case WmpPlayState::kTransitioning: SendEvent(PlayerEventKind::kTransitioning); break;
    // Errors (kReady) and idle (kUndefined) end here: GetPlayState shows them, but no event goes
    // out.
    default: break;
  }
}

// Goes out at once, unlike in the RealPlayer view. Height comes before width, and swapping them
// would compile unnoticed.
void WmpPlayerView::OnMediaOpen(const media::MediaInfo& info) {
  SendEvent(PlayerEvent::MediaOpen(info.height, info.width, info.duration_s));
}

void WmpPlayerView::SendMouseMove(int button, int shift, int x, int y) {
  // Packs two values into the first slot to leave room for both coordinates: the left button (1)
  // with control (2) gives 2 * 65536 + 1 = 131073.
  SendEvent(PlayerEvent::MouseMove(shift * 65536 + button, x, y));
}

// ---- RealPlayer ----

double RealPlayerView::GetPosition() {
  if (player_ == nullptr) return 0;
  // Cuts to whole milliseconds rather than rounding: 12.3456 s becomes 12345 ms and is answered as
  // 12.345.
  const int32_t ms = static_cast<int32_t>(player_->Position() * 1000);
  return ms * 0.001;
}

void RealPlayerView::SetPosition(double seconds) {
  // Tested before the cut to milliseconds, so -0.0004 is ignored instead of turning into a seek to
  // 0.
  if (seconds < 0 || player_ == nullptr) return;
  // The control takes whole milliseconds.
  const int32_t ms = static_cast<int32_t>(seconds * 1000);
  player_->Seek(ms / 1000.0);
}
int RealPlayerView::GetPlayState() {
  return static_cast<int>(player_ != nullptr ? ToReal(player_->State()) : RealPlayState::kStopped);
}
void RealPlayerView::OnState(media::PlayerState state, int) {
  const RealPlayState real = ToReal(state);
  // Compares the mapped states, so opening, waiting and media open in a row give a single
  // "contacting". Idle maps to kStopped too; without the extra test a first report of stopped or
  // error would look unchanged and be lost.
  const bool changed = ToReal(last_state_) != real || last_state_ == media::PlayerState::kIdle;
  // Stored even when nothing is sent, and before any event leaves, so a state reported from within
  // the sink's handler is compared with this one.
  last_state_ = state;
  if (!changed) return;
  switch (real) {
    case RealPlayState::kStopped: SendEvent(PlayerEventKind::kStopped); break;
    case RealPlayState::kContacting: SendEvent(PlayerEventKind::kContacting); break;
    case RealPlayState::kBuffering: SendEvent(PlayerEventKind::kBuffering); break;
    case RealPlayState::kPlaying: {
      // The control keeps the duration in whole milliseconds.
      const double duration = static_cast<int32_t>(info_.duration_s * 1000) * 0.001;
      // Precedes each "playing", so the picture size is known by then. A return from pause,
      // buffering or seeking sends it again, and the receiver must accept repeats.
      SendEvent(PlayerEvent::MediaOpen(info_.height, info_.width, duration));
      SendEvent(PlayerEventKind::kPlaying);
      break;
    }
    case RealPlayState::kSeeking: SendEvent(PlayerEventKind::kSeeking); break;
    case RealPlayState::kPaused: SendEvent(PlayerEventKind::kPaused); break;
  }
}

// Only kept here; OnState sends it when playing starts, so it has to arrive before that state to
// be of use.
void RealPlayerView::OnMediaOpen(const media::MediaInfo& info) { info_ = info; }

void RealPlayerView::SendMouseMove(int button, int shift, int x, int) {
  // The control's event carries button, shift, x, y; the first three go on.
  SendEvent(PlayerEvent::MouseMove(button, shift, x));
}

// ---- Factory ----

PlayerViewFactory::PlayerViewFactory(HostResolver resolver, PlayerControlFactory factory, Clock* clock)
    : resolver_(std::move(resolver)), factory_(std::move(factory)), clock_(clock) {}

PlayerViewApi* PlayerViewFactory::CreateView(PlayerViewKind kind, PlayerViewHwnd parent) {
  std::unique_ptr<PlayerView> view;
  if (kind == PlayerViewKind::kWindowsMedia) {
    view = std::make_unique<WmpPlayerView>(parent, clock_);
  } else {
    view = std::make_unique<RealPlayerView>(parent, clock_);
  }
  // An empty resolver counts as no host, and Create then fails.
  QWidget* host = resolver_ ? resolver_(parent) : nullptr;
  const media::PlayerKind player =
      kind == PlayerViewKind::kWindowsMedia ? media::PlayerKind::kWindowsMedia : media::PlayerKind::kReal;
  // The unique_ptr still owns the view here, so a failure also removes whatever Create had built.
  if (!view->Create(host, factory_, player)) return nullptr;  // no window: no view
  // Attached only once Create has succeeded, so the bus does not hand out a view without a window
  // or player.
  if (bus_ != nullptr) view->AttachTo(bus_);
  QWidget* dialog = view->dialog();
  PlayerView* made = view.release();  // from here the view lives as long as its window
  // A child widget added to a visible parent stays hidden until it is shown explicitly.
  dialog->show();
  return made->ViewApi();
}

}  // namespace miravo
