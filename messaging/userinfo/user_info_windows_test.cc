// The user's card and the own-record editor in the assembled client (offscreen, built skin,
// UI driver), against the directory server fixture over loopback: what they show for a
// cached record, the form's checks, what reaches the server and what the cache and the
// user's folder keep afterwards.
#include "messaging/userinfo/user_info_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <QImage>
#include <QMessageBox>

#include "platform/ui/qt_engine_window.h"
#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Picture number -> the background colour of the shipped picture (skin/usershow).
QRgb PictureColour(uint32_t number) {
  switch (number) {
    case 1001: return qRgb(0x5b, 0x8b, 0xd0);
    case 1005: return qRgb(0xc9, 0xa4, 0x3d);
    default: return qRgb(0x6f, 0xb3, 0x6f);  // 1003
  }
}

class UserInfoWindowsTest : public LoggedInClientTest {
 protected:
  // The window of the view manager's code, once it is up.
  UiEngineWindow* OpenCard(uint32_t uid) {
    app_->view_manager().OpenUserInfo(uid);
    return Pump([&] { return W("userinfo_dlg") != nullptr; }) ? W("userinfo_dlg") : nullptr;
  }
  UiEngineWindow* OpenEditor() {
    // As the user does: the working window's menu "系统" / "修改个人资料".
    EXPECT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "修改个人资料"));
    return Pump([&] { return W("modify_userinfo_dlg") != nullptr; }) ? W("modify_userinfo_dlg") : nullptr;
  }
  bool Gone(const char* name) {
    return Pump([&] { return W(name) == nullptr; });
  }
  // A screenshot of the window, kept in the build tree, and the colour of the picture a
  // little inside its top-left corner.
  QRgb ShownPicture(const char* window, const std::string& png) {
    if (!driver_->Screenshot(window, Artefact(png))) return 0;
    const std::string picture = Artefact("picture_" + png);
    if (!driver_->Screenshot(std::string(window) + "/usershow", picture)) return 0;
    const QImage shot(QString::fromStdString(picture));
    return shot.isNull() ? 0 : shot.pixel(8, 8) & 0xFFFFFF;
  }
  std::vector<FakeDirectoryServer::UserRequestSeen> Modifies() {
    std::vector<FakeDirectoryServer::UserRequestSeen> out;
    for (const auto& r : env_.server().UserRequests()) {
      if (r.command == 97) out.push_back(r);
    }
    return out;
  }
  bool ModifiesSeen(size_t n) {
    return TickUntilShort([&] { return Modifies().size() >= n; });
  }
};

struct CardCase {
  const char* attributes;
  const char* sex;
  uint32_t picture;
};

TEST_F(UserInfoWindowsTest, TheCardShowsTheCachedRecord) {
  const CardCase cases[] = {
      {"", "女", 1001},
      {"Gender=\"0\" UserShow=\"0\"", "男", 1001},
      {"Gender=\"1\" UserShow=\"999\"", "女", 1001},
      {"Gender=\"2\" UserShow=\"abc\"", "女", 1001},
      {"Gender=\"0\" UserShow=\"1005\"", "男", 1005},
  };
  uint32_t uid = 5000;
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.attributes);
    ++uid;
    app_->data().users().StoreUserInfo("<user uid=\"" + std::to_string(uid) +
                                       "\" UserIndex=\"12\" SubUserIndex=\"3\" UserName=\"zz\" TrueName=\"Zhou Zi\" "
                                       "Unit=\"Lab\" Tel=\"555-01\" Address=\"1 Road\" " + c.attributes + "/>");
    ASSERT_NE(OpenCard(uid), nullptr);
    EXPECT_EQ(Text("userinfo_dlg/userindex"), "12.3");
    EXPECT_EQ(Text("userinfo_dlg/username"), "zz");
    EXPECT_EQ(Text("userinfo_dlg/truename"), "Zhou Zi");
    EXPECT_EQ(Text("userinfo_dlg/sex"), c.sex);
    EXPECT_EQ(Text("userinfo_dlg/unit"), "Lab");
    EXPECT_EQ(Text("userinfo_dlg/tel"), "555-01");
    EXPECT_EQ(Text("userinfo_dlg/addr"), "1 Road");
    EXPECT_EQ(ShownPicture("userinfo_dlg", "userinfo_dlg_" + std::to_string(uid) + ".png"), PictureColour(c.picture) & 0xFFFFFF);
    // One card per user: asking again opens no second one.
    app_->view_manager().OpenUserInfo(uid);
    driver_->ProcessEvents();
    ASSERT_TRUE(driver_->Click("userinfo_dlg/ok"));
    ASSERT_TRUE(Gone("userinfo_dlg"));
  }
  // Without a record the card keeps the skin's empty texts.
  ASSERT_NE(OpenCard(9999), nullptr);
  EXPECT_EQ(Text("userinfo_dlg/truename"), "");
  ASSERT_TRUE(driver_->Click("userinfo_dlg/cancel"));
}

