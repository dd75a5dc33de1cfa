// MMS over HTTP on a fake socket object and the recording channel manager.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mediaserver/http_message.h"
#include "mediaserver/media_server.h"
#include "mediaserver/mms_http_stream.h"
#include "testing/media_server/media_server_fixture.h"

namespace miravo {
namespace {

// The fixture makes this the current channel, and kPath names the same id, so a GET of kPath asks
// for the channel being served.
const Id16 kChannel = Id16::FromString("77");
const std::string kPath = "/" + Id16::FromString("77").ToString() + ".asf";
// The length is given because the literal holds a zero byte, at which a plain C string would end:
// 4 bytes of frame head and 8 of "headbyte" make the 12 that Content-Length must show.
const std::string kTagHead("$H\x08\x00headbyte", 12);

// A stored frame: '$', type, u16 length, u32 sequence, 4 more bytes, then `body`.
std::vector<uint8_t> Frame(char type, uint32_t seq, const std::string& body) {
  // The length field stays 0: the stream looks only at the two type bytes and the sequence.
  std::vector<uint8_t> f = {'$', static_cast<uint8_t>(type), 0, 0};
  // Little-endian from offset 4, where Pacing::Send loads it: sequence 10 becomes 0A 00 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  f.insert(f.end(), 4, 0);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// Serves an on-demand channel of five frames by default; live tests call ServeChannel again before
// they connect. A request is answered in the tick after it arrives, and its frames follow from the
// tick after that, which is why the tests count ticks so closely.
class MmsHttpTest : public ::testing::Test, protected MediaServerFixture {
 protected:
  MmsHttpTest() {
    EXPECT_TRUE(StartServer());
    ServeChannel(true, 0);
    ctx_.SetCurrentChannelId(kChannel);
  }
  // Replaces the whole set of answers, so packets left by an earlier case are gone. A byterate of
  // 0 turns the rate checks off: OverShare is false and MayPush holds nothing back for its rate.
  void ServeChannel(bool vod, uint32_t byterate) {
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"ms_wms\" byterate=\"" + std::to_string(byterate) + "\"/>";
    a.vod = vod;
    a.check_stream_result = 0;
    a.tag_head.assign(kTagHead.begin(), kTagHead.end());
    a.packets_ahead = 1000;
    a.drag_first_packet = 1;
    for (uint32_t id = 1; id <= 5; ++id) a.packets[id] = Frame('D', id, "p" + std::to_string(id));
    cm_.SetMediaAnswers(a);
  }
  void Request(ZqSocket s, const std::string& method, const std::string& path, const std::vector<std::string>& pragmas) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& p : pragmas) text += "Pragma: " + p + "\r\n";
    text += "\r\n";
    Receive(s, text);
  }
  // The bytes of Frame as text, to compare with what Take returns.
  static std::string FrameText(char type, uint32_t seq, const std::string& body) {
    const auto f = Frame(type, seq, body);
    return std::string(f.begin(), f.end());
  }
};

TEST_F(MmsHttpTest, DescribeThenPlayOnOneConnection) {
  server_->OnAccept(20, 7);
  Request(20, "GET", kPath, {"no-cache,rate=1.000000,stream-time=0"});
  Tick();
  const std::string describe = Take(20);
  EXPECT_EQ(describe,
            "HTTP/1.1 200 \r\nCache-Control: no-cache\r\nConnection: Keep-Alive\r\n"
            "Content-Length: 12\r\nContent-Type: application/vnd.ms.wms-hdr.asfv1\r\nDate: " +
                HttpDate(ctx_.NowSeconds()) +
                "\r\nServer: Cougar 4.1.0.3930\r\nPragma: no-cache\r\nPragma: client-id=3587303426\r\n"
                "Pragma: features=\"seekable,stridable\"\r\n\r\n" + kTagHead);
  // The same socket asks again: after a describe the stream goes back to reading requests. In a
  // GET the stream-switch-entry changes nothing; stream-switch-count alone selects play.
  Request(20, "GET", kPath, {"no-cache,stream-time=0", "stream-switch-count=2", "stream-switch-entry=ffff:1:0"});
  Tick();
  const std::string play = Take(20);
  const size_t body = play.find("\r\n\r\n") + 4;
  EXPECT_NE(play.find("Content-Type: application/x-mms-framed\r\n"), std::string::npos) << play;
  // The framed body has no length known in advance.
  EXPECT_EQ(play.find("Content-Length"), std::string::npos);
  // The tick that answers sends only the channel header; the state becomes streaming at its end,
  // so the frames wait for the next tick.
  EXPECT_EQ(play.substr(body), kTagHead);
  Tick();
  std::string frames;
  for (uint32_t id = 1; id <= 5; ++id) frames += FrameText('D', id, "p" + std::to_string(id));
  EXPECT_EQ(Take(20), frames);
  // MayPush reports the position once for each frame it lets through.
  EXPECT_EQ(cm_.Calls("SetPlayPosition").size(), 5u);
}

TEST_F(MmsHttpTest, StartTimeComesFromTheStreamTimePragma) {
  struct Case {
    std::vector<std::string> pragmas;
    uint32_t start_ms;
  } cases[] = {
      {{"no-cache,stream-time=10000", "stream-switch-count=1"}, 10000},
      {{"no-cache", "stream-time=10000", "stream-switch-count=1"}, 10000},
      {{"no-cache, stream-time=10000", "stream-switch-count=1"}, 0},  // the blank is part of the key
      {{" stream-switch-count=1 "}, 0},
  };
  ZqSocket s = 30;
  for (const Case& c : cases) {
    server_->OnAccept(++s, 7);
    Request(s, "GET", kPath, c.pragmas);
    Tick();
    const auto drags = cm_.Calls("VodDragByTime");
    ASSERT_FALSE(drags.empty()) << c.pragmas[0];
    // The calls of earlier cases stay recorded, so the newest one is the one to check.
    EXPECT_EQ(drags.back().a, c.start_ms) << c.pragmas[0];
    EXPECT_EQ(drags.back().b, 0xFFFFFFFFu);  // open end (-1)
    EXPECT_EQ(StreamState<MmsHttpStream>(s), MmsHttpStream::State::kStreaming);
  }
}

// The error replies say "Connection: close", and so it is: each is sent whole, then the
// connection closes. Methods that are not the protocol's own are refused, never played.
TEST_F(MmsHttpTest, PostsForeignMethodsAndOtherChannelsGetErrorRepliesThenTheClose) {
  struct Case {
    std::string method, path;
    std::vector<std::string> pragmas;
    std::string status;
  } cases[] = {
      {"POST", kPath, {"stream-switch-entry=ffff:1:0"}, "456"},
      {"POST", kPath, {"xClientGUID={x}"}, "200"},
      {"PUT", kPath, {"stream-switch-count=1"}, "405"},
      {"PATCH", kPath, {"stream-switch-count=1"}, "405"},
      {"GET", "/other.asf", {}, "404"},
  };
  ZqSocket s = 40;
  for (const Case& c : cases) {
    // Set for the last case only, since nothing sets it back.
    if (c.status == "404") cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 1; });
    server_->OnAccept(++s, 7);
    Request(s, c.method, c.path, c.pragmas);
    Tick();
    const std::string reply = Take(s);
    // 15 characters: "HTTP/1.1 " is 9, the code 3, then the blank before an empty reason and the
    // line end.
    EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 " + c.status + " \r\n") << reply;
    EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Cache-Control: no-cache\r\n"), std::string::npos);
    EXPECT_NE(reply.find("Server: Cougar 4.1.0.3930\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");  // no body
    EXPECT_TRUE(tcp_->IsClosed(s)) << c.method;
    // A valid play request on the closed connection: one tick would answer it and a second would
    // send frames, so both are run before checking for silence.
    Request(s, "GET", kPath, {"stream-switch-count=1"});
    Tick();
    Tick();
    EXPECT_EQ(Take(s), "");  // nothing more is read
    server_->WithConnector(s, [&](const Connector& k) { EXPECT_TRUE(k.rejected()); });
    EXPECT_EQ(StreamState<MmsHttpStream>(s), MmsHttpStream::State::kDone);
  }
  EXPECT_EQ(cm_.Count("VodDragByTime"), 0u);
}

