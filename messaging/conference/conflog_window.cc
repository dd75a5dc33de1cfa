#include "messaging/conference/conflog_window.h"

#include "core/store/xml_log_writer.h"
#include "core/util/paths.h"
#include "core/util/time_text.h"
#include "core/xml/xml_document.h"
#include "core/xml/xml_element.h"
#include "messaging/conference/conference_text.h"
#include "shell/skin/skin_window.h"

namespace miravo {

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

void ConfLogWindow::OnCommand(const std::string& name) {
  if (name == "cancel" && window() != nullptr) window()->Close();
  if (name == "clear") Clear();
}

void ConfLogWindow::Load() {
  if (view_ == nullptr) return;
  view_->Clear();
  XmlLogWriter::Process()->Flush();  // every message stored so far, this window's too
  XmlDocument doc(TranscriptPath(peer_));
  (void)doc.Load();  // a missing or damaged file shows what could be read, or nothing
  XmlElement* log = doc.Root()->ChildByName("conflog");
  for (XmlElement* m = log->ChildByName("message"); m->IsValid(); m = m->NextSiblingByName("message")) {
    const std::string header = m->Attribute("uname").ValueOrEmpty() + "  [" +
                               IsoDateTimePart(m->Attribute("time").ValueOrEmpty(), IsoPart::kDateTime) + "]:";
    (void)view_->AppendXml(TextItemXml(kItemGrey, header));
    (void)view_->AppendXml(m->ToString());
  }
  view_->ScrollToEnd();
}

void ConfLogWindow::Clear() {
  if (view_ != nullptr) view_->Clear();
  XmlLogWriter::Process()->Flush();  // no message queued before the clear comes back after it
  (void)ClearTranscript(TranscriptPath(peer_));
}

}  // namespace miravo
