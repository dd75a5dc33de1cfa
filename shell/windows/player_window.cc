/*
 * Plays a channel's stream behind a short advertisement and keeps the controls, status line and
 * chat pane in step with it. Play only stores the address, shows the advertisement and starts a
 * timer; when that fires, StartPlayback picks one of two player views and hands it the address.
 * The views report back through OnPlayerEvent, while two periodic timers write the position and
 * the rotating texts. ad_wait_ and playing_ tell these paths which phase is running, so they must
 * change together with the timer and the views. The second class is the floating frame, which
 * passes its size to the player and stops it on closing.
 */
#include "shell/windows/player_window.h"

#include "core/services/conference_api.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include "core/store/local_store.h"
#include "platform/win/stream_port.h"
#include "platform/win/user_folder.h"
#include "shell/commands/day_files.h"

namespace miravo {

namespace {

// Full layout outside player mode: the conference column and the advertisement row, each
// with its margin, unless folded by its check button.
constexpr int kChatWidth = 270;
constexpr int kChatMargin = 12;
constexpr int kBottomHeight = 127;
constexpr int kBottomMargin = 12;
// The time trackbar's range when the media has no duration (3 hours, in seconds).
constexpr int kLiveTimeRange = 10800;

// Splits seconds into hours, minutes and seconds: 3725 becomes "01:02:05". Hours are not wrapped
// at 24.
std::string Clock3(int seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d", seconds / 3600, (seconds / 60) % 60, seconds % 60);
  return text;
}

// A missing control or one that is no button counts as unchecked, so a skin without the fold
// buttons gets the unfolded layout.
bool IsChecked(SkinWindow* w) {
  auto* button = w != nullptr ? w->Control<ButtonControl>() : nullptr;
  return button != nullptr && button->IsChecked();
}

}  // namespace

std::string WithLocalStreamPort(std::string_view url, uint16_t port) {
  static constexpr std::string_view kLocal = "://localhost:9906/";
  const size_t at = url.find(kLocal);
  if (port == 0 || at == std::string_view::npos || url.find("://") != at) return std::string(url);
  return std::string(url.substr(0, at)) + "://localhost:" + std::to_string(port) + "/" +
         std::string(url.substr(at + kLocal.size()));
}

std::string PlayerStreamName(std::string_view url) {
  std::string_view s = url.substr(0, url.find('?'));
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) slash = s.rfind('\\');
  if (slash != std::string_view::npos) s = s.substr(slash + 1);
  const size_t dot = s.rfind('.');
  if (dot != std::string_view::npos) s = s.substr(0, dot);
  return std::string(s);
}

// The room pane and both panels are made from context_, which therefore has to stay declared ahead
// of them in the class. Without a maker there is no pane, and each use of room_pane_ tests for
// that.
PlayerWindow::PlayerWindow(Deps deps)
    : SkinView("player_dlg"),
      context_(deps.context != nullptr ? deps.context : ClientContext::Process()),
      shell_(deps.shell),
      adinfo_path_(deps.adinfo_path),
      rendezvous_folder_(deps.rendezvous_folder),
      room_pane_(deps.room_pane ? deps.room_pane(context_) : nullptr),
      bottom_panel_("ie_container_dlg", WebPanel::Deps{context_, deps.browsers, deps.adinfo_path}),
      screen_panel_("ie_container_dlg", WebPanel::Deps{context_, deps.browsers, deps.adinfo_path}) {}

PlayerWindow::~PlayerWindow() { Detach(); }

bool PlayerWindow::QueryIf(const InterfaceId* id, void** out) {
  return AnswerOwnId(kPlayerWindowId, static_cast<PlayerWindowApi*>(this), id, out);
}

bool PlayerWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(kPlayerWindowId, ids, count);
}

void PlayerWindow::Show(bool show) {
  if (window() != nullptr) window()->Show(show);
}

Hwnd PlayerWindow::WindowHandle() { return window() != nullptr ? window()->Hwnd() : kNoWindow; }

