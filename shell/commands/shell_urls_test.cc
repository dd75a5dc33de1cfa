// URLs built from stored and typed text: encoded, never cut; links limited to the web.
#include "shell/commands/shell_urls.h"

#include <gtest/gtest.h>

#include <string>

#include "shell/commands/stream_command.h"

namespace miravo {
namespace {

class ShellUrlsTest : public ::testing::Test {};

TEST_F(ShellUrlsTest, PercentEncodingKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b&c=d?e#f/%"), "a%20b%26c%3Dd%3Fe%23f%2F%25");
  // One UTF-8 character of three bytes gives three escapes, since encoding works on bytes and not
  // on characters.
  EXPECT_EQ(PercentEncode("\xE6\x96\xB0"), "%E6%96%B0");
  // The explicit length keeps the zero byte; built from the literal alone, the string would end
  // after "a".
  EXPECT_EQ(PercentEncode(std::string("a\0b", 3)), "a%00b");
}

TEST_F(ShellUrlsTest, OnlyHttpAndHttpsLinksWithAHostAreWebLinks) {
  EXPECT_TRUE(IsWebLink("http://example.org/x"));
  EXPECT_TRUE(IsWebLink("HTTPS://example.org"));
  EXPECT_FALSE(IsWebLink("file:///etc/passwd"));
  EXPECT_FALSE(IsWebLink("vlx://stream/s?tip=h"));
  EXPECT_FALSE(IsWebLink("velto:// cmd kill"));
  EXPECT_FALSE(IsWebLink("/usr/bin/xterm"));
  // One slash after the scheme is not enough, and in the next case both slashes are there but the
  // host is empty.
  EXPECT_FALSE(IsWebLink("http:/x"));
  EXPECT_FALSE(IsWebLink("http:///x"));
  EXPECT_FALSE(IsWebLink("javascript:alert(1)"));
  EXPECT_FALSE(IsWebLink(""));
}

TEST_F(ShellUrlsTest, SearchTextIsEncodedIntoOneParameter) {
  EXPECT_EQ(SearchUrl("http://s.example/find", "tv & radio?x=1"),
            "http://s.example/find?q=tv%20%26%20radio%3Fx%3D1");
}

TEST_F(ShellUrlsTest, ChannelStreamUrlEncodesEveryFieldAndIsNeverCut) {
  ChannelLaunchFields f;
  f.iden = "news1";
  f.server = "10.0.0.5";
  f.type = "wmv";
  f.ptl = "mms";
  f.type_id = 3;
  f.id = "42";
  f.ptlimpl = "wmp";
  EXPECT_EQ(ChannelStreamUrl(f), "vlx://stream/news1?tip=10.0.0.5:9906&type=wmv&ptl=mms&typeid=3&id=42&ptlimpl=wmp");
  // The URL reads back through the view manager's parser unchanged.
  StreamCommand command;
  // Parsing the built URL ties the two formats together: a field renamed on one side alone would
  // show up here or in the URL rebuilt below.
  ASSERT_EQ(ParseStreamCommand(ChannelStreamUrl(f), &command), StreamCommandResult::kOk);
  EXPECT_EQ(VeltoStreamUrl(command), "velto://stream/news1?tip=10.0.0.5:9906");

  // These values contain separators. The id tries to add a second "ptl", and must arrive as
  // "1%26ptl%3Dfile" within its own field.
  f.id = "1&ptl=file";
  f.server = "h?x";
  f.ptlimpl = std::string(2000, 'r');
  const std::string url = ChannelStreamUrl(f);
  EXPECT_NE(url.find("tip=h%3Fx:9906&"), std::string::npos);
  EXPECT_NE(url.find("&id=1%26ptl%3Dfile&"), std::string::npos);
  // ptlimpl comes last in the URL, so any cut at a fixed length would shorten this run of 2000
  // characters.
  EXPECT_EQ(url.substr(url.size() - 2000), std::string(2000, 'r'));
}

TEST_F(ShellUrlsTest, AChannelWithoutServerStillGivesAUrlWithAnEmptyAddress) {
  ChannelLaunchFields f;
  f.iden = "s";
  // Building does not check the server: ":9906" has an empty host, which IsValidServerAddress
  // refuses when such an address is checked.
  EXPECT_EQ(ChannelStreamUrl(f), "vlx://stream/s?tip=:9906&type=&ptl=&typeid=0&id=&ptlimpl=");
}

TEST_F(ShellUrlsTest, ChannelDetailUrlNamesTheChannelTypeAndNetwork) {
  EXPECT_EQ(ChannelDetailUrl("http://d.example/detail", "c 1", 7, 2),
            "http://d.example/detail?channelid=c%201&typeid=7&nettype=2");
}

}  // namespace
}  // namespace miravo
