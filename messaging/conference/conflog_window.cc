#include "messaging/conference/conflog_window.h"

#include <utility>

#include "core/store/xml_log_writer.h"
#include "core/util/paths.h"
#include "messaging/conference/conference_text.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// What the loader posts with code 1: owned by the message, freed by the handler (or by the
// window layer when the window is gone).
struct LoadedTranscript {
  uint32_t generation = 0;
  std::vector<TranscriptEntry> entries;
};

void DeleteLoadedTranscript(void* p) { delete static_cast<LoadedTranscript*>(p); }

}  // namespace

ConfLogWindow::ConfLogWindow(Deps deps)
    : MessagingDialog("conflog_dlg"),
      log_writer_(deps.log_writer != nullptr ? deps.log_writer : XmlLogWriter::Process()) {}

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
  pending_.clear();
  next_ = 0;
}

void ConfLogWindow::Load() {
  if (view_ == nullptr) return;
  StopLoading();
  view_->Clear();
  SkinWindow* w = window();
  const uint32_t generation = generation_;
  loader_ = std::make_unique<TranscriptLoader>(
      log_writer_, TranscriptPath(peer_), [w, generation](std::vector<TranscriptEntry> entries) {
        auto* loaded = new LoadedTranscript{generation, std::move(entries)};
        (void)w->PostBlock(kWmWork, kWorkLoaded, MakeOwnedBlock(loaded, &DeleteLoadedTranscript));
      });
}

void ConfLogWindow::OnWork(WParam code, LParam value) {
  switch (code) {
    case kWorkLoaded: {
      std::unique_ptr<LoadedTranscript> loaded(reinterpret_cast<LoadedTranscript*>(value));
      if (loaded == nullptr || loaded->generation != generation_ || view_ == nullptr) return;
      loader_.reset();  // its thread has done its work
      ShowNewest(std::move(loaded->entries));
      return;
    }
    case kWorkFill:
      if (static_cast<uint32_t>(value) == generation_ && view_ != nullptr) FillSlice();
      return;
    default:
      return;
  }
}

void ConfLogWindow::ShowNewest(std::vector<TranscriptEntry> entries) {
  size_t first = entries.size();
  size_t bytes = 0;
  while (first > 0 && (first == entries.size() || bytes + entries[first - 1].message.size() <= kFirstSliceBytes)) {
    --first;
    bytes += entries[first].message.size();
  }
  for (size_t i = first; i < entries.size(); ++i) {
    (void)view_->AppendXml(TextItemXml(kItemGrey, entries[i].header));
    (void)view_->AppendXml(entries[i].message);  // a message the view refuses leaves its header alone
  }
  view_->ScrollToEnd();
  newest_paragraphs_ = view_->ParagraphCount();
  entries.resize(first);
  pending_ = std::move(entries);
  next_ = 0;
  if (!pending_.empty()) PostFill();
}

void ConfLogWindow::FillSlice() {
  // The older messages go in oldest first, each slice right above the newest ones: the
  // view then moves only those paragraphs, whatever it holds already. A slice goes in as
  // one text; one the view refuses whole (a message it does not take, or one nested so
  // deep that the wrapper passes the view's bound) goes message by message, which shows
  // what appending each would.
  std::vector<std::string> items;  // header, message, header, message, ... in file order
  size_t bytes = 0;
  size_t end = next_;
  for (; end < pending_.size(); ++end) {
    std::string header = TextItemXml(kItemGrey, pending_[end].header);
    const size_t more = header.size() + pending_[end].message.size();
    if (!items.empty() && bytes + more > kSliceBytes) break;
    bytes += more;
    items.push_back(std::move(header));
    items.push_back(std::move(pending_[end].message));
  }
  std::string slice = "<slice>";
  for (const std::string& item : items) slice += item;
  slice += "</slice>";
  if (!view_->InsertXml(slice, newest_paragraphs_)) {
    for (const std::string& item : items) (void)view_->InsertXml(item, newest_paragraphs_);
  }
  next_ = end;
  if (next_ < pending_.size()) {
    PostFill();
  } else {
    pending_.clear();
    next_ = 0;
  }
}

void ConfLogWindow::PostFill() {
  // One slice per pass of the event loop: what came in meanwhile goes first.
  if (window() != nullptr) (void)window()->Post(kWmWork, kWorkFill, static_cast<LParam>(generation_));
}

void ConfLogWindow::Clear() {
  StopLoading();
  if (view_ != nullptr) view_->Clear();
  log_writer_->Flush();  // no message queued before the clear comes back after it
  (void)ClearTranscript(TranscriptPath(peer_));
}

}  // namespace miravo
