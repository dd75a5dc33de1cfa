// The notice sender in the assembled client against the directory fixture, driven through
// the UI driver: the recipients' text, the form's checks, the request the server sees, the
// answer routed to the window that sent, and the road of a notice to a second user's
// notice list and system log.
#include "messaging/notices/send_notice_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>

#include <string>

#include "core/util/time_text.h"
#include "core/windows/window_ids.h"
#include "platform/ui/qt_engine_window.h"
#include "testing/client/client_window_fixture.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class SendNoticeWindowTest : public ClientWindowFixture {
 protected:
  void SetUp() override {
    ClientWindowFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    LogInAs("wang", "wang-pass");
  }
  // The sender windows open now, by handle.
  std::vector<Hwnd> Senders() {
    std::vector<Hwnd> out;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      QtEngineWindow* w = EngineWindowOf(top);
      if (w != nullptr && top->isVisible() && driver_->NameOf(w) == "send_notice_dlg") out.push_back(w->Handle());
    }
    return out;
  }
  std::string ChildText(Hwnd window, const char* name) {
    SkinWindow* top = ControlObjectFromHwnd(window);
    SkinWindow* child = top != nullptr ? top->FindChild(name) : nullptr;
    return child != nullptr ? child->Text() : std::string("<missing>");
  }
  bool Enabled(const char* path) { return W(path) != nullptr && W(path)->IsEnabled(); }
};

// Opened from the working window's menu for all organisation users: an empty notice is
// refused; a sent one reaches the server as the record the receivers store; the server's
// answer closes the window, or (a failure) gives the form back with the text in place.
TEST_F(SendNoticeWindowTest, TheFormSendsTheNoticeAndShowsTheServersAnswer) {
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "发送公告"));
  ASSERT_TRUE(Pump([&] { return W("send_notice_dlg") != nullptr && W("send_notice_dlg")->IsVisible(); }));
  EXPECT_EQ(Text("send_notice_dlg/dst"), "全部组织用户");

  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("send_notice_dlg/send"));
  EXPECT_THAT(Boxes(), ElementsAre("Miravo: 请输入通知公告的内容!"));
  EXPECT_TRUE(Enabled("send_notice_dlg/send"));

  env_.server().SetNoticeResult(7);
  ASSERT_TRUE(driver_->Type("send_notice_dlg/notice", "Meeting at ten & <all>"));
  Shot("send_notice_dlg", "send_notice_dlg");
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("send_notice_dlg/send"));
  ASSERT_TRUE(Pump([&] { return Boxes().size() == 2; }));
  EXPECT_EQ(Boxes()[1], "Miravo: 发送失败!");
  EXPECT_TRUE(Enabled("send_notice_dlg/send"));
  EXPECT_TRUE(Enabled("send_notice_dlg/notice"));
  EXPECT_EQ(Text("send_notice_dlg/notice"), "Meeting at ten & <all>");

  env_.server().SetNoticeResult(0);
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("send_notice_dlg/send"));
  ASSERT_TRUE(Pump([&] { return Boxes().size() == 3; }));
  EXPECT_EQ(Boxes()[2], "Miravo: 发送成功!");
  EXPECT_TRUE(Gone("send_notice_dlg"));

  const auto notices = env_.server().Notices();
  ASSERT_EQ(notices.size(), 2u);
  const auto& sent = notices[1];
  EXPECT_EQ(sent.sender, 77u);
  EXPECT_THAT(sent.id, MatchesRegex("\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}_\\{[0-9]+\\}"));
  EXPECT_NE(sent.id, notices[0].id);
  EXPECT_EQ(sent.kind, 3);
  EXPECT_EQ(sent.recipients, "");
  EXPECT_THAT(sent.xml, MatchesRegex("<noticeinfo date=\"" + LocalTimeIso(&clock_).substr(0, 10) +
                                     "T[0-9:.]{12}\" senduid=\"77\" senduname=\"Wang Wei\">"
                                     "Meeting at ten &amp; &lt;all&gt;</noticeinfo>"));
}

