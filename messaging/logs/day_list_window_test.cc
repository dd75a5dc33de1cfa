// The system log and the notice list in the assembled client (built skin, real core, the
// directory fixture), driven through the UI driver: what the lists and detail fields show
// for day files as the working window writes them, the date picker, and what the viewers
// write back.
#include "messaging/logs/day_list_window.h"

#include <QFontMetrics>
#include <QStyle>
#include <QTreeWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "core/store/local_store.h"
#include "core/util/time_text.h"
#include "testing/client/client_window_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class DayListWindowTest : public ClientWindowFixture {
 protected:
  void SetUp() override {
    ClientWindowFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    LogInAsWang();
    today_ = LocalTimeIso(&clock_).substr(0, 10);
  }
  std::string DayFile(const char* folder, const std::string& day) {
    return LocalStore::UserPath(std::string("\\") + folder + "\\" + day + ".xml");
  }
  void Write(const char* folder, const std::string& day, const std::string& xml) {
    ASSERT_TRUE(WriteFileAtomic(DayFile(folder, day), xml, 0600));
  }
  std::string Read(const char* folder, const std::string& day) {
    std::string text;
    return ReadFileToString(DayFile(folder, day), &text) ? text : std::string();
  }
  // The list's rows, cells joined by "|".
  std::vector<std::string> Rows(const char* path) {
    std::vector<std::string> rows;
    auto* list = ControlCast<ListControl>(W(path));
    if (list == nullptr) return {"<no list>"};
    for (int r = 0; r < list->GetItemCount(); ++r) {
      std::string row;
      for (int c = 0; c < list->ColumnCount(); ++c) row += (c > 0 ? "|" : "") + list->ItemText(r, c);
      rows.push_back(row);
    }
    return rows;
  }
  std::vector<std::string> Headers(const char* path) {
    std::vector<std::string> out;
    auto* list = ControlCast<ListControl>(W(path));
    auto* tree = list != nullptr ? qobject_cast<QTreeWidget*>(W(path)->Widget()) : nullptr;
    if (tree == nullptr) return out;
    // The last column stretches to the list's edge.
    for (int c = 0; c < tree->columnCount(); ++c) {
      const bool last = c + 1 == tree->columnCount();
      out.push_back(tree->headerItem()->text(c).toStdString() + (last ? "" : "/" + std::to_string(tree->columnWidth(c))));
    }
    return out;
  }
  // The cells of `column` that the list cuts short (drawn elided) at its width.
  std::vector<std::string> CutCells(const char* path, int column) {
    std::vector<std::string> out;
    auto* tree = qobject_cast<QTreeWidget*>(W(path)->Widget());
    if (tree == nullptr) return {"<no list>"};
    // Item views keep this margin on each side of a cell's text.
    const int margin = tree->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree) + 1;
    for (int r = 0; r < tree->topLevelItemCount(); ++r) {
      const QTreeWidgetItem* item = tree->topLevelItem(r);
      const QFontMetrics metrics(item->font(column));
      const QString text = item->text(column);
      if (metrics.elidedText(text, Qt::ElideRight, tree->columnWidth(column) - 2 * margin) != text) {
        out.push_back(text.toStdString());
      }
    }
    return out;
  }

  std::string today_;
};

// Entries are rows in file order; a selection shows its own entry's time and text, also
// when other elements come before the entries. Texts with markup characters stay text.
TEST_F(DayListWindowTest, SysLogRowsAndSelectionFollowTheEntriesOfTheDay) {
  Write("syslog", today_,
        "<sysloglist unread=\"3\" keep=\"me\"><note>not an entry</note>"
        "<syslog date=\"" + today_ + "T09:15:07.121\">a &amp; &lt;b&gt; \"q\"</syslog>"
        "<syslog>without a date</syslog></sysloglist>");
  OpenByCommand("syslog", "syslog_dlg");
  EXPECT_THAT(Headers("syslog_dlg/syslog_list"), ElementsAre("时 间/140", "内 容"));
  EXPECT_THAT(Rows("syslog_dlg/syslog_list"),
              ElementsAre(today_ + " 09:15:07|a & <b> \"q\"", "|without a date"));
  EXPECT_THAT(CutCells("syslog_dlg/syslog_list", 0), IsEmpty());
  struct Case {
    int row;
    std::string time;
    std::string info;
  };
  const Case cases[] = {{1, "", "without a date"}, {0, today_ + " 09:15:07", "a & <b> \"q\""}};
  for (const Case& c : cases) {
    ASSERT_TRUE(driver_->ChooseListRow("syslog_dlg/syslog_list", c.row));
    EXPECT_EQ(Text("syslog_dlg/syslog_time"), c.time) << c.row;
    EXPECT_EQ(Text("syslog_dlg/syslog_info"), c.info) << c.row;
  }
  Shot("syslog_dlg", "syslog_dlg");
  // The day is marked read; the rest of the file stays as it was.
  EXPECT_THAT(Read("syslog", today_), HasSubstr("<sysloglist unread=\"0\" keep=\"me\"><note>not an entry</note>"));
  ASSERT_TRUE(driver_->Click("syslog_dlg/cancel"));
  EXPECT_TRUE(Pump([&] { return W("syslog_dlg") == nullptr; }));
}