TEST_F(UserInfoWindowsTest, EditedRecordReachesTheServerTheCacheAndTheCard) {
  ASSERT_NE(OpenEditor(), nullptr);
  EXPECT_EQ(Text("modify_userinfo_dlg/userindex"), "1001.1");
  EXPECT_EQ(Text("modify_userinfo_dlg/truename"), "Wang Wei");
  EXPECT_EQ(Text("modify_userinfo_dlg/unit"), "Head office");
  EXPECT_FALSE(W("modify_userinfo_dlg/pwd1")->IsEnabled());
  // Gender absent: item 0.
  EXPECT_THAT(driver_->Dump(), HasSubstr("\"sex\""));
  ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/tel", "010-5550123"));
  ASSERT_TRUE(driver_->ChooseCombo("modify_userinfo_dlg/sex", "男"));
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/select"));
  ASSERT_TRUE(driver_->ChoosePicture(2));  // the third picture: 1003
  EXPECT_EQ(ShownPicture("modify_userinfo_dlg", "modify_userinfo_dlg.png"), PictureColour(1003) & 0xFFFFFF);
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  ASSERT_TRUE(ModifiesSeen(1));
  const std::string sent = Modifies()[0].text;
  EXPECT_THAT(sent, HasSubstr("uid=\"77\""));
  EXPECT_THAT(sent, HasSubstr("UserName=\"wang\""));
  EXPECT_THAT(sent, HasSubstr("Tel=\"010-5550123\""));
  EXPECT_THAT(sent, HasSubstr("Gender=\"0\""));
  EXPECT_THAT(sent, HasSubstr("UserShow=\"1003\""));
  EXPECT_THAT(sent, Not(HasSubstr("Passwords")));
  ASSERT_TRUE(TickUntilShort([&] { return W("modify_userinfo_dlg") == nullptr; }));
  ASSERT_EQ(driver_->message_boxes().size(), 1u);
  EXPECT_EQ(driver_->message_boxes()[0].text, "修改信息成功!");
  EXPECT_EQ(driver_->message_boxes()[0].caption, "Publishing Tool");
  EXPECT_THAT(app_->data().users().UserXml(kWang), HasSubstr("Tel=\"010-5550123\""));
  EXPECT_THAT(env_.Read("77/tempxml/modifyuserinfo.xml"), HasSubstr("Tel=\"010-5550123\""));

  // The card shows the new record (from the cache).
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "查看个人资料"));
  ASSERT_TRUE(Pump([&] { return W("userinfo_dlg") != nullptr; }));
  EXPECT_EQ(Text("userinfo_dlg/tel"), "010-5550123");
  EXPECT_EQ(Text("userinfo_dlg/sex"), "男");
  EXPECT_EQ(ShownPicture("userinfo_dlg", "userinfo_dlg_edited.png"), PictureColour(1003) & 0xFFFFFF);
}

// The session ends (the exit is asked for, as on SIGTERM) while the editor's success box
// waits: the box ends, the editor closes its window, and the exit runs afterwards from the
// outer loop. The exit once ran inside the box, freed the editor, and the editor then
// closed the window of its freed self.
TEST_F(UserInfoWindowsTest, TheExitAskedWhileTheSuccessBoxWaitsRunsAfterTheEditorWentOn) {
  ASSERT_NE(OpenEditor(), nullptr);
  auto* engine = dynamic_cast<QtUiEngine*>(app_->ui());
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> boxes;
  engine->SetMessageBoxObserver([&](QMessageBox* box) {
    boxes.push_back(box->text().toStdString());
    app_->view_manager().Exit();
  });
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  ASSERT_TRUE(TickUntilShort([&] { return app_->view_manager().window() == kNoWindow; }));
  driver_->ProcessEvents();
  EXPECT_EQ(boxes, std::vector<std::string>{"修改信息成功!"});
  EXPECT_EQ(W("modify_userinfo_dlg"), nullptr);
  engine->SetMessageBoxObserver(nullptr);
}

struct FormCase {
  bool change_pwd;
  const char* pwd1;
  const char* pwd2;
  bool clear_truename;
  bool clear_unit;
  const char* message;
};

