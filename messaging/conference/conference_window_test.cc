// The conversation windows in the assembled client (offscreen, the shipped skin, the UI
// driver), logged in as wang (77) against the directory fixture, talking with li (78) over
// a real conference session of the core that the test feeds with the server's messages;
// what the session sends goes to the fixture's recording UDP object.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <QImage>

#include "core/net/udp_transport.h"
#include "core/services/conference_session.h"
#include "core/windows/conference_event_sink.h"
#include "core/xml/xml_document.h"
#include "messaging/conference/conference_text.h"
#include "messaging/conference/conference_window.h"
#include "messaging/conference/popup_toast.h"
#include "shell/commands/sound_notifier.h"
#include "testing/messaging/logged_in_client_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"
#include "testing/fake_udp/fake_udp_client.h"
#include "testing/fake_windows/fake_provider.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kInstance = 900;
constexpr uint32_t kLi = 78;

class RecordingSounds final : public FakeProvider<SoundNotifierApi> {
 public:
  explicit RecordingSounds(CallLog* log) : FakeProvider(kSoundNotifierId, "sounds", log) {}
  void PlayUserSound() override { Record("PlayUserSound"); }
  void PlayBusinessSound() override { Record("PlayBusinessSound"); }
};

class ConversationWindowTest : public ConferenceClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ConferenceClientTest::SetUp());
    app_->data().users().SetName(kLi, "li", true);
    ConferenceSessionInfo info;
    info.id = "conf-1";
    info.initiator = 1;
    info.members = {{kLi, kMemberInvited}};
    info.state = static_cast<int32_t>(ConferenceState::kCreating);
    StartSession(kInstance, info);
  }

  void OpenWindow() {
    app_->view_manager().OpenConference(kInstance, false);
    ASSERT_TRUE(Pump([&] { return W("conf_dlg") != nullptr; }));
  }
  TranscriptView* Transcript(const char* path) {
    UiEngineWindow* w = W(path);
    return w != nullptr ? ControlCast<TranscriptView>(w->ControlInterface()) : nullptr;
  }
  std::string Shown(const char* path = "conf_dlg/conf_edit_out") {
    TranscriptView* t = Transcript(path);
    return t != nullptr ? t->PlainText() : std::string("<missing>");
  }
  bool Shows(const std::string& text, const char* path = "conf_dlg/conf_edit_out") {
    return Pump([&] { return Shown(path).find(text) != std::string::npos; });
  }
  std::string LogFile(uint32_t peer) { return Stored(peer); }
  // A chat message as the conference server relays it (0x8071).
  void Receive(uint32_t sender, const std::string& xml) {
    const PeerBytes packet =
        PeerMessage(kConferenceMessage, 0, 0, PeerWriter().Str16("conf-1").U32(sender).U16(0).Str16(xml));
    session_->HandlePacket(packet.data(), static_cast<uint32_t>(packet.size()));
  }
  // The conference server's answer to a message it could not deliver (114).
  void SendResult(uint16_t result, const std::string& message_id, const std::string& xml) {
    const PeerBytes packet = PeerMessage(
        kConferenceSendResult, 0, 0, PeerWriter().U16(result).Str16("srv-9").U32(0).Str16(message_id).U16(0).Str16(xml));
    session_->HandlePacket(packet.data(), static_cast<uint32_t>(packet.size()));
  }
  // The message id of the last chat message the session sent (113).
  std::string LastSentMessageId() {
    std::string id;
    for (const FakeUdpClient::Datagram& d : udp_.sent()) {
      const std::string sent = ChatMessageId(d.data.data(), d.data.size());
      if (!sent.empty()) id = sent;
    }
    return id;
  }
  // Wang and li both in the conference (the session's member list).
  void Talking() {
    session_->OnCreateResult(0, "conf-1", "srv-9", 0x7F000001, 9);
    session_->SetMembers({kWang, kLi});
    ASSERT_TRUE(Shows("收到ACK List:1"));
  }
  // Posts `code` to the window as its session's sink does, then a member-left line for
  // `marker`, and answers what the transcript gained up to that line.
  std::string Report(uintptr_t code, intptr_t value, uint32_t marker) {
    const std::string before = Shown();
    UiEngineWindow* w = W("conf_dlg");
    if (w == nullptr) return "<no window>";
    EXPECT_TRUE(windows_.PostMessage(w->Handle(), kWmWork, code, value));
    EXPECT_TRUE(windows_.PostMessage(w->Handle(), kWmWork, kConferenceWorkMemberLeft, marker));
    const std::string line = "用户离开:" + std::to_string(marker);
    if (!Shows(line)) return "<no marker>";
    std::string added = Shown().substr(before.size());
    return added.substr(0, added.rfind(line));
  }
  static int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }

  void Screenshot(const char* path, const char* name) {
    const std::string folder = std::string(std::getenv("MIRAVO_BINARY_DIR")) + "/artefacts/conversation";
    std::filesystem::create_directories(folder);
    const std::string png = folder + "/" + name;
    ASSERT_TRUE(driver_->Screenshot(path, png)) << path;
    EXPECT_FALSE(QImage(QString::fromStdString(png)).isNull());
  }

  // Moves the fake clock one toast tick (50 ms) at a time and lets the timers run.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      clock_.AdvanceMs(kToastTimerMs);
      windows_.WakeAll();
      driver_->ProcessEvents();
    }
  }
};

