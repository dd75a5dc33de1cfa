#include "messaging/conference/conflog_window.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/store/xml_log_writer.h"
#include "core/util/paths.h"
#include "messaging/conference/conference_text.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// What the loader posts with codes 1 and 3: owned by the message, freed by the handler (or
// by the window layer when the window is gone).
struct LoadedTranscript {
  uint32_t generation = 0;
  std::vector<TranscriptEntry> entries;
};

void DeleteLoadedTranscript(void* p) { delete static_cast<LoadedTranscript*>(p); }

}  // namespace

ConfLogWindow::ConfLogWindow(Deps deps)
    : MessagingDialog("conflog_dlg"),
      log_writer_(deps.log_writer != nullptr ? deps.log_writer : XmlLogWriter::Process()),
      clock_(deps.clock != nullptr ? deps.clock : SystemClock::Default()),
      tuning_(deps.tuning) {}

ConfLogWindow::~ConfLogWindow() {
  StopLoading();
  retired_.clear();
  Detach();
}

bool ConfLogWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kListenerId;
  *count = 1;
  return true;
}

void ConfLogWindow::OnCreated() {
  window()->Center();
  view_ = ControlCast<TranscriptView>(window()->FindChildObject("conf_log"));
  if (view_ != nullptr) {
    view_->SetFaceFolder(SkinPath("\\confshow"));
    view_->SetOptions(0, 0);
    view_->SetOwnerWindow(window()->Hwnd());
  }
  Load();
}

void ConfLogWindow::OnDestroy() {
  view_ = nullptr;
  // The loaders post through the window: they end before it goes.
  StopLoading();
  retired_.clear();
}

void ConfLogWindow::OnCommand(const std::string& name) {
  if (name == "cancel" && window() != nullptr) window()->Close();
  if (name == "clear") Clear();
}

void ConfLogWindow::StopLoading() {
  ++generation_;
  if (loader_ != nullptr) retired_.push_back(std::move(loader_));
  newest_.clear();
  newest_shown_ = 0;
  pending_.clear();
  newest_paragraphs_ = 0;
  fill_posted_ = false;  // a pass posted before is dropped by its generation
  batch_bytes_ = 0;
}

void ConfLogWindow::Load() {
  if (view_ == nullptr) return;
  StopLoading();
  view_->Clear();
  SkinWindow* w = window();
  const uint32_t generation = generation_;
  auto post = [w, generation](WParam code) {
    return [w, generation, code](std::vector<TranscriptEntry> entries) {
      auto* loaded = new LoadedTranscript{generation, std::move(entries)};
      (void)w->PostBlock(kWmWork, code, MakeOwnedBlock(loaded, &DeleteLoadedTranscript));
    };
  };
  TranscriptLoader::Sinks sinks;
  sinks.newest = post(kWorkNewest);
  sinks.older = post(kWorkOlder);
  sinks.complete = [w, generation] { (void)w->Post(kWmWork, kWorkComplete, static_cast<LParam>(generation)); };
  sinks.all = post(kWorkLoaded);
  loader_ = std::make_unique<TranscriptLoader>(log_writer_, TranscriptPath(peer_), tuning_.newest_bytes,
                                               std::move(sinks));
}

void ConfLogWindow::OnWork(WParam code, LParam value) {
  switch (code) {
    case kWorkNewest:
    case kWorkOlder:
    case kWorkLoaded: {
      std::unique_ptr<LoadedTranscript> loaded(reinterpret_cast<LoadedTranscript*>(value));
      if (loaded == nullptr || loaded->generation != generation_ || view_ == nullptr) return;
      if (code == kWorkNewest) {
        newest_ = std::move(loaded->entries);
        newest_shown_ = 0;
        Fill();  // the newest at once
      } else if (code == kWorkOlder) {
        pending_.insert(pending_.end(), std::make_move_iterator(loaded->entries.begin()),
                        std::make_move_iterator(loaded->entries.end()));
        PostFill();
      } else {
        loader_.reset();  // its thread has done its work
        StartAnew(std::move(loaded->entries));
        Fill();
      }
      return;
    }
    case kWorkComplete:
      if (static_cast<uint32_t>(value) != generation_) return;
      loader_.reset();  // every entry came
      if (view_ != nullptr) Fill();
      return;
    case kWorkFill:
      if (static_cast<uint32_t>(value) != generation_) return;
      fill_posted_ = false;
      if (view_ != nullptr) Fill();
      return;
    default:
      return;
  }
}

