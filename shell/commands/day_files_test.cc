// The working window's day files and advertisement file.
#include "shell/commands/day_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/shell_env/shell_test_env.h"

namespace miravo {
namespace {

// Each test gets a fresh fixture object. The user's two day folders exist before it runs, but the
// day files and adinfo.xml do not, so the first store in a test starts from a missing file.
class DayFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(app_.app() + "/7/syslog");
    std::filesystem::create_directories(app_.app() + "/7/notice");
    user_ = app_.app() + "/7";
  }
  TempAppFolder app_;
  std::string user_;
};

TEST_F(DayFilesTest, SysLogEntriesOfOneDayShareAFileInTheOrderWritten) {
  const std::string day1 = SysLogDayPath(user_, "2006-11-02T10:15:30.121");
  EXPECT_EQ(day1, user_ + "/syslog/2006-11-02.xml");
  ASSERT_TRUE(AppendSysLogEntry(day1, "2006-11-02T10:15:30.121", "first"));
  // An empty text is still an entry: the read below expects it as a self-closed element after the
  // first one.
  ASSERT_TRUE(AppendSysLogEntry(day1, "2006-11-02T23:59:59.991", ""));
  // The two stamps are ten milliseconds apart, yet their first ten characters differ, and those
  // alone choose the file.
  const std::string day2 = SysLogDayPath(user_, "2006-11-03T00:00:00.001");
  ASSERT_TRUE(AppendSysLogEntry(day2, "2006-11-03T00:00:00.001", "next day"));
  EXPECT_EQ(app_.Read("7/syslog/2006-11-02.xml"),
            "<sysloglist><syslog date=\"2006-11-02T10:15:30.121\">first</syslog>"
            "<syslog date=\"2006-11-02T23:59:59.991\"/></sysloglist>");
  EXPECT_EQ(app_.Read("7/syslog/2006-11-03.xml"),
            "<sysloglist><syslog date=\"2006-11-03T00:00:00.001\">next day</syslog></sysloglist>");
}

TEST_F(DayFilesTest, AnUnreadableDayFileIsStartedAfresh) {
  // This content cannot be parsed, so the append has no closing tag to insert before and must
  // leave a day that holds just the new entry.
  ASSERT_TRUE(app_.Write("7/syslog/2006-11-02.xml", "<<not xml"));
  ASSERT_TRUE(AppendSysLogEntry(SysLogDayPath(user_, "2006-11-02T01:00:00.001"), "2006-11-02T01:00:00.001", "x"));
  EXPECT_EQ(app_.Read("7/syslog/2006-11-02.xml"),
            "<sysloglist><syslog date=\"2006-11-02T01:00:00.001\">x</syslog></sysloglist>");
}

TEST_F(DayFilesTest, NoticesRaiseTheUnreadCountAlsoWhenTheyDoNotParse) {
  const std::string path = NoticeDayPath(user_, "2006-11-02T10:00:00.001");
  // No file exists yet, so the missing "unread" counts as 0 and is raised to 1.
  StoredNotice first = StoreNoticeEntry(path, "<noticeinfo date=\"d\" senduid=\"5\" senduname=\"Li\">hello</noticeinfo>");
  EXPECT_TRUE(first.saved);
  EXPECT_EQ(first.unread, 1u);
  EXPECT_EQ(first.first_text, "hello");
  // Text that does not parse adds no element but still counts as a notice, so the file ends with
  // unread="2" around a single noticeinfo.
  StoredNotice second = StoreNoticeEntry(path, "<broken");
  EXPECT_EQ(second.unread, 2u);
  EXPECT_EQ(second.first_text, "");
  EXPECT_EQ(app_.Read("7/notice/2006-11-02.xml"),
            "<noticelist unread=\"2\"><noticeinfo date=\"d\" senduid=\"5\" senduname=\"Li\">hello</noticeinfo>"
            "</noticelist>");
}

TEST_F(DayFilesTest, AdvertisementsAreReplacedOnlyByANonEmptyText) {
  const std::string path = user_ + "/adinfo.xml";
  EXPECT_FALSE(StoreAdInfo(path, ""));  // saved empty, nothing replaced
  EXPECT_TRUE(StoreAdInfo(path, "<advertisement DownAD=\"http://a/d\"/><links Search=\"http://s/q\"/>"));
  // An empty text after a real one must leave the stored elements in place, which the lookups
  // below confirm. False here means "not replaced", not a failed save.
  EXPECT_FALSE(StoreAdInfo(path, ""));
  EXPECT_EQ(AdInfoAttribute(path, "links", "Search"), "http://s/q");
  EXPECT_EQ(AdInfoAttribute(path, "advertisement", "DownAD"), "http://a/d");
  EXPECT_EQ(AdInfoAttribute(path, "links", "Detail"), "");
  EXPECT_EQ(AdInfoAttribute(user_ + "/none.xml", "links", "Search"), "");
}

TEST_F(DayFilesTest, NamedLinksComeFromTheAdvertisementThenTheLinks) {
  const std::string path = user_ + "/adinfo.xml";
  ASSERT_TRUE(StoreAdInfo(path, "<advertisement Detail=\"\" UpAD=\"http://a/up\"/><links Detail=\"http://l/d\" UpAD=\"x\"/>"));
  EXPECT_EQ(ResolveAdLink(path, "UpAD"), "http://a/up");
  EXPECT_EQ(ResolveAdLink(path, "Detail"), "http://l/d");
  EXPECT_EQ(ResolveAdLink(path, "Other"), "");
  // The direct URL comes back exactly as given, with its upper-case scheme, although the file has
  // no attribute of that name.
  EXPECT_EQ(ResolveAdLink(path, "HTTP://direct/x"), "HTTP://direct/x");
  EXPECT_EQ(ResolveAdLink(path, "https://secure/x"), "https://secure/x");  // not looked up
  EXPECT_EQ(ResolveAdLink(path, "http"), "");  // four characters: a link name
  EXPECT_EQ(ResolveAdLink(user_ + "/none.xml", "Detail"), "");
}

}  // namespace
}  // namespace miravo
