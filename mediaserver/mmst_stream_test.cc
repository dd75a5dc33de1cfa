// MMS over TCP through a connector, on a fake socket object and the recording channel
// manager.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "mediaserver/mmst_stream.h"
#include "testing/media_server/media_server_fixture.h"
#include "testing/media_server/mmst_request.h"

namespace miravo {
namespace {

const Id16 kChannel = Id16::FromString("abc");

// Every test starts with connection 3 made to a channel that holds packets 4 and 5 but is not
// accepted yet; tests change the channel's answers midway to move the stream on.
class MmstStreamTest : public ::testing::Test, protected MediaServerFixture {
 protected:
  MmstStreamTest() {
    EXPECT_TRUE(StartServer());
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"mmst\"/>";
    // Any tick before this becomes 0 leaves the stream in kOpened, with the open-file request
    // unanswered.
    a.check_stream_result = 3;
    // Does not begin with '$', 'H', so no frame head is skipped and all 100 bytes count as the
    // stream header.
    a.tag_head = std::vector<uint8_t>(100, 0x11);
    a.byte_rate = 1000;
    // The first streaming tick takes its start packet from here; 0 would mean no start yet.
    a.no_vod_begin = 4;
    // Byte 4 is left 0 for the incarnation stamp; the size field 10 is the 8-byte head plus two
    // payload bytes.
    a.packets[4] = {4, 0, 0, 0, 0, 0x04, 10, 0, 'a', 'b'};
    a.packets[5] = {5, 0, 0, 0, 0, 0x04, 10, 0, 'c', 'd'};
    cm_.SetMediaAnswers(a);
    // Starting a play and pushing both give up when the connection's channel is not the current
    // one.
    ctx_.SetCurrentChannelId(kChannel);
    Connect(3);
  }
  void Receive(const std::string& text) { MediaServerFixture::Receive(3, text); }
  std::vector<std::string> Take() { return TakeSends(3); }
  MmstStream::State State() { return StreamState<MmstStream>(3); }
  void OpenAndAccept() {
    std::string open = MmstRequest(0x05, 96);
    const char16_t name[] = u"/abc.asf";
    // Copies the terminator too: 9 UTF-16 units, bytes 56 to 73 of the 96.
    std::memcpy(open.data() + 56, name, sizeof(name));
    Receive(open);
    EXPECT_EQ(State(), MmstStream::State::kOpened);
    Tick();
    EXPECT_TRUE(Take().empty());  // the engine does not accept it yet
    cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 0; });
    Tick();
    const auto replies = Take();
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].size(), 152u);
    EXPECT_EQ(static_cast<uint8_t>(replies[0][108]), 100);  // the tag head's length
    EXPECT_EQ(State(), MmstStream::State::kReady);
  }
  std::string StartPlaying(uint8_t incarnation) {
    std::string start = MmstRequest(0x07, 72);
    start[68] = static_cast<char>(incarnation);
    return start;
  }
};

TEST_F(MmstStreamTest, LiveChannelStreamsStampedPacketsUntilStopped) {
  OpenAndAccept();
  Receive(StartPlaying(5));
  EXPECT_EQ(State(), MmstStream::State::kStreaming);
  Take();
  Tick();
  const auto packets = Take();
  ASSERT_EQ(packets.size(), 1u);  // the tick's packets go in one send
  // Each literal is split before its payload because 'a' to 'd' are hex digits and would be read
  // as part of \x0a; the explicit length 10 keeps the embedded zero bytes.
  EXPECT_EQ(packets[0], std::string("\x04\x00\x00\x00\x05\x04\x0a\x00" "ab", 10) +
                            std::string("\x05\x00\x00\x00\x05\x04\x0a\x00" "cd", 10));
  Receive(MmstRequest(0x09, 48));
  EXPECT_EQ(State(), MmstStream::State::kStopped);
  Take();
  // The cursor stands at 6 after packets 4 and 5, so a stream still running would send this one;
  // without it the empty last tick would prove nothing.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->packets[6] = {6, 0, 0, 0, 0, 4, 8, 0}; });
  Receive(StartPlaying(6));  // answered, but the play does not restart
  EXPECT_EQ(Take().size(), 1u);
  Tick();
  EXPECT_TRUE(Take().empty());
}

// A live channel accepted before its stream header is known: the held open-file request
// waits for the header instead of being left unanswered for good.
TEST_F(MmstStreamTest, OpenFileWaitsForATagHeadThatIsNotThereYet) {
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) {
    a->tag_head.clear();
    a->check_stream_result = 0;
  });
  std::string open = MmstRequest(0x05, 96);
  const char16_t name[] = u"/abc.asf";
  std::memcpy(open.data() + 56, name, sizeof(name));
  Receive(open);
  Tick();
  // The second tick shows that a missing tag head leaves the state unchanged, so the request is
  // tried again.
  Tick();
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(State(), MmstStream::State::kOpened);
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->tag_head = std::vector<uint8_t>(100, 0x11); });
  Tick();
  const auto replies = Take();
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_EQ(replies[0].size(), 152u);
  EXPECT_EQ(static_cast<uint8_t>(replies[0][108]), 100);
  EXPECT_EQ(State(), MmstStream::State::kReady);
}

TEST_F(MmstStreamTest, OnDemandChannelIsNotStreamed) {
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->vod = true; });
  OpenAndAccept();
  Receive(StartPlaying(5));
  EXPECT_EQ(State(), MmstStream::State::kReady);
  // Drops the reply to the start request, so that only pushed packets could show up after the
  // tick.
  Take();
  Tick();
  EXPECT_TRUE(Take().empty());
}

}  // namespace
}  // namespace miravo