TEST_F(UserInfoWindowsTest, TheFormStopsAtTheFirstBadFieldAndSendsNothing) {
  const FormCase cases[] = {
      {true, "", "", false, false, "密码不能为空,最少为6位,且输入需一致!"},
      {true, "abcdef", "abcdeg", false, false, "密码不能为空,最少为6位,且输入需一致!"},
      {true, "abcde", "abcde", true, false, "密码不能为空,最少为6位,且输入需一致!"},
      {false, "", "", true, true, "用户姓名不能为空!"},
      {false, "", "", false, true, "单位不能为空!"},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_NE(OpenEditor(), nullptr);
    if (c.change_pwd) {
      ASSERT_TRUE(driver_->SetChecked("modify_userinfo_dlg/change_pwd", true));
      ASSERT_TRUE(W("modify_userinfo_dlg/pwd1")->IsEnabled());
      ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/pwd1", c.pwd1));
      ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/pwd2", c.pwd2));
    }
    if (c.clear_truename) W("modify_userinfo_dlg/truename")->SetText("");
    if (c.clear_unit) W("modify_userinfo_dlg/unit")->SetText("");
    const size_t boxes = driver_->message_boxes().size();
    driver_->AnswerNextMessageBox(kIdOk);
    ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
    ASSERT_EQ(driver_->message_boxes().size(), boxes + 1);
    EXPECT_EQ(driver_->message_boxes().back().text, c.message);
    EXPECT_TRUE(W("modify_userinfo_dlg/modify")->IsEnabled());
    ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/cancel"));
    ASSERT_TRUE(Gone("modify_userinfo_dlg"));
  }
  Advance(500);
  EXPECT_TRUE(Modifies().empty());
}

TEST_F(UserInfoWindowsTest, APasswordIsNotSentAgainOnceChangePasswordIsCleared) {
  env_.server().SetModifyResult(1);
  ASSERT_NE(OpenEditor(), nullptr);
  ASSERT_TRUE(driver_->SetChecked("modify_userinfo_dlg/change_pwd", true));
  ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/pwd1", "new-secret"));
  ASSERT_TRUE(driver_->Type("modify_userinfo_dlg/pwd2", "new-secret"));
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  EXPECT_FALSE(W("modify_userinfo_dlg/modify")->IsEnabled());  // waiting: no second send
  ASSERT_TRUE(ModifiesSeen(1));
  EXPECT_THAT(Modifies()[0].text, HasSubstr("Passwords=\"new-secret\""));
  ASSERT_TRUE(TickUntilShort([&] { return !driver_->message_boxes().empty(); }));
  EXPECT_EQ(driver_->message_boxes()[0].text, "修改信息失败!");
  EXPECT_TRUE(W("modify_userinfo_dlg/modify")->IsEnabled());
  // The record written before the send holds everything but the password.
  const std::string kept = env_.Read("77/tempxml/modifyuserinfo.xml");
  EXPECT_THAT(kept, HasSubstr("uid=\"77\""));
  EXPECT_THAT(kept, Not(HasSubstr("Passwords")));
  EXPECT_THAT(kept, Not(HasSubstr("new-secret")));

  env_.server().SetModifyResult(0);
  ASSERT_TRUE(driver_->SetChecked("modify_userinfo_dlg/change_pwd", false));
  EXPECT_FALSE(W("modify_userinfo_dlg/pwd1")->IsEnabled());
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  ASSERT_TRUE(ModifiesSeen(2));
  EXPECT_THAT(Modifies()[1].text, Not(HasSubstr("Passwords")));
  ASSERT_TRUE(TickUntilShort([&] { return W("modify_userinfo_dlg") == nullptr; }));
  // Neither the cache nor the user's folder ever holds the password.
  EXPECT_THAT(app_->data().users().UserXml(kWang), Not(HasSubstr("Passwords")));
  EXPECT_THAT(env_.Read("77/tempxml/modifyuserinfo.xml"), Not(HasSubstr("Passwords")));
  EXPECT_THAT(env_.Read("77/tempxml/u_77.xml"), Not(HasSubstr("Passwords")));
}

TEST_F(UserInfoWindowsTest, WithoutACachedRecordTheEditorCannotSend) {
  app_->view_manager().OpenModifyUserInfo(9999);
  ASSERT_TRUE(Pump([&] { return W("modify_userinfo_dlg") != nullptr; }));
  EXPECT_FALSE(W("modify_userinfo_dlg/modify")->IsEnabled());
  EXPECT_FALSE(W("modify_userinfo_dlg/select")->IsEnabled());
  ASSERT_TRUE(driver_->CloseBox("modify_userinfo_dlg"));
  ASSERT_TRUE(Gone("modify_userinfo_dlg"));
}

}  // namespace
}  // namespace miravo
