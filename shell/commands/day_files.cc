/*
 * Keeps a user's system log, notices and advertisement data in XML files. Log entries and notices
 * are appended to one file per day, whose path comes from the path functions here, while
 * advertisement data is a single document that is replaced whole and then searched for attributes
 * and links. The functions that touch a file directly do so under the same global file lock;
 * queued log entries go to the log writer instead.
 */
#include "shell/commands/day_files.h"

#include <memory>

#include "base/mutex.h"
#include "core/store/xml_log_file.h"
#include "core/store/xml_log_writer.h"
#include "core/util/file_locks.h"
#include "core/util/paths.h"
#include "core/xml/xml_document.h"

namespace miravo {

namespace {

// The first ten characters of an ISO time are its date, so entries of one day share a file. A
// shorter text is used as it is.
std::string DayPath(std::string_view folder, std::string_view kind, std::string_view iso_time) {
  return JoinPath(folder, std::string("\\") + std::string(kind) + "\\" + std::string(iso_time.substr(0, 10)) +
                              ".xml");
}

constexpr std::string_view kSysLogRoot = "sysloglist";

std::string SysLogEntry(std::string_view iso_time, std::string_view text) {
  XmlElement entry("syslog");
  entry.SetAttribute("date", iso_time);
  if (!text.empty()) entry.AppendText(text);
  return entry.ToString();
}

}  // namespace

std::string SysLogDayPath(std::string_view user_folder, std::string_view iso_time) {
  return DayPath(user_folder, "syslog", iso_time);
}

std::string NoticeDayPath(std::string_view user_folder, std::string_view iso_time) {
  return DayPath(user_folder, "notice", iso_time);
}

bool AppendSysLogEntry(const std::string& path, std::string_view iso_time, std::string_view text) {
  const std::string entry = SysLogEntry(iso_time, text);
  XmlLogAppend what;
  what.root = kSysLogRoot;
  what.entries = entry;
  // Taken after the entry is built, so the lock covers just the file work.
  ScopedLock lock(GlobalFileLock());
  return AppendToXmlLog(path, what).ok;
}

void QueueSysLogEntry(const std::string& path, std::string_view iso_time, std::string_view text) {
  XmlLogWriter::Job job;
  // The job gets its own strings, as the caller's views need not outlive this call.
  job.paths.push_back(path);
  job.root = std::string(kSysLogRoot);
  job.entries = SysLogEntry(iso_time, text);
  XmlLogWriter::Process()->Queue(std::move(job));
}

StoredNotice StoreNoticeEntry(const std::string& path, std::string_view notice_xml) {
  StoredNotice out;
  // What parses of the text is appended: the elements completed before a fault too.
  std::unique_ptr<XmlElement> parsed = XmlElement::NewRoot();
  const bool whole = parsed->Parse(notice_xml);
  XmlElement* first = parsed->FirstChildElement();
  // What a reader sees: the texts of its descendants, unescaped.
  if (whole && !first->is_handle()) out.first_text = first->Text();
  const std::string entries = parsed->ToString();
  XmlLogAppend what;
  what.root = "noticelist";
  what.entries = entries;
  // Raises the stored count within the same append, for example from 2 to 3, and reports the new
  // value.
  what.edit_root = [&out](XmlElement* list) {
    out.unread = list->Attribute("unread").AsUnsigned() + 1;
    list->SetAttributeNumber("unread", out.unread);
  };
  // Must span reading and writing the count, or two notices could both turn 2 into 3.
  ScopedLock lock(GlobalFileLock());
  out.saved = AppendToXmlLog(path, what).ok;
  return out;
}

bool StoreAdInfo(const std::string& path, std::string_view xml) {
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  // Drops what a failed load may have left behind.
  if (!doc.Load()) doc.Root()->RemoveChildren();
  const bool replace = !xml.empty();
  if (replace) {
    doc.Root()->RemoveChildren();
    doc.Root()->InsertXml(xml);
  }
  (void)doc.Save();
  // Tells whether new text was given, not whether the save worked.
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
    // Six characters are enough for "https:", and "HTTP:/" still matches "http:".
    std::string head(name.substr(0, 6));
    for (char& c : head) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (head.starts_with("http:") || head == "https:") return std::string(name);
  }
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(adinfo_path);
  if (!doc.Load()) return "";
  std::string value = doc.Root()->ChildByName("advertisement")->Attribute(name).ValueOrEmpty();
  // "links" is consulted when "advertisement" has no value for the name.
  if (value.empty()) value = doc.Root()->ChildByName("links")->Attribute(name).ValueOrEmpty();
  return value;
}

}  // namespace miravo
