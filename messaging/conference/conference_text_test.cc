// The message forms and the transcript file of the conversation windows, and the toast
// stack, without windows.
#include "messaging/conference/conference_text.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_ops.h"
#include "core/store/xml_log_file.h"
#include "core/xml/xml_document.h"
#include "messaging/conference/popup_toast.h"
#include "messaging/conference/transcript_loader.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {


class TranscriptFileTest : public ::testing::Test {
 protected:
  std::string Read(const std::string& path) {
    std::string text;
    return ReadFileToString(path, &text) ? text : std::string("<missing>");
  }
  bool Append(const std::string& path, std::string_view message_xml) {
    XmlLogAppend what;
    what.root = kTranscriptRoot;
    what.entries = message_xml;
    return AppendToXmlLog(path, what).ok;
  }

  TempDir temp_{"transcript"};
  std::string dir_ = temp_.path();
  std::string path_ = dir_ + "/78.xml";
};

TEST_F(TranscriptFileTest, MessagesAreAppendedOldestFirstUnderOneConflog) {
  ASSERT_TRUE(Append(path_, "<message time=\"t1\"><object type=\"text\"/></message>"));
  ASSERT_TRUE(Append(path_, "<message time=\"t2\"/>"));
  EXPECT_EQ(Read(path_), "<conflog><message time=\"t1\"><object type=\"text\"/></message><message time=\"t2\"/></conflog>");
}

TEST_F(TranscriptFileTest, AnEmptyOrClearedFileGetsItsRootAndKeepsItsByteOrderMark) {
  ASSERT_TRUE(WriteFileAtomic(path_, std::string(kUtf8Bom) + "<conflog><message/></conflog>"));
  // The parts rotated out of it go too, however many there are.
  for (int n : {1, 2}) ASSERT_TRUE(WriteFileAtomic(RotatedXmlLogPath(path_, n), "<conflog><message/></conflog>"));
  ASSERT_TRUE(ClearTranscript(path_));
  EXPECT_EQ(Read(path_), kUtf8Bom);
  for (int n : {1, 2}) EXPECT_FALSE(std::filesystem::exists(RotatedXmlLogPath(path_, n))) << n;
  ASSERT_TRUE(Append(path_, "<message time=\"t3\"/>"));
  EXPECT_EQ(Read(path_), std::string(kUtf8Bom) + "<conflog><message time=\"t3\"/></conflog>");
  ASSERT_TRUE(ClearTranscript(dir_ + "/79.xml"));  // a missing file is created empty
  EXPECT_EQ(Read(dir_ + "/79.xml"), "");
}

TEST_F(TranscriptFileTest, AFileThatDoesNotParseIsKeptAsideAndWhatCouldBeReadGoesOn) {
  // Rewriting from nothing would lose what the user had in the damaged file.
  const std::string damaged = "<conflog><message uname=\"li\">old words</message><mess";
  ASSERT_TRUE(WriteFileAtomic(path_, damaged));
  ASSERT_TRUE(Append(path_, "<message time=\"new\"/>"));
  EXPECT_EQ(Read(path_ + ".damaged"), damaged);
  EXPECT_EQ(Read(path_), "<conflog><message uname=\"li\">old words</message><message time=\"new\"/></conflog>");
}

// Damage between a whole start and end: the viewer's parse stops there, so a file that
// kept growing behind it would hide every later message.
TEST_F(TranscriptFileTest, AFileDamagedInTheMiddleIsKeptAsideAndTheNextMessageIsShown) {
  const std::string damaged =
      "<conflog><message uname=\"li\" time=\"2026-12-18T09:00:00\">old words</message>"
      "<message uname=\"li\"><object type=\"text\"><font>cu</message>"
      "<message uname=\"li\" time=\"2026-12-18T09:02:00\">after the cut</message></conflog>";
  ASSERT_TRUE(WriteFileAtomic(path_, damaged));
  ASSERT_TRUE(Append(path_, "<message uname=\"wang\" time=\"2026-12-18T09:03:00\">new</message>"));
  EXPECT_EQ(Read(path_ + ".damaged"), damaged);
  const std::atomic<bool> cancel{false};
  std::vector<std::string> shown;
  for (const TranscriptEntry& e : ReadTranscriptEntries(Read(path_), &cancel)) shown.push_back(e.header);
  EXPECT_EQ(shown, (std::vector<std::string>{"li  [2026-12-18 09:00:00]:", "wang  [2026-12-18 09:03:00]:"}));
}

TEST(ConferenceMessageTest, AReceivedMessageIsStoredAsTheServerReportedItsSender) {
  // A peer may claim another user's name, or put several messages into one text.
  const std::string forged =
      "<message uid=\"1\" uname=\"boss\" time=\"t\"><object type=\"text\"><font color=\"0,0,0\">pay</font></object>"
      "</message><message uid=\"1\" uname=\"boss\"/><conflog/>";
  EXPECT_EQ(ReceivedMessage(forged, 78, "li"),
            "<message uid=\"78\" uname=\"li\" time=\"t\"><object type=\"text\"><font color=\"0,0,0\">pay</font>"
            "</object></message>");
  EXPECT_EQ(ReceivedMessage("<message/>", 78, "li"), "<message uid=\"78\" uname=\"li\"/>");
  EXPECT_EQ(ReceivedMessage("<note>hi</note>", 78, "li"), "");
  EXPECT_EQ(ReceivedMessage("not xml", 78, "li"), "");
  // Without the user cache the sender's name is the one the peer wrote.
  EXPECT_EQ(ReceivedMessage("<message uname=\"li\"/>", 78, std::nullopt), "<message uname=\"li\" uid=\"78\"/>");
}