// Several senders at once: each shows its recipients; an answer reaches only the window
// whose send it answers, and a window with no send outstanding takes no answer at all.
TEST_F(SendNoticeWindowTest, AnAnswerReachesOnlyTheWindowWhoseSendItAnswers) {
  ViewManagerShellApi& view = app_->view_manager();
  view.OpenSendNotice(4, "d1");
  ASSERT_TRUE(Pump([&] { return Senders().size() == 1; }));
  const Hwnd group = Senders()[0];
  view.OpenSendNotice(5, "no-such-group");
  ASSERT_TRUE(Pump([&] { return Senders().size() == 2; }));
  const Hwnd other = Senders()[0] == group ? Senders()[1] : Senders()[0];
  EXPECT_EQ(ChildText(group, "dst"), "内部组织中的组:Head office");
  EXPECT_EQ(ChildText(other, "dst"), "外部组织中的组:");

  // An answer that no send of this window asked for changes nothing.
  ASSERT_TRUE(windows_.PostMessage(other, kWmWork, kWorkRoutedReply, 0));
  driver_->ProcessEvents();
  EXPECT_TRUE(Boxes().empty());
  EXPECT_NE(app_->ui()->FromHandle(other), nullptr);

  SkinWindow* top = ControlObjectFromHwnd(group);
  top->FindChild("notice")->SetText("To the head office");
  driver_->AnswerNextMessageBox(kIdOk);
  top->FindChild("send")->Send(kBmClick, 0, 0);
  ASSERT_TRUE(Pump([&] { return Boxes().size() == 1; }));
  EXPECT_EQ(Boxes()[0], "Miravo: 发送成功!");
  EXPECT_TRUE(Pump([&] { return app_->ui()->FromHandle(group) == nullptr; }));
  EXPECT_NE(app_->ui()->FromHandle(other), nullptr);
  ASSERT_EQ(env_.server().Notices().size(), 1u);
  EXPECT_EQ(env_.server().Notices()[0].kind, 4);
  EXPECT_EQ(env_.server().Notices()[0].recipients, "d1");
  EXPECT_THAT(env_.server().Notices()[0].id, HasSubstr("}_{" + std::to_string(group) + "}"));
  // The members of the head office but the sender: Li Na and the odd-numbered contacts.
  EXPECT_THAT(env_.server().Notices()[0].delivered_to, ElementsAre(78, 1001, 1003, 1005, 1007));
}

// A sends a notice; B, logging in later, finds it in the notice list under today, with
// its time and full text, and the system log shows the day's entries.
TEST_F(SendNoticeWindowTest, ANoticeSentByOneUserIsListedForAnother) {
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "发送公告"));
  ASSERT_TRUE(Pump([&] { return W("send_notice_dlg") != nullptr && W("send_notice_dlg")->IsVisible(); }));
  ASSERT_TRUE(driver_->Type("send_notice_dlg/notice", "The office closes at noon on Friday."));
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("send_notice_dlg/send"));
  ASSERT_TRUE(Gone("send_notice_dlg"));

  // B's client, another program on another day of the server: a server run of its own
  // that holds what A's left for B.
  Stop();
  auto waiting = env_.server().TakeWaitingNotices();
  ASSERT_EQ(waiting.count(78), 1u);
  env_.StartServer();
  env_.server().HoldNotices(std::move(waiting));
  ASSERT_TRUE(env_.WriteLocalCfg());
  Start();
  LogInAs("li", "li-pass");
  ASSERT_TRUE(Pump([&] { return Text("working_dlg/notice_btn") == "公告通知(1)"; }));
  ASSERT_TRUE(driver_->Click("working_dlg/notice_btn"));
  ASSERT_TRUE(Pump([&] { return W("recvlist_notice_dlg") != nullptr && W("recvlist_notice_dlg")->IsVisible(); }));
  const std::string today = LocalTimeIso(&clock_).substr(0, 10);
  auto* list = ControlCast<ListControl>(W("recvlist_notice_dlg/noticelist"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(list->ItemText(0, 0), "Wang Wei");
  EXPECT_EQ(list->ItemText(0, 1).substr(0, 10), today);
  ASSERT_TRUE(driver_->ChooseListRow("recvlist_notice_dlg/noticelist", 0));
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_time"), list->ItemText(0, 1));
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_info"), "The office closes at noon on Friday.");
  EXPECT_EQ(Text("recvlist_notice_dlg/notice_sender"), "Wang Wei");
  Shot("recvlist_notice_dlg", "recvlist_notice_dlg_received");

  ASSERT_TRUE(driver_->Click("working_dlg/syslog_btn"));
  ASSERT_TRUE(Pump([&] { return W("syslog_dlg") != nullptr && W("syslog_dlg")->IsVisible(); }));
  auto* log = ControlCast<ListControl>(W("syslog_dlg/syslog_list"));
  ASSERT_NE(log, nullptr);
  bool found = false;
  for (int r = 0; r < log->GetItemCount(); ++r) {
    found = found || log->ItemText(r, 1).find("The office closes at noon") != std::string::npos;
    EXPECT_EQ(log->ItemText(r, 0).substr(0, 10), today);
  }
  EXPECT_TRUE(found);
  Shot("syslog_dlg", "syslog_dlg_received");
}

}  // namespace
}  // namespace miravo