TEST_F(ConversationWindowTest, TheWindowReportsTheSessionSendsOnEnterAndKeepsBothSidesInThePeersFile) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  EXPECT_TRUE(Shows("创建会话,等待回应中..."));
  app_->view_manager().OpenConference(kInstance, false);  // one window per session
  driver_->ProcessEvents();

  session_->OnCreateResult(0, "conf-1", "srv-9", 0, 0);
  EXPECT_TRUE(Shows("创建会话成功:srv-9"));
  session_->SetMembers({kWang, kLi});
  EXPECT_TRUE(Shows("收到ACK List:1"));
  EXPECT_EQ(Text("conf_dlg/user_name"), "li");

  // Text and an emoticon from the picker, then Enter.
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", "hello li"));
  ASSERT_TRUE(driver_->Click("conf_dlg/syspic"));
  ASSERT_NO_FATAL_FAILURE(Screenshot("chatface", "emoticon_picker.png"));
  ASSERT_TRUE(driver_->ChoosePicture(7));
  ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  const std::string own = app_->data().users().DisplayName(kWang);
  EXPECT_TRUE(Shows(own + "  说:"));
  EXPECT_TRUE(Shows("hello li"));
  EXPECT_EQ(Text("conf_dlg/conf_edit_in"), "");
  std::string file = LogFile(kLi);
  EXPECT_THAT(file, HasSubstr("<conflog><message "));
  EXPECT_THAT(file, HasSubstr(" uid=\"77\" uname=\"" + own + "\""));
  EXPECT_THAT(file, HasSubstr("hello li</font></object><object type=\"face\" index=\"7\"/></message></conflog>"));
  EXPECT_EQ(LogFile(kWang), "");  // never into the user's own file

  // The answer, claiming to come from someone else: stored as the server reported it.
  Receive(kLi, "<message uid=\"1\" uname=\"boss\"><object type=\"text\"><font color=\"0,0,0\">hi wang</font>"
               "</object></message><message uid=\"1\"/>");
  EXPECT_TRUE(Shows("li  说:"));
  EXPECT_TRUE(Shows("hi wang"));
  file = LogFile(kLi);
  EXPECT_THAT(file, HasSubstr("<message uid=\"78\" uname=\"li\"><object type=\"text\"><font color=\"0,0,0\">hi wang"
                              "</font></object></message></conflog>"));
  EXPECT_THAT(file, Not(HasSubstr("boss")));

  // Alt+S sends too.
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", "bye"));
  ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_S, false, true));
  EXPECT_TRUE(Pump([&] { return LogFile(kLi).find("bye") != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(Screenshot("conf_dlg", "conference_window.png"));

  // The peer leaves.
  session_->MemberLeft(kLi);
  EXPECT_TRUE(Shows("用户离开:78"));
}

TEST_F(ConversationWindowTest, InputTooLongForOneMessageIsRefusedWholeWithAStatusLine) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  session_->SetMembers({kWang, kLi});
  ASSERT_TRUE(Shows("收到ACK List:1"));
  const std::string long_text(2100, 'x');
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", long_text));
  ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  EXPECT_TRUE(Shows(std::string(kStatusTooLong)));
  EXPECT_EQ(Text("conf_dlg/conf_edit_in"), long_text);  // kept for the user to split
  EXPECT_EQ(LogFile(kLi), "");
  EXPECT_THAT(Shown(), Not(HasSubstr("xxxxxxxxxx")));
}

TEST_F(ConversationWindowTest, TheLogViewerShowsTheStoredConversationAndClearsIt) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(Talking());
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", "first words"));
  ASSERT_TRUE(driver_->Click("conf_dlg/send"));
  Receive(kLi, "<message time=\"2026-12-17T10:11:12.345\"><object type=\"text\"><font color=\"0,0,0\">second words"
               "</font></object></message>");
  ASSERT_TRUE(Shows("second words"));
  // A byte-order mark the file begins with stays through the clear.
  const std::string path = env_.data() + "/77/conflog/78.xml";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(kUtf8Bom) + LogFile(kLi)));

  ASSERT_TRUE(driver_->Click("conf_dlg/conflog"));
  ASSERT_TRUE(Pump([&] { return W("conflog_dlg") != nullptr; }));
  EXPECT_TRUE(Shows("first words", "conflog_dlg/conf_log"));
  EXPECT_TRUE(Shows("li  [2026-12-17 10:11:12]:", "conflog_dlg/conf_log"));
  EXPECT_TRUE(Shows("second words", "conflog_dlg/conf_log"));
  ASSERT_NO_FATAL_FAILURE(Screenshot("conflog_dlg", "conference_log.png"));
  ASSERT_TRUE(driver_->Click("conflog_dlg/clear"));
  driver_->ProcessEvents();
  EXPECT_EQ(Shown("conflog_dlg/conf_log"), "");
  EXPECT_EQ(LogFile(kLi), kUtf8Bom);
  ASSERT_TRUE(driver_->Click("conflog_dlg/cancel"));
  EXPECT_TRUE(Pump([&] { return W("conflog_dlg") == nullptr; }));
}