// Only posts the host; DoSetHost does the work when the message reaches the window, so the parent
// has not changed yet when this returns.
void PlayerWindow::SetHost(Hwnd host) { (void)target_.Post(kPlayerWorkSetHost, static_cast<LParam>(host)); }

void PlayerWindow::StartTimer(uintptr_t id, uint32_t ms) {
  if (window() != nullptr) (void)ShellWindowSystem()->SetTimer(window()->Hwnd(), id, ms);
}

void PlayerWindow::KillTimer(uintptr_t id) {
  if (window() != nullptr) (void)ShellWindowSystem()->KillTimer(window()->Hwnd(), id);
}

// The visible button is the action on offer: "pause" while the stream runs, "play" while it is
// paused or stopped.
void PlayerWindow::SetPlayPause(bool show_play) {
  if (SkinWindow* w = FindControl("play")) w->Show(show_play);
  if (SkinWindow* w = FindControl("pause")) w->Show(!show_play);
}

void PlayerWindow::ShowInfo(std::string_view text) { SetControlText("wmp_info", text); }

void PlayerWindow::ShowViewWindow(const ViewSlot& slot, bool show) {
  // A view whose window is the screen control itself is shown and hidden with it.
  if (slot.hwnd == kNoWindow || slot.hwnd == ControlHwnd("wmp")) return;
  if (UiEngineWindow* w = ShellEngineWindow(slot.hwnd)) w->Show(show);
}

void PlayerWindow::MoveViewWindow(const ViewSlot& slot, int x, int y, int width, int height) {
  if (slot.hwnd == kNoWindow || slot.hwnd == ControlHwnd("wmp")) return;
  if (UiEngineWindow* w = ShellEngineWindow(slot.hwnd)) w->Move(x, y, width, height, true);
}

// Creates a view on first need and tries only once: attempted is set after a failure as well, so a
// view that cannot be made is not requested at every start. When the view manager is not on the
// bus the slot stays untried, and a later call tries again. A new view starts hidden, and the
// caller shows it.
void PlayerWindow::EnsureView(ViewKind kind) {
  ViewSlot& slot = kind == ViewKind::kWmp ? wmp_ : real_;
  if (slot.attempted) return;
  ViewManagerShellApi* views = FindViewManager(*this);
  if (views == nullptr) return;
  const Hwnd screen = ControlHwnd("wmp");
  slot.api = kind == ViewKind::kWmp ? views->CreateWmpView(screen) : views->CreateRealView(screen);
  if (slot.api != nullptr) {
    slot.hwnd = slot.api->GetWindow();
    UiRect client{};
    if (SkinWindow* w = FindControl("wmp")) client = w->GetClientRect();
    MoveViewWindow(slot, 0, 0, client.right - client.left, client.bottom - client.top);
    ShowViewWindow(slot, false);
  }
  slot.attempted = true;
}

// Stops the views but leaves playing_, the room and the advertisement timer alone, unlike Stop, so
// Play can use it between two streams.
void PlayerWindow::StopViews() {
  for (ViewSlot* slot : {&wmp_, &real_}) {
    if (slot->api != nullptr) slot->api->Stop();
  }
}

// Leaves before joining, because the pane belongs to one room at a time. Instance 0 keeps it on
// the bus without a room.
void PlayerWindow::MovePane(uint32_t instance) {
  if (room_pane_ == nullptr) return;
  room_pane_->Leave();
  room_pane_->Join(Bus(), instance);
}

