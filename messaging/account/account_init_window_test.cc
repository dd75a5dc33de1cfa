// The account set-up form in the assembled client against the directory fixture, driven
// through the UI driver: opened over the login window for an account that is not yet
// initialised, its checks in order, the request the server decodes, and the login with
// the new name and password afterwards, with neither password in any file of the client.
#include "messaging/account/account_init_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLineEdit>

#include <filesystem>
#include <mutex>
#include <string>

#include "base/file_ops.h"
#include "testing/client/client_window_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kDlg = "active_user_dlg";

class AccountInitWindowTest : public ClientWindowFixture {
 protected:
  void SetUp() override {
    ClientWindowFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
  }
  std::string Path(const char* control) { return std::string(kDlg) + "/" + control; }
  void Fill(const char* control, const std::string& text) {
    UiEngineWindow* w = W(Path(control).c_str());
    ASSERT_NE(w, nullptr) << control;
    w->SetText("");
    if (!text.empty()) {
      EXPECT_TRUE(driver_->Type(Path(control), text)) << control;
    }
  }
  struct Form {
    std::string username = "zhaolei";
    std::string truename = "Zhao Lei";
    std::string pwd1 = "new-secret";
    std::string pwd2 = "new-secret";
    std::string question = "First school?";
    std::string answer = "No. 3";
    std::string unit = "Head office";
    std::string tel;
    std::string addr;
  };
  void FillForm(const Form& f) {
    Fill("username", f.username);
    Fill("truename", f.truename);
    Fill("vendor", "ignored vendor");
    Fill("pwd1", f.pwd1);
    Fill("pwd2", f.pwd2);
    Fill("pwd_what", f.question);
    Fill("pwd_answer", f.answer);
    Fill("unit", f.unit);
    Fill("tel", f.tel);
    Fill("addr", f.addr);
  }
  // Logs in by enterprise user index as the not-initialised demo user; the login window
  // tells so and the set-up form opens over it, where `body` runs (inside its modal run).
  void OpenForZhao(const std::function<void()>& body) {
    ASSERT_TRUE(driver_->Click("login_dlg/logintype_btn"));  // by enterprise user index
    ASSERT_TRUE(driver_->Type("login_dlg/username", "1003.1"));
    ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "zhao-pass"));
    bool done = false;
    WhenShown(kDlg, [&] {
      body();
      done = true;
    });
    driver_->AnswerNextMessageBox(kIdOk);
    ASSERT_TRUE(driver_->Click("login_dlg/login"));
    ASSERT_TRUE(TickUntilShort([&] { return done && W(kDlg) == nullptr; }));
  }
  // Every file the client wrote or read (data folder, skin, key) that holds `text`.
  std::vector<std::string> FilesHolding(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.root())) {
      if (!entry.is_regular_file()) continue;
      std::string content;
      if (ReadFileToString(entry.path().string(), &content) && content.find(text) != std::string::npos) {
        out.push_back(entry.path().string());
      }
    }
    return out;
  }
};