TEST_F(ConversationWindowTest, ClosingAllConferencesClosesTheWindowAndEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  session_->SetMembers({kWang, kLi});
  ASSERT_TRUE(Shows("收到ACK List:1"));
  session_->Close();
  EXPECT_TRUE(Pump([&] { return W("conf_dlg") == nullptr; }));
  EXPECT_EQ(session_->GetInfo().state, static_cast<int32_t>(ConferenceState::kClosed));
  // The session stays: the next message opens a new window and is its first line.
  Receive(kLi, "<message><object type=\"text\"><font color=\"0,0,0\">still there?</font></object></message>");
  EXPECT_TRUE(Pump([&] { return W("conf_dlg") != nullptr; }));
  EXPECT_TRUE(Shows("still there?"));
}

TEST_F(ConversationWindowTest, AToastSlidesInAndClosesAfterSixSeconds) {
  app_->view_manager().ShowPopup(kPopupUserLine, "li 上线了");
  ASSERT_TRUE(Pump([&] { return W("popo_dlg") != nullptr; }));
  UiEngineWindow* toast = W("popo_dlg");
  const UiRect screen = app_->ui()->DesktopRect();
  EXPECT_TRUE(Shows("li 上线了", "popo_dlg/popo_info"));
  EXPECT_EQ(toast->WindowRect().left, screen.right);
  EXPECT_EQ(toast->WindowRect().top, screen.bottom - 30 - toast->Height());
  Ticks(15);  // 15 ticks of 50 ms slide it in
  EXPECT_EQ(toast->WindowRect().left, screen.right - toast->Width());
  ASSERT_NO_FATAL_FAILURE(Screenshot("popo_dlg", "toast.png"));
  EXPECT_EQ(ToastStack::Process()->count(1), 1);
  Ticks(105);
  EXPECT_NE(W("popo_dlg"), nullptr);  // tick 120 still shows it
  Ticks(1);
  EXPECT_TRUE(Pump([&] { return W("popo_dlg") == nullptr; }));
  EXPECT_EQ(ToastStack::Process()->count(1), 0);
}

