// The user picture set in the assembled client (offscreen, the shipped skin, the UI
// driver), logged in as wang (77): the pictures the own-record editor offers are the ones
// the conversation window shows, for every number of the set.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QImage>

#include <string>

#include "messaging/dialog/user_picture.h"
#include "testing/messaging/logged_in_client_fixture.h"

namespace miravo {
namespace {

constexpr uint32_t kInstance = 901;
// A peer the directory has no record of, so none of its answers replaces the one the test
// stores.
constexpr uint32_t kPeer = 4242;

// Picture number -> the background colour of the shipped picture (skin/usershow).
QRgb PictureColour(uint32_t number) {
  switch (number) {
    case 1001: return qRgb(91, 139, 208);
    case 1002: return qRgb(208, 122, 91);
    case 1003: return qRgb(111, 179, 111);
    case 1004: return qRgb(179, 111, 176);
    case 1005: return qRgb(201, 164, 61);
    case 1006: return qRgb(79, 168, 168);
    case 1007: return qRgb(138, 138, 216);
    case 1008: return qRgb(208, 91, 122);
    default: return 0;
  }
}

class UserPictureTest : public ConferenceClientTest {
 protected:
  // The colour a little inside the top-left corner of the picture control at `path`, from
  // a screenshot kept among the artefacts; 0 when the control shows nothing.
  QRgb ShownColour(const std::string& path, const std::string& png) {
    const std::string file = Artefact(png);
    if (!driver_->Screenshot(path, file)) return 0;
    const QImage shot(QString::fromStdString(file));
    return shot.isNull() ? 0 : shot.pixel(8, 8) & 0xFFFFFF;
  }
  // Wang's own picture becomes `number` where the client learns it: in the directory's
  // record, read by the client. Every read of the record answers the same from then on
  // (the member list of a conversation makes the client read it again, and under load an
  // answer may land while the next window opens).
  void SetOwnPicture(uint32_t number) {
    const std::string record = "<user uid=\"77\" UserName=\"wang\" TrueName=\"Wang Wei\" UserShow=\"" +
                               std::to_string(number) + "\"/>";
    env_.server().SetUserRecord(kWang, record);
    app_->data().reader().Queue(kWang, DataRequestType::kUserInfo, kReadNow);
    ASSERT_TRUE(Pump([&] { return app_->data().users().UserXml(kWang) == record; }));
  }
  // A conversation with a peer who has picture `peer_picture`, once both members are in.
  void OpenConversation(uint32_t peer_picture) {
    app_->data().users().StoreUserInfo("<user uid=\"4242\" TrueName=\"Zhou Zi\" UserShow=\"" +
                                       std::to_string(peer_picture) + "\"/>");
    ConferenceSessionInfo info;
    info.id = "conf-pictures";
    info.initiator = 1;
    info.members = {{kPeer, kMemberInvited}};
    info.state = static_cast<int32_t>(ConferenceState::kCreating);
    StartSession(kInstance, info);
    app_->view_manager().OpenConference(kInstance, false);
    ASSERT_TRUE(Pump([&] { return W("conf_dlg") != nullptr; }));
    session_->SetMembers({kWang, kPeer});
    ASSERT_TRUE(Pump([&] { return Text("conf_dlg/user_name") == "Zhou Zi"; }));
  }
};

// Every picture of the set shows in a conversation, as the peer's and as one's own.
TEST_F(UserPictureTest, EveryPictureOfTheSetShowsInAConversation) {
  for (uint32_t n = kFirstUserPicture; n < kFirstUserPicture + 8; ++n) {
    SCOPED_TRACE(n);
    ASSERT_NO_FATAL_FAILURE(SetOwnPicture(2 * kFirstUserPicture + 7 - n));
    ASSERT_NO_FATAL_FAILURE(OpenConversation(n));
    EXPECT_EQ(ShownColour("conf_dlg/user_show", "user_show_" + std::to_string(n) + ".png"), PictureColour(n) & 0xFFFFFF);
    EXPECT_EQ(ShownColour("conf_dlg/self_show", "self_show_" + std::to_string(n) + ".png"),
              PictureColour(2 * kFirstUserPicture + 7 - n) & 0xFFFFFF);
    W("conf_dlg")->Close();
    ASSERT_TRUE(Pump([&] { return W("conf_dlg") == nullptr; }));
    session_->Detach();
    session_.reset();
  }
}

// The editor offers the eight pictures of the set; the one chosen is stored and is the
// one the conversation shows as the user's own.
TEST_F(UserPictureTest, ThePictureChosenInTheEditorIsTheOneAConversationShows) {
  ASSERT_TRUE(driver_->ChooseMenuBar("working_dlg/main_menu", "修改个人资料"));
  ASSERT_TRUE(Pump([&] { return W("modify_userinfo_dlg") != nullptr; }));
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/select"));
  EXPECT_FALSE(driver_->ChoosePicture(8));  // no ninth picture
  ASSERT_TRUE(driver_->ChoosePicture(4));   // the fifth: 1005
  driver_->AnswerNextMessageBox(kIdOk);
  ASSERT_TRUE(driver_->Click("modify_userinfo_dlg/modify"));
  ASSERT_TRUE(TickUntilShort([&] { return W("modify_userinfo_dlg") == nullptr; }));
  EXPECT_THAT(app_->data().users().UserXml(kWang), ::testing::HasSubstr("UserShow=\"1005\""));

  ASSERT_NO_FATAL_FAILURE(OpenConversation(1001));
  EXPECT_TRUE(driver_->Screenshot("conf_dlg", Artefact("conf_dlg_pictures.png")));
  EXPECT_EQ(ShownColour("conf_dlg/self_show", "self_show_chosen.png"), PictureColour(1005) & 0xFFFFFF);
  EXPECT_EQ(ShownColour("conf_dlg/user_show", "user_show_1001.png"), PictureColour(1001) & 0xFFFFFF);
}

}  // namespace
}  // namespace miravo
