// The launcher's stream URL: how the view manager reads it, what it refuses, and the URLs
// it builds for the streaming shell and the player.
#include "shell/commands/stream_command.h"

#include <gtest/gtest.h>

#include <string>

namespace miravo {
namespace {

struct Accepted {
  const char* text;
  const char* velto;
  const char* local;
  const char* id;
};

class StreamCommandTest : public ::testing::Test {};

TEST_F(StreamCommandTest, ReadsTheLaunchUrlIntoTheStreamShellAndPlayerUrls) {
  const Accepted cases[] = {
      {"vlx://stream/news1?tip=10.0.0.5:9906&type=wmv&ptl=mms&typeid=3&id=42&ptlimpl=wmp",
       "velto://stream/news1?tip=10.0.0.5:9906", "mms://localhost:9906/news1.wmv", "42"},
      // Capitals and quotes: accepted, used in lower case.
      {"\"VLX://Stream/NEWS1?TIP=Host.Example:9906&ID=AbC\"", "velto://stream/news1?tip=host.example:9906",
       "http://localhost:9906/news1", "abc"},
      // The last piece of the path, up to its first '.'; a trailing '/' is dropped.
      {"vlx://stream/a/b/movie.asf.x?tip=h", "velto://stream/movie?tip=h", "http://localhost:9906/movie", ""},
      {"vlx://stream\\sport-2/?tip=h:1", "velto://stream/sport-2?tip=h:1", "http://localhost:9906/sport-2", ""},
      // "ptl" with ':' in its fourth place is cut to three characters.
      {"vlx://stream/s?tip=h&ptl=mms:x", "velto://stream/s?tip=h", "mms://localhost:9906/s", ""},
      {"vlx://stream/s?tip=h&ptl=rtsp", "velto://stream/s?tip=h", "rtsp://localhost:9906/s", ""},
      // "ptlimpl" real without a type plays ".rm"; a type given stays.
      {"vlx://stream/s?tip=h&ptl=rtsp&ptlimpl=real", "velto://stream/s?tip=h", "rtsp://localhost:9906/s.rm", ""},
      {"vlx://stream/s?tip=h&ptlimpl=real&type=rmvb", "velto://stream/s?tip=h", "http://localhost:9906/s.rmvb", ""},
  };
  for (const Accepted& c : cases) {
    StreamCommand command;
    ASSERT_EQ(ParseStreamCommand(c.text, &command), StreamCommandResult::kOk) << c.text;
    EXPECT_EQ(VeltoStreamUrl(command), c.velto) << c.text;
    EXPECT_EQ(LocalPlayUrl(command), c.local) << c.text;
    EXPECT_EQ(command.id, c.id) << c.text;
  }
}

TEST_F(StreamCommandTest, RefusesTextThatWouldChangeTheUrlsItOpens) {
  const std::string long_name(65, 'a');
  const struct {
    std::string text;
    StreamCommandResult result;
  } cases[] = {
      {"http://stream/s?tip=h", StreamCommandResult::kNotStreamUrl},
      {" vlx://stream/s?tip=h", StreamCommandResult::kNotStreamUrl},
      {"vlx:///?tip=h", StreamCommandResult::kBadName},
      {"vlx://stream/s?tip=h&ptl=rtsp:x", StreamCommandResult::kBadProtocol},
      {"vlx://?tip=h", StreamCommandResult::kBadName},
      {"vlx://stream/" + long_name + "?tip=h", StreamCommandResult::kBadName},
      {"vlx://stream/a%20b?tip=h", StreamCommandResult::kBadName},
      {"vlx://stream/a b?tip=h", StreamCommandResult::kBadName},
      {"vlx://stream/s", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=:9906", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h:0", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h:65536", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h:99x", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h/x", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h%3fcmd", StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=" + std::string(254, 'h'), StreamCommandResult::kBadServer},
      {"vlx://stream/s?tip=h&ptl=http/x", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=abcdefghi", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=mm1", StreamCommandResult::kBadProtocol},
      // The word becomes the player URL's scheme: only what the player speaks to the
      // local media server, never one that a player library reads as local data.
      {"vlx://stream/s?tip=h&ptl=file", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=pipe", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=concat", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=data", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=https", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=fil:e", StreamCommandResult::kBadProtocol},
      {"vlx://stream/s?tip=h&ptl=mmsh", StreamCommandResult::kOk},
      {"vlx://stream/s?tip=h&ptl=MMST", StreamCommandResult::kOk},
      // "type" becomes the player URL's extension, "id" a channel id (a stream name).
      {"vlx://stream/s?tip=h&type=rmvb&id=0a1b2c-d_e.f", StreamCommandResult::kOk},
      {"vlx://stream/s?tip=h&type=wmv\r\nx", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=wmv x", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=../../x", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=w.v", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=wmv%0d", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=abcdefghi", StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&type=" + std::string(60000, 'w'), StreamCommandResult::kBadType},
      {"vlx://stream/s?tip=h&id=42\r\n", StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=4 2", StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=../42", StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=42%2f", StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=\xC3\x89", StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=" + std::string(65, '4'), StreamCommandResult::kBadId},
      {"vlx://stream/s?tip=h&id=" + std::string(60000, '4'), StreamCommandResult::kBadId},
  };
  for (const auto& c : cases) {
    StreamCommand command;
    command.name = "untouched";
    EXPECT_EQ(ParseStreamCommand(c.text, &command), c.result) << c.text;
    if (c.result != StreamCommandResult::kOk) {
      EXPECT_EQ(command.name, "untouched") << c.text;
    }
  }
}

TEST_F(StreamCommandTest, NonAsciiBytesStayWholeAndAreRefusedInTheName) {
  StreamCommand command;
  EXPECT_EQ(ParseStreamCommand("vlx://stream/\xE6\x96\xB0\xE9\x97\xBB?tip=h", &command),
            StreamCommandResult::kBadName);
  ASSERT_EQ(ParseStreamCommand("vlx://stream/s?tip=h&ptlimpl=\xC3\x89X", &command), StreamCommandResult::kOk);
  EXPECT_EQ(command.ptlimpl, "\xC3\x89x");
}

}  // namespace
}  // namespace miravo