TEST_F(ConversationWindowTest, OnlyTheKindUserLineExactlyPlaysTheUserSound) {
  CallLog played;
  RecordingSounds sounds(&played);
  sounds.AttachTo(&app_->bus());  // in place of the program's notifier
  for (const char* kind : {"user_line", "User_line", "user_line ", ""}) app_->view_manager().ShowPopup(kind, "x");
  ASSERT_TRUE(Pump([&] { return played.Calls().size() == 4; }));
  EXPECT_THAT(played.Calls(), ElementsAre("sounds.PlayUserSound()", "sounds.PlayBusinessSound()",
                                          "sounds.PlayBusinessSound()", "sounds.PlayBusinessSound()"));
  for (int position = 1; position <= 4; ++position) EXPECT_EQ(ToastStack::Process()->count(position), 1);
  EXPECT_EQ(ToastStack::Process()->count(5), 0);
}

// Entities declared by the text itself: a few hundred bytes that expand to 100 kB.
const char kEntityBomb[] =
    "<!DOCTYPE message [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
    "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
    "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">]>"
    "<message><object type=\"text\"><font color=\"0,0,0\">&e;</font></object></message>";

TEST_F(ConversationWindowTest, AFailedSendShowsTheWindowsOwnCopyAndAnUnknownIdIsDropped) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(Talking());
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", "hello li"));
  ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  ASSERT_TRUE(Shows("hello li"));
  const std::string id = LastSentMessageId();
  ASSERT_FALSE(id.empty());

  // An id this window never sent: nothing, whatever the text.
  const std::string before = Shown();
  SendResult(1, "not-ours", kEntityBomb);
  SendResult(1, "", "<message><object type=\"text\"><font color=\"0,0,0\">forged</font></object></message>");
  session_->MemberLeft(2);
  ASSERT_TRUE(Shows("用户离开:2"));
  EXPECT_THAT(Shown().substr(before.size()), Not(HasSubstr(std::string(kStatusSendFailed))));

  // Our own id: the copy the window kept, never the echo.
  SendResult(1, id, kEntityBomb);
  ASSERT_TRUE(Shows(std::string(kStatusSendFailed)));
  const std::string shown = Shown();
  EXPECT_THAT(shown, HasSubstr(std::string(kStatusSendFailed) + "\nhello li\n" + std::string(kSeparatorText)));
  EXPECT_THAT(shown, Not(HasSubstr("aaaaa")));
  // Reported once: the same id again is dropped.
  SendResult(1, id, "<message/>");
  session_->MemberLeft(3);
  ASSERT_TRUE(Shows("用户离开:3"));
  EXPECT_EQ(Count(Shown(), std::string(kStatusSendFailed)), 1);
  EXPECT_EQ(Count(LogFile(kLi), "hello li"), 1);
  EXPECT_THAT(LogFile(kLi), Not(HasSubstr("aaaaa")));
}

// The window keeps the copies of the last 64 messages it sent: a failure reported for an
// older one finds nothing and shows nothing.
TEST_F(ConversationWindowTest, AFailureOfAMessageOlderThanTheLast64SentShowsNothing) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(Talking());
  std::vector<std::string> ids;
  for (int n = 0; n < 65; ++n) {
    const std::string text = "note " + std::to_string(n) + " of 65";
    ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", text));
    ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
    ASSERT_TRUE(Shows(text));
    ids.push_back(LastSentMessageId());
  }
  SendResult(1, ids[0], "<message/>");
  SendResult(1, ids[1], "<message/>");
  ASSERT_TRUE(Shows(std::string(kStatusSendFailed) + "\nnote 1 of 65"));
  EXPECT_EQ(Count(Shown(), std::string(kStatusSendFailed)), 1);
}