// `levels` nested elements inside a message.
std::string DeepMessage(int levels) {
  std::string text = "<message>";
  for (int i = 0; i < levels; ++i) text += "<b>";
  for (int i = 0; i < levels; ++i) text += "</b>";
  return text + "</message>";
}

TEST(ConferenceMessageTest, APeersTextIsStoredOnlyInAFormTheTranscriptHolds) {
  // Bytes that are not UTF-8 become U+FFFD, in the text and in attributes.
  EXPECT_EQ(ReceivedMessage("<message font=\"\xFF\"><object type=\"text\"><font>a\xFF\xFE\xC3</font></object></message>",
                            78, "li"),
            "<message font=\"\xEF\xBF\xBD\" uid=\"78\" uname=\"li\"><object type=\"text\"><font>"
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</font></object></message>");
  EXPECT_EQ(ReceivedMessage("<message/>", 78, "l\xC3"), "<message uid=\"78\" uname=\"l\xEF\xBF\xBD\"/>");
  // As deep as the transcript shows, and not one level more.
  EXPECT_NE(ReceivedMessage(DeepMessage(kMaxMessageDepth - 1), 78, "li"), "");
  EXPECT_EQ(ReceivedMessage(DeepMessage(kMaxMessageDepth), 78, "li"), "");
  EXPECT_EQ(ReceivedMessage(DeepMessage(254), 78, "li"), "");
}

TEST(ConferenceMessageTest, AnOutgoingMessageLosesItsUserPicturesAndGetsTimeAndSender) {
  struct Case {
    const char* input;
    uint32_t uid;
    const char* expected;
  } cases[] = {
      {"<message font=\"x\" time=\"old\"><object type=\"text\"><font color=\"1,2,3\">hi</font></object>"
       "<object type=\"userpic\"/><object type=\"face\" index=\"3\"/></message>",
       77,
       "<message font=\"x\" time=\"T\" uid=\"77\" uname=\"wang\"><object type=\"text\"><font color=\"1,2,3\">hi</font>"
       "</object><object type=\"face\" index=\"3\"/></message>"},
      // Only a user picture: a message without objects.
      {"<message><object type=\"userpic\"/></message>", 77, "<message time=\"T\" uid=\"77\" uname=\"wang\"/>"},
      // Without the user cache: no sender attributes.
      {"<message><object type=\"text\"/></message>", 0, "<message time=\"T\"><object type=\"text\"/></message>"},
      {"<other/>", 77, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OutgoingMessage(c.input, "T", c.uid, "wang"), c.expected) << c.input;
}

TEST(ConferenceMessageTest, ItemsAndStatusTextsHaveTheirFixedForms) {
  EXPECT_EQ(TextItemXml(kItemGrey, HeaderText("wang")),
            "<message><object type=\"text\"><font color=\"96,96,96\">wang  说:</font></object></message>");
  EXPECT_EQ(TextItemXml(kItemGrey, ""), "<message><object type=\"text\"><font color=\"96,96,96\"/></object></message>");
  EXPECT_EQ(CreationStatus(1, 1, "c"), "创建会话,等待回应中...");
  EXPECT_EQ(CreationStatus(0, 1, "c"), "收到邀请,已经回应同意,会话ID:c");
  EXPECT_EQ(CreationStatus(0, 5, "c"), "会话ID:c");
  EXPECT_EQ(CreateResultStatus(2, "c"), "创建会话失败");
  EXPECT_EQ(CreateResultStatus(4, "c"), "创建会话成功:c");
  EXPECT_EQ(InviteAnswerStatus(78, 3), "邀请用户:78,回应:3");
  for (auto [show, number] : {std::pair<const char*, uint32_t>{"", 1001}, {"0", 1001}, {"1000", 1001},
                              {"1001", 1001}, {"2005", 2005}}) {
    EXPECT_EQ(UserPictureNumber(show), number) << show;
  }
  EXPECT_EQ(UserPictureFile(1001), "usershow\\1001.bmp");
}

TEST(ToastStackTest, ToastsTakeTheLowestFreePlaceAndCrowdIntoTheFirstWhenAllAreTaken) {
  ToastStack stack;
  EXPECT_EQ(stack.Take(), 1);
  EXPECT_EQ(stack.Take(), 2);
  EXPECT_EQ(stack.Take(), 3);
  stack.Give(2);
  EXPECT_EQ(stack.Take(), 2);
  EXPECT_EQ(stack.Take(), 4);
  EXPECT_EQ(stack.Take(), 5);
  EXPECT_EQ(stack.Take(), 1);  // a sixth
  EXPECT_EQ(stack.count(1), 2);
  EXPECT_EQ(stack.Take(), 1);  // a seventh
  EXPECT_EQ(stack.count(1), 3);
  stack.Give(1);
  stack.Give(1);
  EXPECT_EQ(stack.count(1), 1);
  stack.Give(0);  // a toast that never took a place gives none back
  EXPECT_EQ(stack.count(1), 1);
}

}  // namespace
}  // namespace miravo
