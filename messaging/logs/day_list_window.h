// The two viewers of the day files that the working window writes: the system log
// ("syslog_dlg", SysLogWindow) and the notices received ("recvlist_notice_dlg",
// NoticeListWindow). Each shows today when it opens; the date picker "date" (inside "fp")
// chooses another day; selecting a row shows that entry's time and full text in the fields
// under the list. Opening a day marks its file read ("unread" = 0).
//
//   +-----------------------------------------------+
//   | fp:[date]                                     |
//   | list: time | text            (syslog_list)    |
//   |       sender | time | text   (noticelist)     |
//   | detail fields: time, (sender), full text      |
//   |                               [ok] [cancel]   |
//   +-----------------------------------------------+
//
// Every row keeps the element it was made from, so a selection shows that entry even when
// the file holds other elements before or between the entries.
//
// Both are on the bus only so that the view manager opens each once ({30,23}, {30,22});
// nobody calls through what the bus hands out. They delete themselves with their window.
//
// Threading: user-interface thread only (the working window writes the files on the same
// thread; each load and save is also under the global file lock).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/util/time_text.h"
#include "core/xml/xml_element.h"
#include "messaging/dialog/messaging_dialog.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

// What one day file holds for a viewer.
struct DayFileShape {
  const char* folder;        // "\\syslog\\" or "\\notice\\" below the user's folder
  const char* root;          // "sysloglist" / "noticelist"
  const char* entry;         // "syslog" / "noticeinfo"
};

// The element `shape.root` of the day file at `path` copied into `*kept` (its only child),
// the file's "unread" set to 0 and saved. False, with `*kept` unchanged, when the file is
// missing or does not parse. Under the global file lock.
[[nodiscard]] bool ReadDayFile(const std::string& path, const DayFileShape& shape, XmlElement* kept);

class DayListWindow : public MessagingDialog {
 public:
  ~DayListWindow() override;

  // BusClient: the window's own identifier only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Shows the day of `time` unless it is the day shown. Thread: UI.
  void LoadDay(const SystemTime& time);
  const std::string& shown_day() const { return shown_day_; }

 protected:
  struct Column {
    const char* header;
    int width;
  };
  struct Shape {
    const char* skin_name;
    InterfaceId id;
    const char* list;
    DayFileShape file;
    std::vector<Column> columns;
    std::vector<const char*> fields;  // the detail fields, cleared on every load
  };
  DayListWindow(Shape shape, Clock* clock);

  // The cells of one row, filled from `entry` (which the viewer may change in its copy).
  virtual std::vector<std::string> RowCells(XmlElement* entry) = 0;
  // The detail fields' texts for a selected entry, in the order of Shape::fields.
  virtual std::vector<std::string> Details(XmlElement* entry) = 0;
  // After the first day was shown.
  virtual void OnFirstDayShown() {}

  // The cell text as the list shows it: <text><font color="0,0,117" size="9">value</font></text>.
  static std::string CellXml(std::string_view value);

 private:
  void OnCreated() override;
  void OnDestroy() override;
  // "ok" and "cancel" close the window.
  void OnCommand(const std::string& name) override;
  // A row chosen in the list, a day chosen in the picker.
  void OnNotify(SkinWindow* control, uint32_t message, WParam wparam, LParam lparam, bool* handled) override;
  void OnSelected();
  void OnDatePicked();

  const Shape shape_;
  Clock* const clock_;
  std::string shown_day_;
  std::unique_ptr<XmlElement> kept_;
  std::vector<XmlElement*> rows_;  // the element of each row, into kept_
  ListControl* list_ = nullptr;
};

class SysLogWindow final : public DayListWindow {
 public:
  // `clock` is borrowed (null: the system clock).
  explicit SysLogWindow(Clock* clock = nullptr);

 private:
  std::vector<std::string> RowCells(XmlElement* entry) override;
  std::vector<std::string> Details(XmlElement* entry) override;
};

class NoticeListWindow final : public DayListWindow {
 public:
  explicit NoticeListWindow(Clock* clock = nullptr);

 private:
  std::vector<std::string> RowCells(XmlElement* entry) override;
  std::vector<std::string> Details(XmlElement* entry) override;
  void OnFirstDayShown() override;
};

}  // namespace miravo