TEST_F(ConversationWindowTest, AMessageTheSessionCannotSendIsShownAsFailedAndNotStored) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_TRUE(Shows("创建会话,等待回应中..."));
  const std::string own = app_->data().users().DisplayName(kWang);
  // Before the peer accepted, before the member list, while leaving, after the close.
  const ConferenceState states[] = {ConferenceState::kCreating, ConferenceState::kConnected, ConferenceState::kLeaving,
                                    ConferenceState::kClosed};
  int n = 0;
  for (ConferenceState state : states) {
    ConferenceSessionInfo info = session_->GetInfo();
    info.members = {{kWang, kMemberPresent}, {kLi, kMemberPresent}};
    info.state = static_cast<int32_t>(state);
    session_->SetInfo(info);
    const std::string text = "never left " + std::to_string(++n);
    ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", text));
    ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
    EXPECT_TRUE(Shows(std::string(kStatusSendFailed) + "\n" + text)) << n;
    EXPECT_EQ(Text("conf_dlg/conf_edit_in"), text);  // kept for another try
    W("conf_dlg/conf_edit_in")->SetText("");
  }
  EXPECT_THAT(Shown(), Not(HasSubstr(own + "  说:")));
  EXPECT_EQ(LogFile(kLi), "");
  EXPECT_EQ(LastSentMessageId(), "");
}

// Input that fits the input's bound but not the session's one request: refused by the
// session, so shown as failed, once, and never stored.
TEST_F(ConversationWindowTest, AMessageTheSessionRefusesAsTooLongIsShownAsFailedOnceAndNotStored) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(Talking());
  const std::string own = app_->data().users().DisplayName(kWang);
  const std::string text(kFragmentBody, 'y');
  ASSERT_LT(text.size() + 300, kMessageInputCapacity) << "the input itself would refuse it";
  ASSERT_TRUE(driver_->Type("conf_dlg/conf_edit_in", text));
  ASSERT_TRUE(driver_->PressKey("conf_dlg/conf_edit_in", Qt::Key_Return));
  session_->MemberLeft(2);  // after whatever the session posted back
  ASSERT_TRUE(Shows("用户离开:2"));
  EXPECT_THAT(Shown(), HasSubstr(std::string(kStatusSendFailed) + "\n" + text));
  EXPECT_EQ(Count(Shown(), std::string(kStatusSendFailed)), 1);
  EXPECT_THAT(Shown(), Not(HasSubstr(own + "  说:")));
  EXPECT_EQ(Text("conf_dlg/conf_edit_in"), text);  // kept for another try
  EXPECT_EQ(LogFile(kLi), "");
  EXPECT_EQ(LastSentMessageId(), "");
}

// `levels` nested elements inside a message.
std::string DeepMessage(int levels) {
  std::string text = "<message>";
  for (int i = 0; i < levels; ++i) text += "<b>";
  for (int i = 0; i < levels; ++i) text += "</b>";
  return text + "</message>";
}

std::string TextMessage(const std::string& text) {
  return "<message><object type=\"text\"><font color=\"0,0,0\">" + text + "</font></object></message>";
}

