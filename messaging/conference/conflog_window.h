// ConfLogWindow: the skin window "conflog_dlg" that shows the stored conversation with one
// peer, every message of the peer's transcript file (conference_text.h) under a grey
// header "<uname>  [YYYY-MM-DD hh:mm:ss]:". "clear" empties the view and the file (a
// byte-order mark the file began with stays); "cancel" closes the window. The content is
// read once, when the window is built, after the messages the log writer still holds are
// in the file. Several may be open at once, also for one peer; it answers no bus
// identifier. It takes the messaging dialog's route (messaging/dialog/messaging_dialog.h).
//
// A transcript may hold 16 MiB, tens of thousands of messages: the file is read and parsed
// off the user-interface thread (transcript_loader.h), and the newest messages go into the
// view first, so that they show at once:
//
//   built ─▶ loader thread ─ entries ─▶ 2251 code 1: the newest entries appended, view at
//                                       the end; then 2251 code 2 posted again and again:
//                                       each puts the next slice of the older entries,
//                                       oldest first, right above the newest ones
//                                       (TranscriptView::InsertXml)
//
//   view:  [ older, filling in from the top ... ▼ next slice ][ newest, shown at once ]
//
// Each slice is one pass of the event loop, so input and painting go on between them, and
// costs the view the same however much it holds already. Once filled the view holds what
// appending every message in file order gives.
//
// Threading: user-interface thread only (the loader's callback only posts to the window).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bus/component_bus.h"
#include "messaging/conference/transcript_loader.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class XmlLogWriter;

class ConfLogWindow final : public MessagingDialog {
 public:
  struct Deps {
    XmlLogWriter* log_writer = nullptr;  // flushed before the file is read; null: the process's
  };
  // What one pass of the event loop puts into the view (bytes; a longer single message goes
  // alone): the newest messages' text at first, then headers and messages per slice.
  static constexpr size_t kFirstSliceBytes = 32 * 1024;
  static constexpr size_t kSliceBytes = 48 * 1024;  // below one append's bound, markup included

  explicit ConfLogWindow(Deps deps);
  ~ConfLogWindow() override;

  // Before the window is built.
  void SetPeer(uint32_t uid) { peer_ = uid; }
  uint32_t peer() const { return peer_; }

  // A listener: answers nothing.
  bool QueryIf(const InterfaceId*, void**) override { return false; }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Shows the file's messages again (from the end, as above).
  void Load();
  // Empties the view and the file; a fill under way stops.
  void Clear();
  // Whether the view holds every message of the last Load.
  bool filled() const { return loader_ == nullptr && next_ == pending_.size(); }

 private:
  // 2251 codes of the window's own work: wire format: do not renumber.
  enum WorkCode : WParam { kWorkLoaded = 1, kWorkFill = 2 };

  // The dialog route's steps: bind the view and load; the fill; "cancel" and "clear".
  void OnCreated() override;
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override;
  void OnCommand(const std::string& name) override;

  // The loader's entries arrived: the newest into the view, the rest queued.
  void ShowNewest(std::vector<TranscriptEntry> entries);
  // The next slice of the older entries above the newest; posts the next one while any
  // are left.
  void FillSlice();
  void PostFill();
  void StopLoading();

  XmlLogWriter* const log_writer_;
  TranscriptView* view_ = nullptr;  // control "conf_log", until WM_DESTROY
  uint32_t peer_ = 0;
  std::unique_ptr<TranscriptLoader> loader_;  // while the file is read
  // Loaders of an earlier Load or of a Clear that came first: their entries are dropped,
  // their threads are waited for when the window goes.
  std::vector<std::unique_ptr<TranscriptLoader>> retired_;
  std::vector<TranscriptEntry> pending_;      // the older entries, in file order
  size_t next_ = 0;                           // of those, the first not shown yet
  size_t newest_paragraphs_ = 0;              // the view's paragraphs of the newest entries
  uint32_t generation_ = 0;                   // of the last Load or Clear: older work is dropped
};

}  // namespace miravo
