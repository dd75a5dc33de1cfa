// ConfLogWindow: the skin window "conflog_dlg" that shows the stored conversation with one
// peer, every message of the peer's transcript file (conference_text.h) under a grey
// header "<uname>  [YYYY-MM-DD hh:mm:ss]:". "clear" empties the view and the file (a
// byte-order mark the file began with stays); "cancel" closes the window. The content is
// read once, when the window is built, after the messages the log writer still holds are
// in the file. Several may be open at once, also for one peer; it answers no bus
// identifier. It takes the messaging dialog's route (messaging/dialog/messaging_dialog.h).
//
// A transcript may hold 16 MiB, tens of thousands of messages: the file is read and parsed
// off the user-interface thread (transcript_loader.h), the newest messages are found from
// its end and go into the view first, so that they show at once, and the older ones follow:
//
//   built ─▶ loader thread ─ newest ─▶ 2251 code 3: the newest entries, in batches from
//                                      the last back, each above the ones shown
//                          ─ all ────▶ 2251 code 1: checked against the newest shown (a
//                                      file of another shape starts the view anew from
//                                      `all`); the older entries queued
//            then 2251 code 2 posted again and again: each pass puts the next batches of
//            older entries, oldest first, right above the newest (TranscriptView::InsertXml)
//
//   view:  [ older, filling in from the top ... ▼ next batch ][ newest, shown at once ]
//
// Every pass of the event loop that puts entries into the view stops at the first batch of
// entries that ends past its time budget (`Tuning::pass_ms`, read on the window's clock):
// what an entry costs the view varies with its length, the machine's load and the build by
// a hundredfold, so a pass is bounded by time, not by bytes, and input and painting go on
// between passes. A batch goes into the view as one insertion (each costs the view the
// layout of the newest paragraphs below it); batches grow while they take little of the
// budget and shrink, down to one entry, when one takes much of it. An entry costs the view
// the same however much it holds already. Once filled the view holds what appending every
// message in file order gives.
//
// Threading: user-interface thread only (the loader's callback only posts to the window).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "messaging/conference/transcript_loader.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

class XmlLogWriter;

class ConfLogWindow final : public MessagingDialog {
 public:
  struct Tuning {
    // The user-interface thread's time per pass of the event loop for putting entries into
    // the view (ms): a pass stops at the first batch that ends this long after its start,
    // and puts in at least one entry.
    uint32_t pass_ms = 10;
    // The newest messages shown first: those that start in the file's last this many bytes
    // (at least the last message), then put in as above.
    size_t newest_bytes = 32 * 1024;
  };
  struct Deps {
    XmlLogWriter* log_writer = nullptr;  // flushed before the file is read; null: the process's
    // Times the passes. Null: the machine's clock: the budget is real time that the user
    // waits, whatever clock the client's timers run on. Borrowed; outlives the window.
    Clock* clock = nullptr;
    Tuning tuning;
  };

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
  bool filled() const {
    return loader_ == nullptr && newest_shown_ == newest_.size() && pending_.empty();
  }

 private:
  // A batch's bound (bytes of headers and messages): below one insertion's bound, markup
  // included.
  static constexpr size_t kMaxBatchBytes = 48 * 1024;
  // What a header's markup adds to its text (bytes).
  static constexpr size_t kHeaderMarkupBytes = 80;

  // 2251 codes of the window's own work: wire format: do not renumber.
  enum WorkCode : WParam { kWorkLoaded = 1, kWorkFill = 2, kWorkNewest = 3, kWorkOlder = 4, kWorkComplete = 5 };

  // The dialog route's steps: bind the view and load; the fill; "cancel" and "clear".
  void OnCreated() override;
  void OnWork(WParam code, LParam value) override;
  void OnDestroy() override;
  void OnCommand(const std::string& name) override;

  // Every entry, from a file the loader parsed whole: the view begins anew, with the last
  // entries as the newest.
  void StartAnew(std::vector<TranscriptEntry> entries);
  // One pass: batches of entries into the view until the pass's time is up; posts the next
  // pass while any are left.
  void Fill();
  // The next batch of the newest entries (from the last back) above the ones shown; the
  // next batch of the older entries (oldest first) above the newest. Each answers its bytes.
  size_t ShowNewerBatch();
  size_t ShowOlderBatch();
  static size_t EntryBytes(const TranscriptEntry& entry);
  // Puts the headers and messages of `entries` above the last `paragraphs_below` paragraphs.
  void InsertEntries(std::span<const TranscriptEntry> entries, size_t paragraphs_below);
  void PostFill();
  void StopLoading();

  XmlLogWriter* const log_writer_;
  Clock* const clock_;
  const Tuning tuning_;
  TranscriptView* view_ = nullptr;  // control "conf_log", until WM_DESTROY
  uint32_t peer_ = 0;
  std::unique_ptr<TranscriptLoader> loader_;  // while the file is read
  // Loaders of an earlier Load or of a Clear that came first: their entries are dropped,
  // their threads are waited for when the window goes.
  std::vector<std::unique_ptr<TranscriptLoader>> retired_;
  std::vector<TranscriptEntry> newest_;       // the newest entries, in file order
  size_t newest_shown_ = 0;                   // of those, how many (from the last back) are shown
  std::deque<TranscriptEntry> pending_;       // older entries not shown yet, in file order
  size_t newest_paragraphs_ = 0;              // the view's paragraphs of the newest entries
  bool fill_posted_ = false;                  // a code 2 is on its way
  size_t batch_bytes_ = 0;                    // of the next batch (at least one entry goes)
  uint32_t generation_ = 0;                   // of the last Load or Clear: older work is dropped
};

}  // namespace miravo