// HEAD gets the describe reply's head without the header bytes, and the close.
TEST_F(MmsHttpTest, HeadGetsTheDescribeHeadAlone) {
  server_->OnAccept(45, 7);
  Request(45, "HEAD", kPath, {});
  Tick();
  const std::string reply = Take(45);
  EXPECT_EQ(reply.substr(0, 15), "HTTP/1.1 200 \r\n");
  // The length is that of the header a GET would bring, although no body follows.
  EXPECT_NE(reply.find("Content-Length: 12\r\n"), std::string::npos) << reply;
  EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n");
  EXPECT_TRUE(tcp_->IsClosed(45));
}

// The skip diagnostic follows one player's frames: two players of the same channel do
// not see each other's numbers as skips.
TEST_F(MmsHttpTest, SequenceSkipsAreCountedPerConnection) {
  // Both players stream in the same tick. With one shared number, the second player's frame 1
  // would follow the first one's frame 5 and be logged as a skip.
  for (ZqSocket s : {70u, 71u}) {
    server_->OnAccept(s, 7);
    Request(s, "GET", kPath, {"stream-switch-count=1"});
  }
  Tick();
  Tick();
  EXPECT_NE(Take(70).find(FrameText('D', 5, "p5")), std::string::npos);
  EXPECT_NE(Take(71).find(FrameText('D', 5, "p5")), std::string::npos);
  EXPECT_EQ(output_.CountDebug("Http WMS Seq Skip"), 0u);
}

