/*
 * Shows one day's log entries in a list with detail fields and a date picker; the system log and
 * the notice list differ in the Shape they pass and a few overrides. Opening the window loads
 * today, and picking a date loads that day through the same LoadDay. ReadDayFile copies the day's
 * entries into kept_ and marks the file read; rows_ then points into that copy, one pointer per
 * list row. A selection looks its entry up there, so rows_ must be emptied before kept_ is
 * refilled.
 */
#include "messaging/logs/day_list_window.h"

#include <utility>

#include "base/mutex.h"
#include "core/store/local_store.h"
#include "core/store/xml_log_writer.h"
#include "core/util/file_locks.h"
#include "core/util/paths.h"
#include "core/xml/xml_document.h"
#include "shell/app/shell_apis.h"
#include "shell/app/view_manager.h"
#include "shell/skin/skin_window.h"

namespace miravo {

namespace {

// A notice without a sender came from the system.
constexpr const char* kSystemSender = "系统";
// The time column (pixels): wide enough for "YYYY-MM-DD hh:mm:ss" in the list's font with
// the cell's margins, so the time is never cut.
constexpr int kTimeColumnWidth = 140;

SystemTime FromUiTime(const UiSystemTime& t) {
  SystemTime s;
  s.year = t.year;
  s.month = t.month;
  s.day_of_week = t.day_of_week;
  s.day = t.day;
  s.hour = t.hour;
  s.minute = t.minute;
  s.second = t.second;
  s.milliseconds = t.milliseconds;
  return s;
}

std::string EntryTime(const XmlElement* entry) {
  return IsoDateTimePart(entry->Attribute("date").ValueOrEmpty(), IsoPart::kDateTime);
}

}  // namespace

bool ReadDayFile(const std::string& path, const DayFileShape& shape, XmlElement* kept) {
  XmlLogWriter::Process()->Flush();  // the entries logged a moment ago are in the file
  // Held from load to save, so other users of this lock cannot write between the two and lose
  // entries.
  ScopedLock lock(GlobalFileLock());
  XmlDocument doc(path);
  if (!doc.Load()) return false;
  XmlElement* root = doc.Root()->ChildByName(shape.root);
  // Destroys the earlier entries, so pointers into kept are dead from here; a failed load returns
  // sooner and leaves them.
  kept->Clear();
  // The copy is taken before the unread count is reset, and root becomes a child of kept, which is
  // where LoadDay looks it up.
  if (!root->is_handle()) {
    std::string text;
    root->Serialize(&text);
    kept->ParseInto(text);
  }
  // Marks the day read; a file without the list element gets nothing but is saved too.
  root->SetAttributeNumber("unread", 0);
  (void)doc.Save();
  // A failed save does not change the result: the entries are in kept and can be shown.
  return true;
}

DayListWindow::DayListWindow(Shape shape, Clock* clock)
    : MessagingDialog(shape.skin_name),
      shape_(std::move(shape)),
      clock_(clock != nullptr ? clock : SystemClock::Default()),
      kept_(XmlElement::NewRoot()) {}

DayListWindow::~DayListWindow() { Detach(); }

bool DayListWindow::QueryIf(const InterfaceId* id, void** out) {
  if (!(*id == shape_.id)) return false;
  *out = this;  // a presence mark: it offers no operations
  return true;
}

bool DayListWindow::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = shape_.id;
  *count = 1;
  return true;
}

std::string DayListWindow::CellXml(std::string_view value) {
  std::unique_ptr<XmlElement> root = XmlElement::NewRoot();
  XmlElement* font = root->AddChild("text")->AddChild("font");
  font->SetAttribute("color", "0,0,117");
  font->SetAttribute("size", "9");
  font->SetText(value);
  std::string text;
  root->Serialize(&text);
  return text;
}

// The control goes with the window; with list_ null, a late selection returns at once.
void DayListWindow::OnDestroy() {
  list_ = nullptr;
  rows_.clear();
}

void DayListWindow::OnCommand(const std::string& name) {
  if ((name == "ok" || name == "cancel") && window() != nullptr) window()->Close();
}

void DayListWindow::OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool*) {
  if (message == kUiListNotify && wparam == 2 && control->Name() == shape_.list) OnSelected();
  if (message == kWmNotify && lparam != 0 && control->Name() == "fp" &&
      reinterpret_cast<const UiNotifyHeader*>(lparam)->code == kDtnDateTimeChange) {
    OnDatePicked();
  }
}

void DayListWindow::OnCreated() {
  CenterControl("");
  list_ = window() != nullptr ? ControlCast<ListControl>(window()->FindChildObject(shape_.list)) : nullptr;
  if (list_ != nullptr) {
    list_->SetImageFolder(SkinPath("\\listctrl\\"));
    int position = 0;
    for (const Column& column : shape_.columns) {
      const int at = list_->InsertColumn(CellXml(column.header), position++, -1, 15, 0);
      (void)list_->SetColumnWidth(at, column.width);
    }
  }
  const SystemTime now = LocalSystemTime(clock_);
  // The picker starts at the day shown.
  if (SkinWindow* date = FindControl("date")) {
    UiSystemTime shown;
    shown.year = static_cast<uint16_t>(now.year);
    shown.month = static_cast<uint16_t>(now.month);
    shown.day_of_week = static_cast<uint16_t>(now.day_of_week);
    shown.day = static_cast<uint16_t>(now.day);
    (void)date->Send(kDtmSetSystemTime, 0, reinterpret_cast<LParam>(&shown));
  }
  // Needs list_ and its columns in place, because rows are added straight away.
  LoadDay(now);
  // Runs once per window, after the attempt to load today, and not on later date changes.
  OnFirstDayShown();
}