void ConfLogWindow::StartAnew(std::vector<TranscriptEntry> entries) {
  // What came from the end and the pieces before it does not count: the newest are the
  // last entries of the whole, at least one, as many as start in the last bytes.
  view_->Clear();
  size_t first = entries.size();
  size_t bytes = 0;
  while (first > 0 && (first == entries.size() || bytes + entries[first - 1].message.size() <= tuning_.newest_bytes)) {
    --first;
    bytes += entries[first].message.size();
  }
  newest_.assign(std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)),
                 std::make_move_iterator(entries.end()));
  newest_shown_ = 0;
  newest_paragraphs_ = 0;
  pending_.assign(std::make_move_iterator(entries.begin()),
                  std::make_move_iterator(entries.begin() + static_cast<std::ptrdiff_t>(first)));
  batch_bytes_ = 0;
}

void ConfLogWindow::Fill() {
  // The clock is read once per batch: a pass ends at the first batch that ends past its
  // budget, whatever the entries cost. A batch costs the view a fixed amount (the layout of
  // the newest paragraphs below it) and a little per entry, so batches grow while they go
  // quickly, and shrink, down to one entry, when one took a good part of the budget.
  const uint32_t start = clock_->TickCount();
  uint32_t last = start;
  for (;;) {
    size_t bytes = 0;
    if (newest_shown_ < newest_.size()) {
      bytes = ShowNewerBatch();
    } else if (!pending_.empty()) {
      bytes = ShowOlderBatch();
    } else {
      break;
    }
    const uint32_t now = clock_->TickCount();
    const uint32_t took = now - last;
    last = now;
    if (took * 4 < tuning_.pass_ms) {
      batch_bytes_ = std::min(bytes * 2, kMaxBatchBytes);
    } else if (took * 2 > tuning_.pass_ms) {
      batch_bytes_ = bytes / 2;
    }
    if (now - start >= tuning_.pass_ms) break;
  }
  if (newest_shown_ < newest_.size() || !pending_.empty()) PostFill();
}

size_t ConfLogWindow::ShowNewerBatch() {
  // Only the newest are in the view: the batch goes above all of them. From the last entry
  // back; each batch in file order.
  const bool first = newest_shown_ == 0;
  const size_t end = newest_.size() - newest_shown_;
  size_t begin = end;
  size_t bytes = 0;
  while (begin > 0 && (begin == end || bytes + EntryBytes(newest_[begin - 1]) <= batch_bytes_)) {
    bytes += EntryBytes(newest_[--begin]);
  }
  InsertEntries(std::span(newest_).subspan(begin, end - begin), view_->ParagraphCount());
  newest_shown_ += end - begin;
  if (first) view_->ScrollToEnd();  // the view then stays at its end as entries go above
  newest_paragraphs_ = view_->ParagraphCount();
  return bytes;
}

size_t ConfLogWindow::ShowOlderBatch() {
  // Right above the newest: the view then moves only those paragraphs, whatever it holds.
  std::vector<TranscriptEntry> batch;
  size_t bytes = 0;
  while (!pending_.empty() && (batch.empty() || bytes + EntryBytes(pending_.front()) <= batch_bytes_)) {
    bytes += EntryBytes(pending_.front());
    batch.push_back(std::move(pending_.front()));
    pending_.pop_front();
  }
  InsertEntries(batch, newest_paragraphs_);
  return bytes;
}

size_t ConfLogWindow::EntryBytes(const TranscriptEntry& entry) {
  return entry.header.size() + entry.message.size() + kHeaderMarkupBytes;
}

void ConfLogWindow::InsertEntries(std::span<const TranscriptEntry> entries, size_t paragraphs_below) {
  // The batch goes in as one text; one the view refuses whole (a message it does not take,
  // or one nested so deep that the wrapper passes the view's bound) goes item by item,
  // which shows what appending each would: a message refused, its header alone.
  std::vector<std::string> headers;
  headers.reserve(entries.size());
  std::string batch = "<batch>";
  for (const TranscriptEntry& entry : entries) {
    headers.push_back(TextItemXml(kItemGrey, entry.header));
    batch += headers.back();
    batch += entry.message;
  }
  batch += "</batch>";
  if (view_->InsertXml(batch, paragraphs_below)) return;
  for (size_t i = 0; i < entries.size(); ++i) {
    (void)view_->InsertXml(headers[i], paragraphs_below);
    (void)view_->InsertXml(entries[i].message, paragraphs_below);
  }
}

void ConfLogWindow::PostFill() {
  // One pass at a time: what came in meanwhile goes first.
  if (fill_posted_ || window() == nullptr) return;
  fill_posted_ = window()->Post(kWmWork, kWorkFill, static_cast<LParam>(generation_));
}

void ConfLogWindow::Clear() {
  StopLoading();
  if (view_ != nullptr) view_->Clear();
  log_writer_->Flush();  // no message queued before the clear comes back after it
  (void)ClearTranscript(TranscriptPath(peer_));
}

}  // namespace miravo
