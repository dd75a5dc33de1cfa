// The messaging windows' host in the assembled client (offscreen, the shipped skin, the UI
// driver), logged in as wang (77): every window the view manager asks of it is built from
// its own skin definition with the owner the view manager names, shown, and on the bus
// for as long as its window lives; the picker is built hidden at start; the modal windows
// are gone with their view once their run ends.
#include "messaging/view_host/messaging_view_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/app/shell_apis.h"
#include "testing/client/client_window_fixture.h"

namespace miravo {
namespace {

constexpr uint32_t kWang = 77;
constexpr uint32_t kLi = 78;

// Which window owns a window the host builds.
enum class Owner { kMainFrame, kViewManager, kNone };

class MessagingViewHostTest : public ClientWindowFixture {
 protected:
  void SetUp() override {
    ClientWindowFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    Start();
    LogInAs("wang", "wang-pass");
  }
  // Asks the view manager for the window of `code` as the program's callers do.
  void Open(ViewCode code, uint32_t uid) {
    ViewManagerShellApi& views = app_->view_manager();
    switch (code) {
      case ViewCode::kSysLog: views.OpenSysLog(); break;
      case ViewCode::kNoticeList: views.OpenNoticeList(); break;
      case ViewCode::kSendNotice: views.OpenSendNotice(3, ""); break;
      case ViewCode::kSystemSettings: views.OpenSystemSettings(); break;
      case ViewCode::kUserSearch: views.OpenUserSearch(); break;
      case ViewCode::kFriendRequest: views.OpenFriendRequest(uid); break;
      case ViewCode::kUserInfo: views.OpenUserInfo(uid); break;
      case ViewCode::kModifyUserInfo: views.OpenModifyUserInfo(uid); break;
      case ViewCode::kConfLog: views.OpenConfLog(uid); break;
      case ViewCode::kPopup: views.ShowPopup("notice", "x"); break;
      case ViewCode::kLoginProxy: views.OpenLoginProxy(); break;
      case ViewCode::kAccountInit: views.OpenAccountInit("1003.1"); break;
      default: FAIL() << "no such case";
    }
  }
  UiEngineWindow* OwnerWindow(Owner owner) {
    switch (owner) {
      case Owner::kMainFrame: return W("main_dlg");
      case Owner::kViewManager: return W("ViewMgr");
      case Owner::kNone: return nullptr;
    }
    return nullptr;
  }
  bool OnBus(InterfaceId id) {
    void* out = nullptr;
    return app_->bus().Query(&id, &out);
  }
};

struct WindowCase {
  ViewCode code;
  uint32_t uid;
  const char* window;
  Owner owner;
  std::optional<InterfaceId> id;  // the window's own identifier on the bus, when it has one
};

TEST_F(MessagingViewHostTest, EachWindowIsBuiltOwnedShownAndOnTheBusWhileItLives) {
  const WindowCase cases[] = {
      {ViewCode::kSysLog, 0, "syslog_dlg", Owner::kMainFrame, kSysLogWindowId},
      {ViewCode::kNoticeList, 0, "recvlist_notice_dlg", Owner::kMainFrame, kNoticeListWindowId},
      {ViewCode::kSendNotice, 0, "send_notice_dlg", Owner::kMainFrame, std::nullopt},
      {ViewCode::kSystemSettings, 0, "sysset_dlg", Owner::kMainFrame, kSystemSettingsWindowId},
      {ViewCode::kUserSearch, 0, "searchuser_dlg", Owner::kViewManager, kUserSearchWindowId},
      {ViewCode::kFriendRequest, kLi, "addfriend_dlg", Owner::kViewManager, std::nullopt},
      {ViewCode::kUserInfo, kLi, "userinfo_dlg", Owner::kNone, UserInfoWindowId(kLi)},
      {ViewCode::kModifyUserInfo, kWang, "modify_userinfo_dlg", Owner::kNone, ModifyUserInfoWindowId(kWang)},
      {ViewCode::kConfLog, kLi, "conflog_dlg", Owner::kNone, std::nullopt},
      {ViewCode::kPopup, 0, "popo_dlg", Owner::kViewManager, std::nullopt},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.window);
    ASSERT_NO_FATAL_FAILURE(Open(c.code, c.uid));
    ASSERT_TRUE(Pump([&] { return W(c.window) != nullptr && W(c.window)->IsVisible(); }));
    UiEngineWindow* w = W(c.window);
    EXPECT_EQ(w->Parent(), OwnerWindow(c.owner));
    if (c.id) {
      EXPECT_TRUE(OnBus(*c.id));
    }
    w->Close();
    ASSERT_TRUE(Pump([&] { return W(c.window) == nullptr; }));
    // The view went with its window.
    if (c.id) {
      EXPECT_FALSE(OnBus(*c.id));
    }
  }
}

TEST_F(MessagingViewHostTest, ThePickerIsBuiltHiddenAtStartFromItsPictureDefinition) {
  UiEngineWindow* picker = W("chatface");
  ASSERT_NE(picker, nullptr);
  EXPECT_FALSE(picker->IsVisible());
  EXPECT_NE(ControlCast<PicturePanel>(picker->ControlInterface()), nullptr);
  EXPECT_TRUE(OnBus(kEmoticonPickerId));
}

// The login proxy and the account set-up run modally; once the run ends their window is
// closed and their view has left the bus, so the next request opens them again.
TEST_F(MessagingViewHostTest, AModalWindowIsGoneWithItsViewWhenItsRunEnds) {
  const WindowCase cases[] = {
      {ViewCode::kLoginProxy, 0, "login_proxy_dlg", Owner::kMainFrame, kLoginProxyWindowId},
      {ViewCode::kAccountInit, 0, "active_user_dlg", Owner::kMainFrame, kAccountInitWindowId},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.window);
    for (int round = 0; round < 2; ++round) {
      bool seen = false;
      WhenShown(c.window, [&] {
        UiEngineWindow* w = W(c.window);
        EXPECT_EQ(w->Parent(), OwnerWindow(c.owner));
        EXPECT_TRUE(OnBus(*c.id));
        seen = true;
        EXPECT_TRUE(driver_->Click(std::string(c.window) + "/cancel"));
      });
      ASSERT_NO_FATAL_FAILURE(Open(c.code, c.uid));
      ASSERT_TRUE(Pump([&] { return seen && W(c.window) == nullptr; })) << "round " << round;
      EXPECT_FALSE(OnBus(*c.id));
    }
  }
}

}  // namespace
}  // namespace miravo