// Begins a new stream with its advertisement phase; the view gets the address later, in OnAdTimer.
// An empty address changes nothing, not even a running stream. The third argument is not used.
void PlayerWindow::Play(std::string_view url, std::string_view type, std::string_view) {
  if (url.empty()) return;
  if (playing_) {
    StopViews();
    MovePane(0);
  }
  // The time bar stays disabled at 0 until OnPlaying finds a duration; before that there is
  // nothing to seek in.
  if (SkinWindow* w = FindControl("time_trackbar")) {
    w->Enable(false);
    if (auto* bar = w->Control<TrackbarControl>()) bar->SetPos(0);
  }
  SetPlayPause(false);
  EnableControl("pause", false);
  // The chat room of the channel: keyed by the stream's name.
  ConferenceManagerApi* conferences = nullptr;
  if (room_pane_ != nullptr && Query(kConferenceManagerId, &conferences)) {
    room_pane_->Leave();
    room_pane_->Join(Bus(), conferences->CreateRoom("", PlayerStreamName(url)));
  }
  // A second Play during the advertisement restarts the wait in full, and the earlier address is
  // overwritten without having been played.
  if (ad_wait_) KillTimer(kPlayerAdTimer);
  url_ = std::string(url);
  type_ = std::string(type);
  ad_wait_ = true;
  if (SkinWindow* w = FindControl("wmp")) w->Show(false);
  if (SkinWindow* w = FindControl("ie")) w->Show(true);
  if (SkinWindow* w = FindControl("ie2")) w->Show(false);
  // Blanks the panel first, so the previous stream's advertisement does not remain while the new
  // one loads.
  screen_panel_.Navigate("about:blank");
  screen_panel_.OpenLink("VideoAD", false);
  bottom_panel_.OpenLink("Leftcorner", true);
  StartTimer(kPlayerAdTimer, kPlayerAdMs);
  ad_texts_.clear();
  ad_index_ = 0;
  const std::string path = adinfo_path_ ? adinfo_path_() : LocalStore::UserPath("\\adinfo.xml");
  // One attribute holds all texts, separated by line feeds. Empty lines are skipped: "A\n\nB"
  // yields "A" and "B". An empty attribute passes through the loop once and adds nothing, which
  // leaves OnAdTextTimer idle.
  const std::string texts = AdInfoAttribute(path, "advertisement", "GoAD");
  size_t pos = 0;
  while (pos <= texts.size()) {
    size_t end = texts.find('\n', pos);
    if (end == std::string::npos) end = texts.size();
    if (end > pos) ad_texts_.push_back(texts.substr(pos, end - pos));
    pos = end + 1;
  }
}

// Only the exact lower-case types "rm" and "rmvb" go to the second view; any other type, an empty
// one included, goes to the first.
void PlayerWindow::StartPlayback() {
  use_wmp_ = !(type_ == "rm" || type_ == "rmvb");
  EnsureView(use_wmp_ ? ViewKind::kWmp : ViewKind::kReal);
  ViewSlot& current = Current();
  ViewSlot& other = use_wmp_ ? real_ : wmp_;
  ShowViewWindow(current, true);
  // The user's own engine: 9906, or the port it took when another user's engine held 9906.
  const uint16_t port = ReadStreamPort(rendezvous_folder_.empty() ? DefaultUserFolder() : rendezvous_folder_);
  if (current.api != nullptr) current.api->Play(WithLocalStreamPort(url_, port));
  // Two slots can hold the same window handle, for instance none at all. Hiding the other slot
  // would then hide the view that was just shown.
  if (other.hwnd != current.hwnd) ShowViewWindow(other, false);
  // Set even when no view could be made, so code that runs while playing still has to test the
  // view for null.
  playing_ = true;
}

// Ends the stream and the advertisement phase alike. The views stay created and are reused by the
// next Play.
void PlayerWindow::Stop() {
  if (shell_ != nullptr) (void)shell_->Open(kVeltoStopUrl);
  for (ViewSlot* slot : {&wmp_, &real_}) {
    if (slot->api == nullptr) continue;
    slot->api->Stop();
    ShowViewWindow(*slot, false);
  }
  MovePane(0);
  playing_ = false;
  // Without this, an advertisement still on screen would end in StartPlayback after the user had
  // stopped.
  if (ad_wait_) {
    KillTimer(kPlayerAdTimer);
    ad_wait_ = false;
  }
}