TEST_F(ConversationWindowTest, HostilePeerMessagesNeitherBreakTheTranscriptNorHideTheHistory) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_NO_FATAL_FAILURE(Talking());
  Receive(kLi, TextMessage("the history"));
  ASSERT_TRUE(Shows("the history"));
  // As long as one message gets over the wire (a 15-bit length), less its markup.
  const std::string word(32 * 1024 - 100, 'w');
  struct Case {
    const char* name;
    std::string xml;
    const char* shown;   // what the transcript shows of it; null: nothing, not even a header
    const char* stored;  // what the file holds of it; null: nothing
  } cases[] = {
      {"nested 255 levels", DeepMessage(255), nullptr, nullptr},
      {"nested one level past the view", DeepMessage(kMaxMessageDepth), nullptr, nullptr},
      {"entities of its own", kEntityBomb, nullptr, nullptr},
      {"bytes that are not UTF-8", TextMessage("bad \xFF\xFE\xC3 bytes"), "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bytes",
       ">bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD bytes<"},
      {"a 32 KB word", TextMessage(word), word.c_str(), word.c_str()},
  };
  int marker = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown_before = Shown();
    const int stored_before = Count(LogFile(kLi), "<message ");
    Receive(kLi, c.xml);
    Receive(kLi, TextMessage("marker " + std::to_string(++marker)));
    ASSERT_TRUE(Shows("marker " + std::to_string(marker)));
    const std::string added = Shown().substr(shown_before.size());
    EXPECT_EQ(Count(added, "li  说:"), c.shown != nullptr ? 2 : 1);
    if (c.shown != nullptr) {
      EXPECT_NE(added.find(c.shown), std::string::npos);
    }
    const std::string file = LogFile(kLi);
    EXPECT_EQ(Count(file, "<message "), stored_before + (c.stored != nullptr ? 2 : 1));
    if (c.stored != nullptr) {
      EXPECT_NE(file.find(c.stored), std::string::npos);
    }
    // The file stays one document that holds the whole history.
    XmlDocument doc(env_.data() + "/77/conflog/78.xml");
    EXPECT_TRUE(doc.Load());
    EXPECT_THAT(file, HasSubstr(">the history<"));
    EXPECT_FALSE(std::filesystem::exists(env_.data() + "/77/conflog/78.xml.damaged"));
  }
}

TEST_F(ConversationWindowTest, TheSessionsEventsAreReportedAsStatusLines) {
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ConferenceSessionInfo info = session_->GetInfo();
  info.members = {{kWang, kMemberPresent}, {kLi, 3}};
  const std::string sep = std::string(kSeparatorText);
  const std::string marker_head = "\n" + sep + "\n";  // the marker line's first separator
  struct Case {
    uintptr_t code;
    intptr_t value;
    ConferenceState state;
    const char* line;  // null: nothing
  } cases[] = {
      {kConferenceWorkMemberEntered, 80, ConferenceState::kMemberList, "用户进入:80"},
      {kConferenceWorkEndedByPeer, 0, ConferenceState::kMemberList, "会话被动结束"},
      {kConferenceWorkInviteAnswer, kLi, ConferenceState::kMemberList, "邀请用户:78,回应:3"},
      {kConferenceWorkInviteAnswer, 99, ConferenceState::kMemberList, nullptr},  // not a member
      {kConferenceWorkCreateResult, 0, ConferenceState::kCreateFailed, "创建会话失败"},
      {kConferenceWorkCreateResult, 0, ConferenceState::kConnected, "创建会话成功:conf-1"},
  };
  uint32_t marker = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "nothing");
    info.state = static_cast<int32_t>(c.state);
    session_->SetInfo(info);
    const std::string added = Report(c.code, c.value, ++marker);
    EXPECT_EQ(added, c.line != nullptr ? "\n" + sep + "\n" + c.line + "\n" + sep + marker_head : marker_head);
  }
}

TEST_F(ConversationWindowTest, TheLogButtonOpensTheLogOfTheLowestOtherMember) {
  for (uint32_t uid : {78u, 85u, 90u}) {
    ASSERT_TRUE(WriteFileAtomic(env_.data() + "/77/conflog/" + std::to_string(uid) + ".xml",
                                "<conflog>" + TextMessage("from " + std::to_string(uid)) + "</conflog>", 0600));
  }
  ConferenceSessionInfo info = session_->GetInfo();
  info.members = {{90, kMemberPresent}, {kWang, kMemberPresent}, {85, kMemberPresent}, {kLi, kMemberPresent}};
  session_->SetInfo(info);
  ASSERT_NO_FATAL_FAILURE(OpenWindow());
  ASSERT_TRUE(driver_->Click("conf_dlg/conflog"));
  ASSERT_TRUE(Pump([&] { return W("conflog_dlg") != nullptr; }));
  EXPECT_TRUE(Shows("from 78", "conflog_dlg/conf_log"));
  EXPECT_THAT(Shown("conflog_dlg/conf_log"), Not(HasSubstr("from 85")));
}

}  // namespace
}  // namespace miravo
