// The working window's files in the user's folder: the day files of the system log and of
// the notices, and the advertisement file that the server sends.
//
//   <user>/syslog/<YYYY-MM-DD>.xml   <sysloglist><syslog date="<iso time>">text</syslog>...
//   <user>/notice/<YYYY-MM-DD>.xml   <noticelist unread="n"><noticeinfo .../>...
//   <user>/adinfo.xml                the server's advertisement elements
//
// The day files are XML log files (core/store/xml_log_file.h): each entry is appended
// before the closing tag, never by reading and rewriting the day; a file that is missing,
// empty or cut off is started or repaired in place (one that does not parse is kept
// aside first), and past its bound it is rotated to "<day>.1.xml". Every load and save of
// a day file or of adinfo.xml runs under the global file lock, so the socket thread's
// replacement of adinfo.xml never interleaves with a load on the UI thread, and a viewer's
// rewrite of a day never interleaves with an append.
//
// Threading: any (serialised by the global file lock); QueueSysLogEntry hands the entry to
// the process's log writer and returns at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

// `folder` + "/syslog/" or "/notice/" + the first ten characters of `iso_time` + ".xml".
std::string SysLogDayPath(std::string_view user_folder, std::string_view iso_time);
std::string NoticeDayPath(std::string_view user_folder, std::string_view iso_time);

// Appends <syslog date=iso_time>text</syslog> as the last child of "sysloglist". False
// when the file cannot be written.
[[nodiscard]] bool AppendSysLogEntry(const std::string& path, std::string_view iso_time, std::string_view text);
// The same through the process's log writer (core/store/xml_log_writer.h).
void QueueSysLogEntry(const std::string& path, std::string_view iso_time, std::string_view text);

struct StoredNotice {
  bool saved = false;
  uint32_t unread = 0;     // the new unread count
  std::string first_text;  // the plain text of the first element appended ("" when none)
};
// Appends the elements of `notice_xml` to "noticelist" (a text that does not parse appends
// nothing), raises its "unread" by one and saves.
StoredNotice StoreNoticeEntry(const std::string& path, std::string_view notice_xml);

// Replaces the content of adinfo.xml by `xml` when it is not empty and saves the file in
// every case. Answers whether the content was replaced.
bool StoreAdInfo(const std::string& path, std::string_view xml);

// The value of attribute `name` of the top-level element `element` of adinfo.xml; "" when
// any of them is missing.
std::string AdInfoAttribute(const std::string& path, std::string_view element, std::string_view name);

// A named link: a name longer than four characters that begins with "http:" or "https:"
// (any case) stands for itself; otherwise the attribute of that name on "advertisement", else on
// "links", of adinfo.xml (read afresh); "" when neither has one.
std::string ResolveAdLink(const std::string& adinfo_path, std::string_view name);

}  // namespace miravo