// Three kinds change controls as well as the text and are handled in the switch; the rest are
// looked up in the table, and a kind found in neither has no effect.
void PlayerWindow::OnPlayerEvent(const PlayerEvent& event) {
  // The events that only show their text in the status line.
  static constexpr std::pair<PlayerEventKind, const char*> kStatusTexts[] = {
      {PlayerEventKind::kPaused, "已暂停"},          {PlayerEventKind::kScanForward, "查找中..."},
      {PlayerEventKind::kScanReverse, "查找中..."},  {PlayerEventKind::kSeeking, "查找中..."},
      {PlayerEventKind::kTransitioning, "获得媒体..."}, {PlayerEventKind::kContacting, "正在连接..."},
      {PlayerEventKind::kWaiting, "等待..."},        {PlayerEventKind::kBuffering, "缓冲中..."},
  };
  SkinWindow* time_bar = FindControl("time_trackbar");
  switch (event.kind) {
    case PlayerEventKind::kStopped:
      ShowInfo("已停止");
      if (time_bar != nullptr) time_bar->Enable(false);
      SetPlayPause(true);
      return;
    case PlayerEventKind::kPlaying:
      OnPlaying(time_bar);
      return;
    case PlayerEventKind::kMediaOpen:
      OnMediaOpen(time_bar, event.duration_s);
      return;
    default:
      break;
  }
  for (const auto& [kind, text] : kStatusTexts) {
    if (kind == event.kind) ShowInfo(text);
  }
}

// Relies on duration_ from OnMediaOpen. Below 0.001 the stream counts as live: the time bar is
// disabled, and "pause" keeps the disabled state that Play gave it.
void PlayerWindow::OnPlaying(SkinWindow* time_bar) {
  ShowInfo("播放中...");
  if (duration_ < 0.001) {
    if (time_bar != nullptr) time_bar->Enable(false);
  } else {
    if (time_bar != nullptr) time_bar->Enable(true);
    EnableControl("pause", true);
  }
  if (SkinWindow* sound = FindControl("sound_trackbar")) {
    sound->Enable(true);
    if (auto* bar = sound->Control<TrackbarControl>()) {
      // The volume bar runs from 0 to 100 in steps of 10 and takes its position from the view, so
      // it shows the real volume and not the skin's default.
      bar->SetRange(0, 100);
      bar->SetLineSize(10);
      if (Current().api != nullptr) bar->SetPos(Current().api->GetVolume());
    }
  }
}

void PlayerWindow::OnMediaOpen(SkinWindow* time_bar, double duration_s) {
  // Stored before the bar is looked up, because OnPlaying and OnInfoTimer need the duration even
  // if the skin has no time bar.
  duration_ = duration_s;
  auto* bar = time_bar != nullptr ? time_bar->Control<TrackbarControl>() : nullptr;
  if (bar == nullptr) return;
  if (duration_ < 0.001) {
    bar->SetRange(0, kLiveTimeRange);
  } else {
    bar->SetRange(0, static_cast<int>(duration_));
    // One line step is a sixtieth of the media: 90 seconds for a film of 5400.
    bar->SetLineSize(static_cast<int>(duration_ / 60));
  }
}

void PlayerWindow::OnTimer(uintptr_t id) {
  if (id == kPlayerAdTimer) OnAdTimer();
  if (id == kPlayerAdTextTimer) OnAdTextTimer();
  if (id == kPlayerInfoTimer) OnInfoTimer();
}

void PlayerWindow::OnAdTimer() {
  // A window timer repeats until it is killed, and this one must fire once per Play.
  KillTimer(kPlayerAdTimer);
  // Killing a timer does not remove a message that is already queued, so one can still arrive
  // after Stop; ad_wait_ is false by then and the message is ignored.
  if (!ad_wait_) return;
  ad_wait_ = false;
  StartPlayback();
  if (SkinWindow* w = FindControl("wmp")) w->Show(true);
  if (SkinWindow* w = FindControl("ie")) w->Show(false);
  if (SkinWindow* w = FindControl("ie2")) w->Show(false);
}