// The picker shows another day; picking the day shown does nothing, not even the reset of
// "unread"; a day without a file shows an empty list and cleared fields.
TEST_F(DayListWindowTest, TheDatePickerShowsTheChosenDay) {
  Write("syslog", today_, "<sysloglist><syslog date=\"" + today_ + "T08:00:00.001\">today</syslog></sysloglist>");
  Write("syslog", "2023-01-02", "<sysloglist unread=\"1\"><syslog date=\"2023-01-02T23:59:59.991\">then</syslog></sysloglist>");
  OpenByCommand("syslog", "syslog_dlg");
  UiSystemTime shown;
  ASSERT_EQ(W("syslog_dlg/date")->Send(kDtmGetSystemTime, 0, reinterpret_cast<LParam>(&shown)), 0);
  char day[32];
  std::snprintf(day, sizeof(day), "%04u-%02u-%02u", shown.year, shown.month, shown.day);
  EXPECT_EQ(day, today_) << "the picker starts at the day shown";
  ASSERT_TRUE(driver_->ChooseListRow("syslog_dlg/syslog_list", 0));
  ASSERT_EQ(Text("syslog_dlg/syslog_info"), "today");

  ASSERT_TRUE(driver_->ChooseDate("syslog_dlg/date", 2023, 1, 2));
  EXPECT_THAT(Rows("syslog_dlg/syslog_list"), ElementsAre("2023-01-02 23:59:59|then"));
  EXPECT_EQ(Text("syslog_dlg/syslog_info"), "");
  Write("syslog", "2023-01-02", "<sysloglist unread=\"5\"/>");
  ASSERT_TRUE(driver_->ChooseDate("syslog_dlg/date", 2023, 1, 2));
  EXPECT_THAT(Rows("syslog_dlg/syslog_list"), ElementsAre("2023-01-02 23:59:59|then"));
  EXPECT_EQ(Read("syslog", "2023-01-02"), "<sysloglist unread=\"5\"/>");

  ASSERT_TRUE(driver_->ChooseDate("syslog_dlg/date", 2022, 6, 1));
  EXPECT_THAT(Rows("syslog_dlg/syslog_list"), ElementsAre());
}

// A notice without a sender is the system's (in the list and the detail field, not in the
// file); opening the list clears the working window's unread count.
TEST_F(DayListWindowTest, NoticeListShowsSendersTimesAndTexts) {
  Write("notice", today_,
        "<noticelist unread=\"2\"><noticeinfo date=\"" + today_ + "T10:00:00.001\" senduid=\"78\" senduname=\"Li Na\">"
        "Meeting at ten</noticeinfo><noticeinfo date=\"" + today_ + "T11:30:00.001\">Server maintenance</noticeinfo>"
        "</noticelist>");
  Working()->SetControlText("notice_btn", "公告通知(2)");
  OpenByCommand("recvlistnotice", "recvlist_notice_dlg");
  EXPECT_THAT(Headers("recvlist_notice_dlg/noticelist"), ElementsAre("信息发送者/100", "时 间/140", "内 容"));
  EXPECT_THAT(Rows("recvlist_notice_dlg/noticelist"),
              ElementsAre("Li Na|" + today_ + " 10:00:00|Meeting at ten",
                          "系统|" + today_ + " 11:30:00|Server maintenance"));
  EXPECT_THAT(CutCells("recvlist_notice_dlg/noticelist", 1), IsEmpty()) << "the time column cuts the time";
  ASSERT_TRUE(driver_->ChooseListRow("recvlist_notice_dlg/noticelist", 1));
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_sender"), "系统");
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_time"), today_ + " 11:30:00");
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_info"), "Server maintenance");
  Shot("recvlist_notice_dlg", "recvlist_notice_dlg");
  EXPECT_THAT(Read("notice", today_), HasSubstr("<noticelist unread=\"0\">"));
  EXPECT_THAT(Read("notice", today_), Not(HasSubstr("系统")));
  EXPECT_TRUE(Pump([&] { return Text("working_dlg/notice_btn") == "公告通知"; }));
  // One viewer of each kind.
  app_->view_manager().RunCommand("recvlistnotice", "");
  driver_->ProcessEvents();
  EXPECT_EQ(driver_->Dump().find("recvlist_notice_dlg"), driver_->Dump().rfind("recvlist_notice_dlg"));
}

}  // namespace
}  // namespace miravo
