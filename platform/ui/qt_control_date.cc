// Dates: the date-and-time picker and the month calendar.
#include <QCalendarWidget>
#include <QDateTimeEdit>

#include "platform/ui/qt_controls.h"

namespace miravo {

namespace {

// Puts a date picker and a month calendar behind the same DateTimeControl interface, with two
// helpers converting between Qt's date types and UiSystemTime. A change by the user goes to the
// parent as kWmNotify with a header naming the control. Set first validates the time, then raises
// setting_ around the Qt setter: Qt emits its change signal before the setter returns, and the
// flag keeps that signal from being reported as a user's change.
UiSystemTime ToSystemTime(const QDateTime& t) {
  UiSystemTime s;
  s.year = static_cast<uint16_t>(t.date().year());
  s.month = static_cast<uint16_t>(t.date().month());
  // Qt numbers the days from Monday 1 to Sunday 7. The remainder turns Sunday into 0 and leaves
  // Monday to Saturday as 1 to 6.
  s.day_of_week = static_cast<uint16_t>(t.date().dayOfWeek() % 7);
  s.day = static_cast<uint16_t>(t.date().day());
  s.hour = static_cast<uint16_t>(t.time().hour());
  s.minute = static_cast<uint16_t>(t.time().minute());
  s.second = static_cast<uint16_t>(t.time().second());
  s.milliseconds = static_cast<uint16_t>(t.time().msec());
  return s;
}

// The date and the time must both be valid: 31 April or hour 24 gives nullopt. The day_of_week
// field is not looked at, so a wrong one does no harm.
std::optional<QDateTime> FromSystemTime(const UiSystemTime& s) {
  const QDate date(s.year, s.month, s.day);
  const QTime time(s.hour, s.minute, s.second, s.milliseconds);
  if (!date.isValid() || !time.isValid()) return std::nullopt;
  return QDateTime(date, time);
}

class DateTimeImpl : public ControlImpl, public DateTimeControl {
 public:
  DateTimeImpl(QtEngineWindow* owner, QWidget* parent)
      : ControlImpl(owner), edit_(new QDateTimeEdit(QDate::currentDate(), parent)) {
    edit_->setCalendarPopup(true);
    // Year, month and day are shown, but no time of day.
    edit_->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    QObject::connect(edit_, &QDateTimeEdit::dateTimeChanged, edit_, [this] {
      if (setting_) return;
      // The header lives on the stack, so the pointer passed as the LParam is good only until this
      // handler returns. A receiver that needs the data later must copy it.
      UiNotifyHeader header{owner_->Handle(), owner_->ControlId(), kDtnDateTimeChange};
      owner_->NotifyParent(kWmNotify, owner_->ControlId(), reinterpret_cast<LParam>(&header));
    });
  }
  QWidget* widget() override { return edit_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return edit_->text(); }
  // The text is derived from the date, so setting it does nothing; Set is the way to change the
  // date.
  void SetText(const QString&) override {}
  UiSystemTime Get() override { return ToSystemTime(edit_->dateTime()); }
  bool Set(const UiSystemTime& time) override {
    const std::optional<QDateTime> t = FromSystemTime(time);
    if (!t) return false;
    setting_ = true;
    edit_->setDateTime(*t);
    setting_ = false;
    return true;
  }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    // The LParam carries the address of the caller's UiSystemTime, which is filled in place. A
    // zero address is not handled and falls through to nullopt.
    if (message == kDtmGetSystemTime && lparam != 0) {
      *reinterpret_cast<UiSystemTime*>(lparam) = Get();
      return 0;
    }
    // Answers 1 when the date was taken and 0 when it was invalid, in which case the picker keeps
    // its value.
    if (message == kDtmSetSystemTime && lparam != 0) return Set(*reinterpret_cast<const UiSystemTime*>(lparam)) ? 1 : 0;
    return std::nullopt;
  }
  std::string DumpState() override { return "date=" + edit_->date().toString(Qt::ISODate).toStdString(); }

 private:
  QDateTimeEdit* edit_;
  bool setting_ = false;
};

class CalendarImpl : public ControlImpl, public DateTimeControl {
 public:
  CalendarImpl(QtEngineWindow* owner, QWidget* parent) : ControlImpl(owner), calendar_(new QCalendarWidget(parent)) {
    QObject::connect(calendar_, &QCalendarWidget::selectionChanged, calendar_, [this] {
      if (setting_) return;
      UiNotifyHeader header{owner_->Handle(), owner_->ControlId(), kMcnSelChange};
      owner_->NotifyParent(kWmNotify, owner_->ControlId(), reinterpret_cast<LParam>(&header));
    });
  }
  QWidget* widget() override { return calendar_; }
  UiControl* Interface() override { return this; }
  UiEngineWindow* Window() override { return owner_; }
  QString Text() override { return calendar_->selectedDate().toString(Qt::ISODate); }
  void SetText(const QString&) override {}
  // A calendar has no time of day, so midnight is reported.
  UiSystemTime Get() override { return ToSystemTime(QDateTime(calendar_->selectedDate(), QTime(0, 0))); }
  bool Set(const UiSystemTime& time) override {
    const std::optional<QDateTime> t = FromSystemTime(time);
    if (!t) return false;
    setting_ = true;
    // The time of day is dropped here, yet it was validated above: a correct date with hour 25 is
    // still refused.
    calendar_->setSelectedDate(t->date());
    setting_ = false;
    return true;
  }
  std::optional<LResult> DefaultMessage(uint32_t message, WParam, LParam lparam) override {
    if (message == kDtmGetSystemTime && lparam != 0) {
      *reinterpret_cast<UiSystemTime*>(lparam) = Get();
      return 0;
    }
    return std::nullopt;
  }
  std::string DumpState() override { return "date=" + Text().toStdString(); }

 private:
  QCalendarWidget* calendar_;
  // Up only while Set runs, so that selectionChanged can tell a change by code from one by the
  // user.
  bool setting_ = false;
};

}  // namespace

std::unique_ptr<ControlImpl> MakeDateControl(const ControlArgs& a) {
  switch (a.kind) {
    case UiKind::kDateTimePicker: return std::make_unique<DateTimeImpl>(a.owner, a.parent);
    case UiKind::kCalendar: return std::make_unique<CalendarImpl>(a.owner, a.parent);
    default: return nullptr;
  }
}

}  // namespace miravo