// Shows one text per tick and starts over after the last: with three texts the order is 0, 1, 2,
// 0. While the position is being updated, OnInfoTimer writes to the same status line and replaces
// the text.
void PlayerWindow::OnAdTextTimer() {
  if (!playing_ || ad_wait_ || ad_texts_.empty()) return;
  if (ad_index_ >= ad_texts_.size()) ad_index_ = 0;
  ShowInfo(ad_texts_[ad_index_]);
  ++ad_index_;
}

void PlayerWindow::OnInfoTimer() {
  if (!playing_ || ad_wait_) return;
  PlayerViewApi* view = Current().api;
  if (view == nullptr) return;
  // use_wmp_ has to be tested first: only then is the current view a WmpPlayerViewApi and the cast
  // below valid.
  if (use_wmp_ && view->GetPlayState() == 6) {
    char text[64];
    std::snprintf(text, sizeof(text), "缓冲中(%d%%)...", static_cast<WmpPlayerViewApi*>(view)->GetBufferingProgress());
    ShowInfo(text);
  }
  // While the user drags the thumb the position is not written, since SetPos would pull the thumb
  // back to the playing position.
  if (view->GetPlayState() != 3 || dragging_) return;
  SkinWindow* time_bar = FindControl("time_trackbar");
  auto* bar = time_bar != nullptr ? time_bar->Control<TrackbarControl>() : nullptr;
  if (bar == nullptr) return;
  const int position = static_cast<int>(view->GetPosition());
  // Media with a length shows both times, as in "00:01:05 / 01:30:00" for 65 of 5400 seconds; a
  // live stream shows the position alone, padded with blanks.
  const std::string text = duration_ < 0.01 ? "      " + Clock3(position) + "      "
                                            : Clock3(position) + " / " + Clock3(static_cast<int>(duration_));
  bar->SetPos(position);
  ShowInfo(text);
}

// Buttons are told apart by their skin names. Without a current view none of them does anything,
// so the button pairs do not change either.
void PlayerWindow::OnCommand(SkinWindow* from) {
  if (from == nullptr) return;
  PlayerViewApi* view = Current().api;
  if (view == nullptr) return;
  const std::string& name = from->Name();
  if (name == "max_go") view->SetFullScreen(!view->IsFullScreen());
  if (name == "pause") {
    SetPlayPause(true);
    view->Pause(true);
  }
  if (name == "play") {
    SetPlayPause(false);
    view->Pause(false);
  }
  // Stops the view only, not the session: the chat room and playing_ stay as they are, unlike
  // closing the window, which calls Stop.
  if (name == "stop") view->Stop();
  // "speaker" is visible exactly while the sound is muted by this pair of buttons; OnHScroll reads
  // the mute state from that visibility, so the two must be switched together.
  if (name == "mute") {
    if (SkinWindow* w = FindControl("mute")) w->Show(false);
    if (SkinWindow* w = FindControl("speaker")) w->Show(true);
    view->SetMute(true);
  }
  if (name == "speaker") {
    if (SkinWindow* w = FindControl("mute")) w->Show(true);
    if (SkinWindow* w = FindControl("speaker")) w->Show(false);
    view->SetMute(false);
  }
}

// The low word of wparam is the scroll code and the high word the position, which limits positions
// to 65535.
void PlayerWindow::OnHScroll(SkinWindow* from, WParam wparam) {
  if (from == nullptr || from->Control<TrackbarControl>() == nullptr) return;
  PlayerViewApi* view = Current().api;
  const int code = static_cast<int>(wparam & 0xFFFF);
  const int position = static_cast<int>((wparam >> 16) & 0xFFFF);
  if (from->Name() == "time_trackbar") {
    // Seeks once, at the end of the drag; every other code only marks the drag, which keeps
    // OnInfoTimer off the thumb. A position at or past the duration is not sought, and with
    // duration 0 that is every position.
    if (code == kTbEndTrack) {
      if (position < duration_ && view != nullptr) view->SetPosition(static_cast<double>(position));
      dragging_ = false;
    } else {
      dragging_ = true;
    }
  } else if (from->Name() == "sound_trackbar" && view != nullptr) {
    SkinWindow* speaker = FindControl("speaker");
    // A visible "speaker" means muted. Moving the volume ends the mute, so that the new volume can
    // be heard.
    if (speaker != nullptr && speaker->IsVisible()) {
      if (SkinWindow* w = FindControl("mute")) w->Show(true);
      speaker->Show(false);
      view->SetMute(false);
    }
    view->SetVolume(position);
  }
}

