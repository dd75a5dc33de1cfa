/*
 * Each command given to a view becomes one text line in a shared log, so calls to both views keep
 * their relative order. CreateView builds the view and attaches it to the bus if one is set, and
 * Send finds the receiver of its events by a bus query. SetBus therefore has to come before
 * CreateView.
 */
#include "testing/fake_player_views/recording_player_views.h"

namespace miravo {

RecordingPlayerView::RecordingPlayerView(InterfaceId id, std::string who, CallLog* log, PlayerViewHwnd window)
    : id_(id), who_(std::move(who)), log_(log), window_(window) {}

RecordingPlayerView::~RecordingPlayerView() { Detach(); }

// The pointer stored in out is a PlayerViewApi under either id, so a caller must read it back as
// that type.
bool RecordingPlayerView::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == id_)) return false;
  *out = static_cast<PlayerViewApi*>(static_cast<WmpPlayerViewApi*>(this));
  return true;
}

bool RecordingPlayerView::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = id_;
  *count = 1;
  return true;
}

void RecordingPlayerView::Stop() { log_->Add(who_ + ".Stop"); }
void RecordingPlayerView::Play(const std::string& url) { log_->Add(who_ + ".Play " + url); }
void RecordingPlayerView::SetFullScreen(bool full) { log_->Add(who_ + ".SetFullScreen " + std::to_string(full)); }
void RecordingPlayerView::Pause(bool pause) { log_->Add(who_ + ".Pause " + std::to_string(pause)); }
void RecordingPlayerView::SetVolume(int volume) { log_->Add(who_ + ".SetVolume " + std::to_string(volume)); }
// The cast drops the fraction: 12.9 is logged as "SetPosition 12".
void RecordingPlayerView::SetPosition(double seconds) {
  log_->Add(who_ + ".SetPosition " + std::to_string(static_cast<int>(seconds)));
}
void RecordingPlayerView::SetMute(bool mute) { log_->Add(who_ + ".SetMute " + std::to_string(mute)); }

void RecordingPlayerView::Send(const PlayerEvent& event) {
  PlayerEventSink* sink = nullptr;
  // With no sink answering, the event is dropped.
  if (Query(kPlayerWindowEventsId, &sink)) sink->OnPlayerEvent(event);
}

PlayerViewApi* RecordingPlayerViews::CreateView(PlayerViewKind kind, PlayerViewHwnd parent) {
  const bool wmp_kind = kind == PlayerViewKind::kWindowsMedia;
  if (made_ != nullptr) {
    made_->Add(std::string(wmp_kind ? "views.CreateWmpDlg(" : "views.CreateRmDlg(") + std::to_string(parent) + ")");
  }
  // The request is already logged here, so a refused view still shows up in made_.
  if (!wmp_kind && !real_player_) return nullptr;
  std::unique_ptr<RecordingPlayerView>& view = wmp_kind ? wmp : real;
  // Assigning destroys the previous view of this kind, which detaches it before the new one
  // attaches; pointers returned earlier for it dangle.
  view = std::make_unique<RecordingPlayerView>(wmp_kind ? kWmpPlayerViewId : kRealPlayerViewId,
                                               wmp_kind ? "wmp" : "real", calls_, parent);
  if (bus_ != nullptr) view->AttachTo(bus_);
  return view.get();
}

}  // namespace miravo