TEST_F(MmsHttpTest, LiveChannelAnnouncesBroadcastAndFrameRulesApply) {
  ServeChannel(false, 0);
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) {
    a->drag_first_packet = 0;  // live: the start comes from the engine's search
    // The first packet id for a live player, so its cursor starts at 7.
    a->no_vod_begin = 7;
    // What GetByteRate answers when the 'H' frame goes out; until then the stream has the channel
    // element's rate of 0.
    a->byte_rate = 5000;
    a->packets.clear();
    a->packets[7] = Frame('D', 7, "a");
    a->packets[8] = Frame('D', 8, "b");
    a->packets[9] = Frame('H', 10, "new header");  // a new stream header, sequence skips 9
    a->packets[10] = {};                           // a zero-length stored packet is skipped
    a->packets[11] = {'$', 'D', 1};                // too short to carry a sequence number
  });
  server_->OnAccept(50, 7);
  Request(50, "GET", kPath, {"stream-switch-count=1"});
  Tick();
  EXPECT_NE(Take(50).find("Pragma: features=\"broadcast,playlist\"\r\n"), std::string::npos);
  Tick();
  // Packet 10 adds no bytes, and the 3-byte packet 11 goes out as stored, without a sequence
  // check.
  EXPECT_EQ(Take(50), FrameText('D', 7, "a") + FrameText('D', 8, "b") + FrameText('H', 10, "new header") +
                          std::string("$D\x01", 3));
  EXPECT_EQ(output_.CountDebug("Http WMS Seq Skip 8-10"), 1u);
  EXPECT_EQ(output_.CountLog("Change New Media Type,Sk:50,PacketId:9,ByteRate:5000"), 1u);
  EXPECT_EQ(output_.CountLog("Lost Frame,0Len"), 1u);
  server_->WithConnector(50, [](const Connector& k) {
    EXPECT_EQ(k.byte_rate(), 5000u);
    // Packets 7 to 11 are used up, the empty one included, so 12 is next.
    EXPECT_EQ(k.current_packet_id(), 12u);
  });
}

// Packet 6 never comes. With the next one at 6 + 3 = 9, packets 6 to 8 are lost and the player
// jumps over the 3; at 6 + 4 = 10 the gap is 4 and the connection closes.
TEST_F(MmsHttpTest, LiveStallJumpsSmallGapsAndClosesOnLargeOnes) {
  struct Case {
    uint32_t next_ahead;
    bool closed;
  } cases[] = {{3, false}, {4, true}};
  ZqSocket s = 60;
  for (const Case& c : cases) {
    ServeChannel(false, 0);
    cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) {
      a->drag_first_packet = 0;
      a->no_vod_begin = 1;
    });
    server_->OnAccept(++s, 7);
    Request(s, "GET", kPath, {"stream-switch-count=1"});
    Tick();
    Tick();  // packets 1-5 go out; 6 is missing
    cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) {
      // The later packet appears only after the player has stalled at 6.
      a->next_packet = 6 + c.next_ahead;
      a->packets[6 + c.next_ahead] = Frame('D', 100, "late");
    });
    clock_.AdvanceMs(7000);
    Tick();  // 7 s idle: still waiting
    EXPECT_EQ(cm_.Count("NextPacket"), 0u);
    clock_.AdvanceMs(1000);
    // Drops the reply and packets 1-5, so that the last Take sees the late frame alone.
    Take(s);
    Tick();
    if (c.closed) {
      ASSERT_FALSE(tcp_->closed.empty());
      EXPECT_EQ(tcp_->closed.back(), s);
      server_->WithConnector(s, [](const Connector& k) {
        EXPECT_TRUE(k.rejected());
        EXPECT_FALSE(k.push_on());
      });
    } else {
      // The list covers all sockets of the test, so the case that stays open has to run before the
      // one that closes.
      EXPECT_TRUE(tcp_->closed.empty());
      EXPECT_EQ(output_.CountLog("(Lost Frame),Sk:" + std::to_string(s) + ",Range:6-8"), 1u);
      // The tick that finds the gap only moves the cursor; the frame at the new position goes out
      // in the next one.
      Tick();
      EXPECT_EQ(Take(s), FrameText('D', 100, "late"));
    }
    // Forgets the recorded calls, or the second case would not find NextPacket at 0.
    cm_.Clear();
  }
}

}  // namespace
}  // namespace miravo