// Sizing works in two steps: the window's own size runs Layout, which moves the controls, and
// their size messages come back here by name to fit the view, panel or room inside each of them.
void PlayerWindow::OnSize(SkinWindow* control, int width, int height) {
  const std::string& name = control->Name();
  if (control == window()) {
    Layout();
  } else if (name == "wmp") {
    MoveViewWindow(wmp_, 0, 0, width, height);
    MoveViewWindow(real_, 0, 0, width, height);
  } else if (name == "wmp_contrl") {
    // The offsets are tied to each other. At width 600 the right block starts at 465, the info
    // text at 339, and the time bar runs from 75 to 330, just short of the text.
    if (SkinWindow* w = FindControl("wmp_control_right")) w->Move(width - 135, 0, 150, 40);
    if (SkinWindow* w = FindControl("wmp_info_mid")) w->Move(width - 261, 13, 120, 18);
    if (SkinWindow* w = FindControl("time_trackbar")) {
      w->Move(75, 17, width - 345, 10);
      w->Redraw();
    }
  } else if (name == "ie" && screen_panel_.window() != nullptr) {
    screen_panel_.window()->Move(0, 0, width, height);
  } else if (name == "bottom" && bottom_panel_.window() != nullptr) {
    bottom_panel_.window()->Move(0, 0, width, height);
  } else if (name == "chat" && room_pane_ != nullptr) {
    room_pane_->Fit(width, height);
  }
}

void PlayerWindow::Layout() {
  if (window() == nullptr) return;
  const int cx = window()->ClientWidth();
  const int cy = window()->ClientHeight();
  SkinWindow* bar = FindControl("wmp_contrl");
  const int bar_h = bar != nullptr ? bar->Height() : 0;
  auto move = [&](const char* name, int x, int y, int w, int h) {
    if (SkinWindow* c = FindControl(name)) c->Move(x, y, w, h, true);
  };
  // In player mode the picture fills the width above the control bar, while the advertisement
  // covers the whole client area, bar included.
  if (PlayerMode()) {
    move("wmp", 0, 0, cx, cy - bar_h);
    move("wmp_contrl", 0, cy - bar_h, cx, bar_h);
    move("ie", 0, 0, cx, cy);
    return;
  }
  const bool chat_folded = IsChecked(FindControl("folder_button"));
  const bool bottom_folded = IsChecked(FindControl("folder_button2"));
  const int chat_w = chat_folded ? 0 : kChatWidth;
  const int chat_m = chat_folded ? 0 : kChatMargin;
  const int bottom_h = bottom_folded ? 0 : kBottomHeight;
  const int bottom_m = bottom_folded ? 0 : kBottomMargin;
  // 27 is the left margin of 12 plus the fold strip of 15. For an unfolded client area of 1000 x
  // 700, w is 691 and h is 546: the picture spans 12 to 703, the strip 703 to 718 and the chat 718
  // to 988. Below, the second strip takes 546 to 561 and the bottom row 561 to 688.
  const int w = cx - chat_w - chat_m - 27;
  const int h = cy - bottom_h - bottom_m - 15;
  move("wmp", 12, 0, w, h - bar_h);
  move("wmp_contrl", 12, h - bar_h, w, bar_h);
  move("ie", 12, 0, w, h);
  move("folder_expand", cx - chat_w - chat_m - 15, 0, 15, cy - bottom_m);
  move("chat", cx - chat_w - chat_m, 0, chat_w, cy - 12);
  move("folder_expand2", 12, h, w, 15);
  move("bottom", 12, cy - bottom_h - bottom_m, w, bottom_h);
}

