#include "shell/commands/day_files.h"

#include "base/mutex.h"
#include "core/util/file_locks.h"
#include "core/util/paths.h"
#include "core/xml/xml_document.h"

namespace miravo {

namespace {

std::string DayPath(std::string_view folder, std::string_view kind, std::string_view iso_time) {
  return JoinPath(folder, std::string("\\") + std::string(kind) + "\\" + std::string(iso_time.substr(0, 10)) +
                              ".xml");
}

// The top-level element `name` of the loaded document, appended when absent. A file that
// did not load (missing, empty, not XML) is started afresh.
XmlElement* TopElement(XmlDocument* doc, std::string_view name) {
  if (!doc->Load()) doc->Root()->RemoveChildren();
  XmlElement* top = doc->Root()->ChildByName(name);
  if (top->is_handle()) top = doc->Root()->AddChild(name);
  return top;
}

}  // namespace

std::string SysLogDayPath(std::string_view user_folder, std::string_view iso_time) {
  return DayPath(user_folder, "syslog", iso_time);
}

std::string NoticeDayPath(std::string_view user_folder, std::string_view iso_time) {
  return DayPath(user_folder, "notice", iso_time);
}

bool AppendSysLogEntry(const std::string& path, std::string_view iso_time, std::string_view text) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  XmlElement* list = TopElement(&doc, "sysloglist");
  XmlElement* entry = list->AddChild("syslog");
  entry->SetAttribute("date", iso_time);
  if (!text.empty()) entry->AppendText(text);
  return doc.Save();
}

StoredNotice StoreNoticeEntry(const std::string& path, std::string_view notice_xml) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  XmlElement* list = TopElement(&doc, "noticelist");
  StoredNotice out;
  XmlElement* first = list->InsertXml(notice_xml);
  // What a reader sees: the texts of its descendants, unescaped.
  if (!first->is_handle()) out.first_text = first->Text();
  out.unread = list->Attribute("unread").AsUnsigned() + 1;
  list->SetAttributeNumber("unread", out.unread);
  out.saved = doc.Save();
  return out;
}

bool StoreAdInfo(const std::string& path, std::string_view xml) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  if (!doc.Load()) doc.Root()->RemoveChildren();
  const bool replace = !xml.empty();
  if (replace) {
    doc.Root()->RemoveChildren();
    doc.Root()->InsertXml(xml);
  }
  (void)doc.Save();
  return replace;
}

std::string AdInfoAttribute(const std::string& path, std::string_view element, std::string_view name) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  if (!doc.Load()) return "";
  return doc.Root()->ChildByName(element)->Attribute(name).ValueOrEmpty();
}

std::string ResolveAdLink(const std::string& adinfo_path, std::string_view name) {
  // A web address stands for itself, secure or not.
  if (name.size() > 4) {
    std::string head(name.substr(0, 6));
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head.starts_with("http:") || head == "https:") return std::string(name);
  }
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(adinfo_path);
  if (!doc.Load()) return "";
  std::string value = doc.Root()->ChildByName("advertisement")->Attribute(name).ValueOrEmpty();
  if (value.empty()) value = doc.Root()->ChildByName("links")->Attribute(name).ValueOrEmpty();
  return value;
}

}  // namespace miravo