void DayListWindow::LoadDay(const SystemTime& time) {
  // Only the date part counts, so 5 March 2024 at 09:00 and at 17:30 both give "2024-03-05" and,
  // for the system log, the file \syslog\2024-03-05.xml.
  const std::string day = LocalTimeIsoFrom(time).substr(0, 10);
  // Picking the shown day again does nothing, so entries logged since it was loaded appear only
  // after switching to another day and back.
  if (day == shown_day_) return;
  shown_day_ = day;
  // These pointers lead into kept_, which ReadDayFile clears; emptying them first also leaves a
  // blank window when the day has no file.
  rows_.clear();
  if (list_ != nullptr) list_->DeleteAllItems();
  for (const char* field : shape_.fields) SetControlText(field, "");
  const std::string path = LocalStore::UserPath(std::string(shape_.file.folder) + day + ".xml");
  if (!ReadDayFile(path, shape_.file, kept_.get())) return;
  XmlElement* list = kept_->ChildByName(shape_.file.root);
  XmlElement* entry = list->ChildByName(shape_.file.entry);
  for (; !entry->is_handle(); entry = entry->NextSiblingElement()) {
    const std::vector<std::string> cells = RowCells(entry);
    // Pushed in step with AddRow on an emptied list, so row 2 on screen is rows_[2].
    rows_.push_back(entry);
    if (list_ == nullptr) continue;
    const int row = list_->AddRow();
    for (size_t c = 0; c < cells.size(); ++c) (void)list_->SetItemText(row, static_cast<int>(c), CellXml(cells[c]));
  }
}

void DayListWindow::OnSelected() {
  if (list_ == nullptr) return;
  const int row = list_->GetSelectedRow();
  // Rows outside rows_ are ignored: with three entries, only 0 to 2 pass.
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  const std::vector<std::string> texts = Details(rows_[static_cast<size_t>(row)]);
  for (size_t i = 0; i < texts.size() && i < shape_.fields.size(); ++i) SetControlText(shape_.fields[i], texts[i]);
}

void DayListWindow::OnDatePicked() {
  SkinWindow* date = FindControl("date");
  if (date == nullptr) return;
  UiSystemTime picked;
  (void)date->Send(kDtmGetSystemTime, 0, reinterpret_cast<LParam>(&picked));
  // The picker's time of day is carried along, but LoadDay drops it.
  LoadDay(FromUiTime(picked));
}

// ---- the system log ----

SysLogWindow::SysLogWindow(Clock* clock)
    : DayListWindow(Shape{"syslog_dlg",
                          kSysLogWindowId,
                          "syslog_list",
                          {"\\syslog\\", "sysloglist", "syslog"},
                          {{"时 间", kTimeColumnWidth}, {"内 容", 340}},
                          {"syslog_time", "syslog_info"}},
                    clock) {}

std::vector<std::string> SysLogWindow::RowCells(XmlElement* entry) { return {EntryTime(entry), entry->Text()}; }

std::vector<std::string> SysLogWindow::Details(XmlElement* entry) { return {EntryTime(entry), entry->Text()}; }

// ---- the notice list ----

NoticeListWindow::NoticeListWindow(Clock* clock)
    : DayListWindow(Shape{"recvlist_notice_dlg",
                          kNoticeListWindowId,
                          "noticelist",
                          {"\\notice\\", "noticelist", "noticeinfo"},
                          {{"信息发送者", 100}, {"时 间", kTimeColumnWidth}, {"内 容", 250}},
                          {"notice_sender", "notice_time", "notice_info"}},
                    clock) {}

// Writes the substitute sender into the entry itself, so Details, which runs only for rows built
// here, finds it there.
std::vector<std::string> NoticeListWindow::RowCells(XmlElement* entry) {
  // Only the viewer's copy gets the substitute; the file keeps what it had.
  if (entry->Attribute("senduname").ValueOrEmpty().empty()) entry->SetAttribute("senduname", kSystemSender);
  return {entry->Attribute("senduname").Value(), EntryTime(entry), entry->Text()};
}

std::vector<std::string> NoticeListWindow::Details(XmlElement* entry) {
  return {entry->Attribute("senduname").Value(), EntryTime(entry), entry->Text()};
}

// Tells the working dialog that the notices were read, even if today had no entries; without a
// working dialog nothing happens.
void NoticeListWindow::OnFirstDayShown() {
  if (WorkingDialogShellApi* working = FindWorkingDialog(*this)) working->NoticeRead();
}

}  // namespace miravo