// Moves the window between hosts, but only when the player mode flag differs from the layout in
// use; a repeated request in the same mode is ignored, host included. The side controls are
// switched first and Layout runs last, on the new parent.
void PlayerWindow::DoSetHost(Hwnd host) {
  static constexpr const char* kSideControls[] = {"folder_expand2", "bottom", "folder_expand", "chat"};
  if (window() == nullptr) return;
  UiEngineWindow* own = window()->engine_window();
  if (PlayerMode() && !player_layout_) {
    player_layout_ = true;
    for (const char* name : kSideControls) {
      if (SkinWindow* w = FindControl(name)) w->Show(false);
    }
    if (own != nullptr) (void)own->SetParentWindow(host);
    Layout();
  } else if (!PlayerMode() && player_layout_) {
    player_layout_ = false;
    for (const char* name : kSideControls) {
      if (SkinWindow* w = FindControl(name)) w->Show(true);
    }
    if (own != nullptr) (void)own->SetParentWindow(host);
    Layout();
    // On the way out of player mode the window is shown again only if a stream is playing, so an
    // idle player does not appear.
    if (playing_) window()->Show(true);
  }
}

// Folding resizes the floating frame, not this window; the frame's size message then moves the
// player, and Layout reads the buttons.
void PlayerWindow::OnSkinEvent(SkinWindow*, std::string_view event, std::string_view argument) {
  if (event != "foderexpand" || PlayerMode()) return;
  PlayerWapWindowApi* frame = FindPlayerFrame(*this);
  UiEngineWindow* w = frame != nullptr ? ShellEngineWindow(frame->WindowHandle()) : nullptr;
  if (w == nullptr) return;
  // A maximized frame cannot grow or shrink, so the fold is absorbed by laying out again within
  // the same size.
  if (w->IsMaximized()) {
    Layout();
    return;
  }
  const UiRect r = w->WindowRect();
  int width = r.right - r.left;
  int height = r.bottom - r.top;
  // The frame changes by the column without its margin. Folding the chat frees 270 + 12 but
  // narrows the frame by 270, so the picture gains 12.
  if (argument == "expand") width += kChatWidth;
  if (argument == "folder") width -= kChatWidth;
  if (argument == "expand2") height += kBottomHeight;
  if (argument == "folder2") height -= kBottomHeight;
  w->SetSize(width, height, true);
}

void PlayerWindow::OnCreated() {
  window()->Center();
  // The first view is made at once and shown as the idle screen; the other is created only when a
  // stream needs it.
  EnsureView(ViewKind::kWmp);
  ShowViewWindow(wmp_, true);
  if (room_pane_ != nullptr) {
    // The pane joins the bus before its window is built, and without a room, as no stream is
    // playing yet.
    room_pane_->Join(Bus(), 0);
    (void)room_pane_->Open(ControlHwnd("chat"));
  }
  for (auto [panel, place] : {std::pair{&bottom_panel_, "bottom"}, std::pair{&screen_panel_, "ie"}}) {
    panel->AttachTo(Bus());
    if (panel->BuildWindow(ControlHwnd(place), "window") && panel->window() != nullptr) {
      panel->window()->Show(true);
    }
  }
  // Both timers run as long as the window does; their handlers return early when nothing is
  // playing or an advertisement is on.
  StartTimer(kPlayerAdTextTimer, kPlayerAdTextMs);
  StartTimer(kPlayerInfoTimer, kPlayerInfoMs);
}