// The checks stop at the first failing field with its message and send nothing; a valid
// form sends the "user" element with its thirteen attributes in order, the new password
// beside it; the server's answer is told and the form closes; the user then logs in with
// the new name and password, and no file of the client holds either password.
TEST_F(AccountInitWindowTest, TheFormChecksSendsAndTheUserLogsInWithTheNewAccount) {
  OpenForZhao([&] {
    EXPECT_EQ(Text(Path("userindex").c_str()), "1003.1");
    for (const char* pwd : {"pwd1", "pwd2"}) {
      auto* edit = qobject_cast<QLineEdit*>(W(Path(pwd).c_str())->Widget());
      EXPECT_TRUE(edit != nullptr && edit->echoMode() == QLineEdit::Password) << pwd;
    }
    struct Case {
      const char* name;
      Form form;
      const char* message;
    };
    std::vector<Case> cases;
    auto with = [](auto change) {
      Form f;
      change(f);
      return f;
    };
    cases.push_back({"no member name", with([](Form& f) { f.username.clear(); }), "会员名称不能为空!"});
    cases.push_back({"no full name", with([](Form& f) { f.truename.clear(); }), "用户姓名不能为空!"});
    cases.push_back({"no password", with([](Form& f) { f.pwd1.clear(); f.pwd2.clear(); }),
                     "密码不能为空,最少为6位,且输入需一致!"});
    cases.push_back({"passwords differ", with([](Form& f) { f.pwd2 = "new-secreT"; }),
                     "密码不能为空,最少为6位,且输入需一致!"});
    cases.push_back({"five bytes", with([](Form& f) { f.pwd1 = f.pwd2 = "12345"; }),
                     "密码不能为空,最少为6位,且输入需一致!"});
    cases.push_back({"no question", with([](Form& f) { f.question.clear(); }), "密码提示问题不能为空!"});
    cases.push_back({"no answer", with([](Form& f) { f.answer.clear(); }), "密码答案不能为空!"});
    cases.push_back({"no unit", with([](Form& f) { f.unit.clear(); }), "单位不能为空!"});
    for (const Case& c : cases) {
      FillForm(c.form);
      const size_t before = driver_->message_boxes().size();
      driver_->AnswerNextMessageBox(kIdOk);
      EXPECT_TRUE(driver_->Click(Path("active"))) << c.name;
      ASSERT_EQ(driver_->message_boxes().size(), before + 1) << c.name;
      EXPECT_EQ(Boxes().back(), std::string("Publishing Tool: ") + c.message) << c.name;
      EXPECT_TRUE(W(Path("username").c_str())->IsEnabled()) << c.name;
    }
    EXPECT_THAT(env_.server().Activations(), IsEmpty());
    Form valid;
    valid.pwd1 = valid.pwd2 = "s1x-ok";  // exactly six bytes
    FillForm(valid);
    EXPECT_TRUE(driver_->ChooseCombo(Path("sex"), "男"));
    Shot(kDlg, kDlg);
    driver_->AnswerNextMessageBox(kIdOk);
    EXPECT_TRUE(driver_->Click(Path("active")));
  });
  EXPECT_EQ(Boxes().back(), "Publishing Tool: 初始化用户成功,请重新登录!");
  ASSERT_EQ(env_.server().Activations().size(), 1u);
  const auto activations = env_.server().Activations();
  const auto& seen = activations[0];
  EXPECT_EQ(seen.kind, 0);
  EXPECT_EQ(seen.text, "");
  EXPECT_EQ(seen.user_index, 1003u);
  EXPECT_EQ(seen.sub_user_index, 1u);
  EXPECT_EQ(seen.password, "s1x-ok");
  EXPECT_EQ(seen.user_xml,
            "<user UserName=\"zhaolei\" TrueName=\"Zhao Lei\" NickName=\"Zhao Lei\" Passwords=\"s1x-ok\" "
            "Question=\"First school?\" Answer=\"No. 3\" Gender=\"0\" UserIndex=\"1003\" SubUserIndex=\"1\" "
            "Unit=\"Head office\" Tel=\"\" Address=\"\" UserShow=\"1001\"/>");
  EXPECT_EQ(seen.result, 0);

  // The login window stays; the user logs in by name with the new password.
  ASSERT_TRUE(driver_->Click("login_dlg/logintype_btn"));
  W("login_dlg/username")->SetText("");
  W("login_dlg/userpwd")->SetText("");
  ASSERT_TRUE(driver_->Type("login_dlg/username", "zhaolei"));
  ASSERT_TRUE(driver_->Type("login_dlg/userpwd", "s1x-ok"));
  ASSERT_TRUE(driver_->Click("login_dlg/login"));
  ASSERT_TRUE(TickUntilShort([&] { return W("main_dlg")->Width() == 892; }));
  EXPECT_EQ(env_.server().Logins().back().user, "zhaolei");
  EXPECT_EQ(env_.server().Logins().back().result, 0);
  Stop();
  EXPECT_THAT(FilesHolding("s1x-ok"), IsEmpty());
  EXPECT_THAT(FilesHolding("zhao-pass"), IsEmpty());
}

// A server that refuses the set-up: the form tells so and closes (there is no retry). The
// gender left at the form's first item goes out as Gender="1".
TEST_F(AccountInitWindowTest, ARefusedSetUpIsToldAndTheFirstGenderItemIsSentAsOne) {
  std::mutex mu;
  std::string user_xml;
  env_.server().SetExtraHandler([&](const SeenMessage& m, std::vector<PeerBytes>* out) {
    if (m.header.command != 7) return false;
    PeerReader in(m.body);
    (void)in.U16();
    (void)in.Str16();
    (void)in.U32();
    (void)in.U32();
    (void)in.Str16();
    {
      std::lock_guard<std::mutex> lock(mu);
      user_xml = in.Str16();
    }
    out->push_back(PeerMessage(8, 0, 0, PeerWriter().U16(5)));
    return true;
  });
  OpenForZhao([&] {
    FillForm(Form());
    driver_->AnswerNextMessageBox(kIdOk);
    EXPECT_TRUE(driver_->Click(Path("active")));
  });
  env_.server().SetExtraHandler(nullptr);
  EXPECT_THAT(Boxes(), ElementsAre("Miravo: 用户未初始化!", "Publishing Tool: 初始化用户失败!"));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_THAT(user_xml, HasSubstr(" Gender=\"1\" "));
}

// "cancel" while the request waits closes the form; the late answer is dropped.
TEST_F(AccountInitWindowTest, CancelWhileWaitingClosesTheForm) {
  OpenForZhao([&] {
    FillForm(Form());
    env_.server().peer()->IgnoreNextReceived(100);  // the request and its resends go unanswered
    EXPECT_TRUE(driver_->Click(Path("active")));
    EXPECT_FALSE(W(Path("username").c_str())->IsEnabled());
    EXPECT_FALSE(W(Path("active").c_str())->IsEnabled());
    EXPECT_TRUE(W(Path("cancel").c_str())->IsEnabled());
    EXPECT_TRUE(driver_->Click(Path("cancel")));
  });
  EXPECT_THAT(Boxes(), ElementsAre("Miravo: 用户未初始化!"));
}

}  // namespace
}  // namespace miravo