LResult PlayerWindow::OnMessage(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) {
  *handled = false;
  if (control == nullptr) return 0;
  if (control == window()) {
    if (target_.Follow(window(), message, handled)) {
      OnCreated();
      return 0;
    }
    switch (message) {
      case kWmDestroy:
        KillTimer(kPlayerAdTextTimer);
        KillTimer(kPlayerInfoTimer);
        KillTimer(kPlayerAdTimer);
        return 0;
      // Closing ends the stream but only hides the window, which therefore keeps its views and
      // timers for the next Play.
      case kWmClose:
        Stop();
        *handled = true;
        window()->Show(false);
        return 0;
      case kWmTimer:
        OnTimer(wparam);
        *handled = true;
        return 0;
      case kWmWork:
        if (wparam == kPlayerWorkSetHost) DoSetHost(static_cast<Hwnd>(lparam));
        *handled = true;
        return 0;
      default:
        break;
    }
  }
  // A zero high word is the notification code of a button click; lparam then carries the handle of
  // the button.
  if (message == kWmCommand && ((wparam >> 16) & 0xFFFF) == 0) {
    SkinWindow* from = ControlObjectFromHwnd(static_cast<Hwnd>(lparam));
    OnCommand(from);
    if (from != nullptr && (from->Name() == "mute" || from->Name() == "speaker")) *handled = true;
  }
  if (message == kWmSize) OnSize(control, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF));
  if (!*handled && message == kWmHScroll) {
    OnHScroll(ControlObjectFromHwnd(static_cast<Hwnd>(lparam)), wparam);
    *handled = true;
  }
  return 0;
}

PlayerWapWindow::PlayerWapWindow(ClientContext* context)
    : SkinView("player_wap_dlg"), context_(context != nullptr ? context : ClientContext::Process()) {}

PlayerWapWindow::~PlayerWapWindow() { Detach(); }

bool PlayerWapWindow::QueryIf(const InterfaceId* id, void** out) {
  return AnswerOwnId(kPlayerWapWindowId, static_cast<PlayerWapWindowApi*>(this), id, out);
}

bool PlayerWapWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  return ListOwnId(kPlayerWapWindowId, ids, count);
}

void PlayerWapWindow::Show(bool show) {
  if (window() != nullptr) window()->Show(show);
}

Hwnd PlayerWapWindow::WindowHandle() { return window() != nullptr ? window()->Hwnd() : kNoWindow; }

// Acts on the frame's own messages only. The mode is read for each message because it can change
// while the frame exists.
LResult PlayerWapWindow::OnMessage(SkinWindow* control, uint32_t message, WParam, LParam lparam, bool* handled) {
  *handled = false;
  if (control == nullptr || control != window()) return 0;
  const bool player_mode = context_->flags.Has(kFlagPlayerMode);
  switch (message) {
    case kWmSize:
      // In player mode the player has another host, so the frame must not impose its size on it.
      if (!player_mode) {
        PlayerWindowApi* player = FindPlayerWindow(*this);
        UiEngineWindow* w = player != nullptr ? ShellEngineWindow(player->WindowHandle()) : nullptr;
        if (w != nullptr) w->Move(0, 0, static_cast<int>(lparam & 0xFFFF), static_cast<int>((lparam >> 16) & 0xFFFF), true);
      }
      return 0;
    case kWmClose:
      *handled = true;
      window()->Show(false);
      // Outside player mode closing the frame ends the stream and brings the main window back,
      // restored first if it was minimized. In player mode the frame is just hidden and the stream
      // goes on.
      if (!player_mode) {
        if (PlayerWindowApi* player = FindPlayerWindow(*this)) player->Stop();
        if (MainFrameShellApi* main = FindMainFrame(*this)) {
          if (UiEngineWindow* w = ShellEngineWindow(main->MainHwnd())) {
            if (w->IsMinimized()) w->ShowCmd(kSwRestore);
            w->ShowCmd(kSwShow);
          }
        }
      }
      return 0;
    case kWmTimer:
    case kWmWork:
    case kWmViewBuilt:
      *handled = true;
      return 0;
    default:
      return 0;
  }
}

}  // namespace miravo
