/*
 * Drives the media server over a fake socket object, a fake channel source and a manual clock, and
 * checks what it listens on, what it sends to a player and when it closes. Most tests follow one
 * path: start the server, set the channel's answers, hand in an accept and request bytes, then
 * tick; bytes received are held or parsed, and replies and stream data go out on a tick. The
 * fixture's objects are shared within a test, so recorded calls, logs and sent bytes pile up
 * unless they are cleared. Two table tests call the range and URL parsers directly, without a
 * server.
 */
#include "mediaserver/media_server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "mediaserver/http_stream.h"
#include "testing/media_server/media_server_fixture.h"

namespace miravo {
namespace {

// Written short here and as 32 digits in `kStreamPath`; both must name the same channel, because
// the requests use the path while the current channel is set from the id.
const Id16 kChannel = Id16::FromString("abc");
const std::string kStreamPath = "/stream/00000000000000000000000000000abc.asf";

std::string ChannelXml(const std::string& attrs) { return "<channel " + attrs + "/>"; }

class MediaServerTest : public ::testing::Test, protected MediaServerFixture {
 protected:
  // ASSERT_TRUE returns from the enclosing function and so needs a void one; this wrapper gives
  // the fixture's bool StartServer that form. A failure is recorded but leaves only this wrapper,
  // not the test that called it.
  void StartServer() { ASSERT_TRUE(MediaServerFixture::StartServer()); }
  // A vod channel of `packets` packets of `size` bytes, byte i of the stream = i % 251.
  void ServeVod(uint32_t packets, uint32_t size, const std::string& attrs) {
    ChannelMediaAnswers a;
    // `avgpacksize` must equal the real packet size: the tests expect byte offsets to map to
    // packet ids through it, for example offset 500 with 100-byte packets to packet 6.
    a.channel_info_xml = ChannelXml("ptl=\"http\" ptlimpl=\"wm\" avgpacksize=\"" + std::to_string(size) + "\" " + attrs);
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = size;
    a.packets_ahead = 1000;
    // Packet ids start at 1, so packet `id` holds the stream from byte (id - 1) * size.
    for (uint32_t id = 1; id <= packets; ++id) {
      std::vector<uint8_t> p(size);
      // 251 is prime and divides neither packet size in use, so a skipped or repeated packet
      // changes the bytes seen. With size 100, packet 4 starts at byte 300, whose value is 300 %
      // 251 = 49, while packet 3 starts with 200.
      for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(((id - 1) * size + i) % 251);
      a.packets[id] = p;
    }
    cm_.SetMediaAnswers(a);
    // Set after the answers, so that the channel is fully described once it becomes current.
    ctx_.SetCurrentChannelId(kChannel);
  }
  std::string Sent(ZqSocket s) { return tcp_->Sent(s); }
  // The reply head and the body bytes after it.
  static std::string Head(const std::string& sent) { return sent.substr(0, sent.find("\r\n\r\n") + 4); }
  // Gives an empty string both for a reply without a body and for one whose head has not ended, so
  // a test that must tell them apart checks the head too.
  static std::string Body(const std::string& sent) {
    const size_t at = sent.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : sent.substr(at + 4);
  }
  // Must use the same pattern as ServeVod. `from` counts from the start of the channel, not of the
  // requested range: Expected(100, 100) is the body for bytes 100-199.
  static std::string Expected(uint32_t from, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char>((from + i) % 251));
    return s;
  }
};

// One server runs through every case without a Stop between them, so each Start also has to
// replace what the one before left. A nonzero `search` allows ports up to 101 above the first,
// here 9906 to 10007. Only an address in use moves the search on: an access error on 9907 ends it,
// with nothing listening.
TEST_F(MediaServerTest, StartSearchesTheNextFreePortOnlyPastPortsInUse) {
  struct Case {
    std::map<uint16_t, int32_t> results;
    uint8_t search;
    bool ok;
    uint16_t port;
  } cases[] = {
      {{}, 1, true, 9906},
      {{{9906, kZqErrAddrInUse}}, 1, true, 9907},
      {{{9906, kZqErrAddrInUse}}, 0, false, 0},
      {{{9906, kZqErrAddrInUse}, {9907, kZqErrAccess}}, 1, false, 0},
      {[] {
         std::map<uint16_t, int32_t> all;
         // Fills the whole range, 102 ports with both ends included, so the search has to give up;
         // the bound checked below shows that it does not run past 10007.
         for (uint16_t p = 9906; p <= 10007; ++p) all[p] = kZqErrAddrInUse;
         return all;
       }(),
       1, false, 0},
  };
  for (const Case& c : cases) {
    tcp_->listen_results = c.results;
    // The checks below look at the last listen call, which must belong to this case.
    tcp_->listens.clear();
    EXPECT_EQ(server_->Start(9906, c.search), c.ok);
    // Starts at a value that no case expects, so a 0 after a failed Start proves that GetPort
    // wrote it.
    uint16_t port = 1;
    server_->GetPort(&port);
    EXPECT_EQ(port, c.port);
    ASSERT_FALSE(tcp_->listens.empty());
    for (const FakeTcp::ListenCall& l : tcp_->listens) {
      EXPECT_LE(l.port, 10007);
      EXPECT_TRUE(l.address == "127.0.0.1" || l.address == "::1") << l.address;
    }
    // The port found on IPv4 is listened on IPv6 loopback as well.
    if (c.ok) {
      EXPECT_EQ(tcp_->listens.back().address, "::1");
      EXPECT_EQ(tcp_->listens.back().port, c.port);
    } else {
      // IPv6 is tried only after an IPv4 port was found, so a failed search ends with an IPv4
      // call.
      EXPECT_EQ(tcp_->listens.back().address, "127.0.0.1");
    }
  }
  // The last case failed to start, so this also covers a Stop with no listener: the socket object
  // must be released and its sink cleared all the same.
  server_->Stop();
  EXPECT_TRUE(tcp_->released);
  EXPECT_EQ(tcp_->sink, nullptr);
}

TEST_F(MediaServerTest, AcceptsOnlyOnItsListenerAndReplacesAReusedSocket) {
  Connect(40);  // not started: no listener
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  StartServer();
  // 99 is not a socket the server listens on, so the accept must not create a connector.
  server_->OnAccept(41, 99);
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  Connect(40);
  // A socket number accepted again means that the old connection is gone: its connector is closed,
  // which gives the one log line, and a new one takes its place.
  Connect(40);
  EXPECT_EQ(server_->ConnectorCount(), 1u);
  EXPECT_EQ(output_.CountLog("Connector Close:40"), 1u);
  server_->OnClose(40);
  // A close for a socket the server does not know must be harmless.
  server_->OnClose(12345);
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  Connect(42);
  server_->Stop();
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  EXPECT_EQ(output_.CountLog("Connector Close:42"), 1u);
}

// "localhost" may resolve to ::1: connections accepted there are served like the others;
// a machine without IPv6 still serves IPv4.
TEST_F(MediaServerTest, ListensOnIpv6LoopbackTooWhenItCan) {
  StartServer();
  server_->OnAccept(50, FakeTcp::kListenSocketV6);
  EXPECT_EQ(server_->ConnectorCount(), 1u);
  server_->Stop();
  EXPECT_TRUE(tcp_->IsClosed(FakeTcp::kListenSocketV6));
  // With ::1 refused, Start still succeeds on IPv4, and the accept below on the IPv6 listener's
  // number must be ignored because no such listener is held.
  tcp_->listen_v6_result = kZqErrAddrNotAvail;
  StartServer();
  EXPECT_EQ(output_.CountLog("Media server cannot listen on [::1]:9906"), 1u);
  server_->OnAccept(51, FakeTcp::kListenSocketV6);
  EXPECT_EQ(server_->ConnectorCount(), 0u);
}

TEST_F(MediaServerTest, ProtocolIsDecidedFromTheFirstSixteenBytes) {
  // `protocol` is what the bytes were recognised as, even when the connection is refused: a GET on
  // an rtsp channel reads as "http" and is rejected, while unknown bytes leave it empty. The mmst
  // string is given its length of 16 because it would otherwise end at its first zero byte.
  struct Case {
    std::string ptl;
    std::string first;
    std::string protocol;
    bool rejected;
  } cases[] = {
      {"http", "GET " + kStreamPath + " HTTP/1.1\r\n", "http", false},
      {"http", "get " + kStreamPath + " HTTP/1.1\r\n", "http", false},
      {"http", "POST /x HTTP/1.1\r\n", "http", false},
      {"http", "HEAD " + kStreamPath + " HTTP/1.1\r\n", "http", false},
      {"rtsp", "OPTIONS rtsp://h/x RTSP/1.0\r\n", "rtsp", false},
      {"rtsp", "DESCRIBE rtsp://h/x RTSP/1.0\r\n", "rtsp", false},
      // An MMS head: u32 1, session, u32 length from byte 16 (32), the seal.
      {"mmst", std::string("\x01\0\0\0\x01\x01\x01\x01\x20\0\0\0mMS ", 16), "mmst", false},
      {"rtsp", "GET " + kStreamPath + " HTTP/1.1\r\n", "http", true},  // the channel's ptl differs
      {"http", "XYZW0123456789ABCDEF", "", true},
  };
  StartServer();
  ZqSocket s = 100;
  for (const Case& c : cases) {
    // The description is in place before the bytes arrive, so the decision is made within Receive
    // and no tick is needed.
    cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) { a->channel_info_xml = ChannelXml("ptl=\"" + c.ptl + "\""); });
    Connect(++s);
    Receive(s, c.first);
    // WithConnector must report that it found the connector, or the checks inside would never have
    // run. A rejected connection stays in kDeciding, so the state alone does not show the refusal.
    ASSERT_TRUE(server_->WithConnector(s, [&](const Connector& k) {
      EXPECT_EQ(k.protocol(), c.protocol) << c.first;
      EXPECT_EQ(k.rejected(), c.rejected) << c.first;
      EXPECT_EQ(k.state(), c.rejected ? ConnectorState::kDeciding : ConnectorState::kDecided) << c.first;
    }));
    // Nothing is sent at this point in either case: a refused protocol is closed without a reply,
    // and an accepted one is answered on a later tick.
    EXPECT_TRUE(Sent(s).empty());
    // A refused protocol is closed, and what it sends later is not even logged.
    EXPECT_EQ(tcp_->IsClosed(s), c.rejected) << c.first;
  }
}

TEST_F(MediaServerTest, DecisionWaitsForSixteenBytesAndForTheDescription) {
  StartServer();
  Connect(5);
  const std::string request = "GET " + kStreamPath + " HTTP/1.1\r\n\r\n";
  Receive(5, request.substr(0, 15));  // no description yet, and too short anyway
  Tick();
  // From here there are bytes enough, and only the missing description holds the decision back.
  Receive(5, request.substr(15));
  Tick();
  server_->WithConnector(5, [](const Connector& k) { EXPECT_EQ(k.state(), ConnectorState::kDeciding); });
  ServeVod(2, 100, "filesize=\"200\"");
  Tick();  // the description has arrived: decided, and the held request parsed whole
  server_->WithConnector(5, [](const Connector& k) { EXPECT_EQ(k.state(), ConnectorState::kDecided); });
  EXPECT_EQ(StreamState<HttpStream>(5), HttpStream::State::kRequest);
  Tick();  // answered at the next push, all 200 bytes, and the connection has served it
  EXPECT_EQ(StreamState<HttpStream>(5), HttpStream::State::kDone);
  EXPECT_EQ(Body(Sent(5)), Expected(0, 200));
  EXPECT_TRUE(tcp_->IsClosed(5));
}

TEST_F(MediaServerTest, PlainHttpRepliesFollowTheRangeAndTheFileSize) {
  // Each case has 1000 bytes in 10 packets. An end of 0 is read as open, and an end past the file
  // is cut to its last byte, so 900-5000 gives 900-999 and a length of 100. Without a file size an
  // open reply has no Content-Length, and a closed range gives its end plus one as the total:
  // 100-199 is sent as 100-199/200.
  struct Case {
    std::string filesize_attr;
    std::string range;  // empty: no Range header
    std::string status;
    std::string content_range;
    std::string content_length;  // empty: none
    uint32_t from, count;        // bytes of the stream that follow
  } cases[] = {
      {"filesize=\"1000\"", "", "200", "bytes 0-999/1000", "1000", 0, 1000},
      {"filesize=\"1000\"", "bytes=100-", "206", "bytes 100-999/1000", "900", 100, 900},
      {"filesize=\"1000\"", "bytes=100-199", "206", "bytes 100-199/1000", "100", 100, 100},
      {"filesize=\"1000\"", "bytes=100-0", "206", "bytes 100-999/1000", "900", 100, 900},
      {"filesize=\"1000\"", "bytes=900-5000", "206", "bytes 900-999/1000", "100", 900, 100},
      {"", "", "200", "bytes 0-*", "", 0, 1000},
      {"", "bytes=100-199", "206", "bytes 100-199/200", "100", 100, 100},
  };
  StartServer();
  ZqSocket s = 200;
  for (const Case& c : cases) {
    ServeVod(10, 100, c.filesize_attr);
    Connect(++s);
    std::string request = "GET " + kStreamPath + " HTTP/1.1\r\n";
    if (!c.range.empty()) request += "Range: " + c.range + "\r\n";
    Receive(s, request + "\r\n");
    // One tick is enough here: the description was known when the request came, so it was decided
    // and parsed at once.
    Tick();
    const std::string head = Head(Sent(s));
    // The 15 characters cover the whole status line, which has a space after the code and no
    // reason phrase.
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 " + c.status + " \r\n") << c.range;
    EXPECT_NE(head.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, !c.content_length.empty()) << head;
    if (!c.content_length.empty()) {
      EXPECT_NE(head.find("Content-Length: " + c.content_length + "\r\n"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("Content-Type: application/octet-stream\r\nDate:  "), std::string::npos) << head;
    EXPECT_EQ(Body(Sent(s)), Expected(c.from, c.count)) << c.range;
    // Calls pile up over the cases, so the last one belongs to this request. A drag is expected
    // even when the reply starts at byte 0.
    const auto drags = cm_.Calls("VodDragByBytes");
    ASSERT_FALSE(drags.empty());
    EXPECT_EQ(drags.back().a, c.from);
  }
}

// Every refusal is a complete reply followed by the close: the player never waits for
// its own time-out.
TEST_F(MediaServerTest, RefusalsAreAnsweredWholeThenClosed) {
  StartServer();
  ServeVod(2, 100, "filesize=\"200\"");
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"POST " + kStreamPath + " HTTP/1.1\r\n\r\n", "456"},
      {"PUT " + kStreamPath + " HTTP/1.1\r\n\r\n", "456"},
      {"GET " + kStreamPath + " HTTP/1.1\r\nRange: bytes=200-\r\n\r\n", "416"},
      {"GET " + kStreamPath + " HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "400"},
      {"GET " + kStreamPath + " HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "400"},
      {"GET " + kStreamPath + " HTTP/1.1\r\nX: a\x01b\r\n\r\n", "400"},
      // A '$' is no frame on a plain HTTP connection: it is part of an unknown method.
      {"GET " + kStreamPath + " HTTP/1.1\r\n\r\n$abcd", ""},
  };
  ZqSocket s = 300;
  // The range case asks from byte 200 of a 200-byte file, whose last byte is 199, hence 416. The
  // lengths are refused for being negative and for not fitting in 32 bits.
  for (const Case& c : cases) {
    Connect(++s);
    Receive(s, c.request);
    Tick();
    // The second tick gives the server a chance to send something after the refusal, which the
    // comparisons below would show.
    Tick();
    const std::string sent = Sent(s);
    if (c.status.empty()) {
      // The good request is served; the second one never starts anything.
      EXPECT_EQ(Head(sent).substr(0, 15), "HTTP/1.1 200 \r\n") << sent;
      continue;
    }
    EXPECT_EQ(Head(sent).substr(0, 15), "HTTP/1.1 " + c.status + " \r\n") << c.request;
    EXPECT_NE(Head(sent).find("Connection: close\r\n"), std::string::npos) << sent;
    EXPECT_EQ(Body(sent), "") << c.request;
    EXPECT_TRUE(tcp_->IsClosed(s)) << c.request;
    server_->WithConnector(s, [](const Connector& k) { EXPECT_TRUE(k.rejected()); });
    // Nothing more is read or logged from it.
    output_.Clear();
    // A well-formed request now must change nothing, since the refusal is final for the
    // connection.
    Receive(s, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
    Tick();
    EXPECT_EQ(Sent(s), sent);
    EXPECT_EQ(output_.CountDebug("Connector:" + std::to_string(s)), 0u);
  }
  // A check result of 1 turns the request down: the reply is a 404 without any Content- header.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 1; });
  Connect(399);
  Receive(399, "GET /other.asf HTTP/1.1\r\n\r\n");
  Tick();
  EXPECT_EQ(Sent(399).substr(0, 15), "HTTP/1.1 404 \r\n");
  EXPECT_EQ(Sent(399).find("Content-"), std::string::npos);
  EXPECT_TRUE(tcp_->IsClosed(399));
}

// HEAD gets the head a GET would get, no body, and the connection ends after it; the
// engine's fetching is not moved for it.
TEST_F(MediaServerTest, HeadGetsTheHeadersAlone) {
  StartServer();
  ServeVod(2, 100, "filesize=\"200\"");
  Connect(20);
  // A suffix range counts from the end: the last 50 of 200 bytes are 150 to 199.
  Receive(20, "HEAD " + kStreamPath + " HTTP/1.1\r\nRange: bytes=-50\r\n\r\n");
  Tick();
  Tick();
  const std::string sent = Sent(20);
  EXPECT_EQ(sent.substr(0, 15), "HTTP/1.1 206 \r\n");
  EXPECT_NE(sent.find("Content-Length: 50\r\nContent-Range: bytes 150-199/200\r\n"), std::string::npos) << sent;
  EXPECT_EQ(Body(sent), "");
  EXPECT_TRUE(tcp_->IsClosed(20));
  EXPECT_EQ(cm_.Count("VodDragByBytes"), 0u);
}

// A size of 0 means unknown, and 0xFFFFFFFF as `last` means no end was given. An end of
// 4294967296, one past 32 bits, is read as open, while the same number as a start cannot be
// satisfied. Malformed, reversed or multiple ranges are ignored rather than refused.
TEST(ByteRangeTest, RangesAreReadAgainstTheChannelSize) {
  struct Case {
    const char* value;
    uint32_t size;
    ByteRangeResult result;
    uint32_t first, last;
  } cases[] = {
      {"bytes=100-199", 1000, ByteRangeResult::kRange, 100, 199},
      {"bytes=100-", 1000, ByteRangeResult::kRange, 100, 0xFFFFFFFF},
      {"bytes=100-0", 1000, ByteRangeResult::kRange, 100, 0xFFFFFFFF},
      {"bytes=900-5000", 1000, ByteRangeResult::kRange, 900, 999},
      {"bytes=-500", 1000, ByteRangeResult::kRange, 500, 999},  // the last 500 bytes
      {"bytes=-5000", 1000, ByteRangeResult::kRange, 0, 999},
      {"bytes=-500", 0, ByteRangeResult::kUnsatisfiable, 0, 0},  // no size: no suffix
      {"bytes=-0", 1000, ByteRangeResult::kUnsatisfiable, 0, 0},
      {"bytes=1000-", 1000, ByteRangeResult::kUnsatisfiable, 0, 0},
      {"bytes=4294967296-", 0, ByteRangeResult::kUnsatisfiable, 0, 0},
      {"bytes=0-4294967296", 0, ByteRangeResult::kRange, 0, 0xFFFFFFFF},
      {"bytes=200-100", 1000, ByteRangeResult::kIgnored, 0, 0},
      {"bytes=1-2,5-6", 1000, ByteRangeResult::kIgnored, 0, 0},
      {"bytes=x-", 1000, ByteRangeResult::kIgnored, 0, 0},
      {"items=1-2", 1000, ByteRangeResult::kIgnored, 0, 0},
      {"bytes=-", 1000, ByteRangeResult::kIgnored, 0, 0},
      {"bytes=1", 1000, ByteRangeResult::kIgnored, 0, 0},
  };
  for (const Case& c : cases) {
    uint32_t first = 0, last = 0;
    EXPECT_EQ(ParseByteRange(c.value, c.size, &first, &last), c.result) << c.value;
    // The outputs are compared only for kRange; the zeros in the other rows are fillers.
    if (c.result == ByteRangeResult::kRange) {
      EXPECT_EQ(first, c.first) << c.value;
      EXPECT_EQ(last, c.last) << c.value;
    }
  }
}

TEST_F(MediaServerTest, NotReadyRequestIsAskedAgainEveryTick) {
  StartServer();
  ServeVod(2, 100, "filesize=\"200\"");
  // A result of 3 means not ready: the request is kept without a reply, and 0 later lets it
  // through.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 3; });
  Connect(9);
  Receive(9, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  Tick();
  Tick();
  EXPECT_EQ(Sent(9), "");
  // Two ticks, two questions: receiving the request does not ask by itself.
  EXPECT_EQ(cm_.Count("CheckStreamRequest"), 2u);
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 0; });
  Tick();
  EXPECT_EQ(Sent(9).substr(0, 15), "HTTP/1.1 200 \r\n");
  EXPECT_EQ(cm_.Calls("CheckStreamRequest").back().id, kChannel);
}

TEST_F(MediaServerTest, StreamingPacesItselfPerTick) {
  StartServer();
  // 400 packets outlast the three bursts this test lets through, so the stream never ends by
  // running dry.
  ServeVod(400, 1000, "");  // no file size: an open stream
  Connect(11);
  Receive(11, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  Tick();
  // 102400 bytes plus the rest of one packet per tick.
  EXPECT_EQ(Body(Sent(11)).size(), 103000u);
  // The tick's bound is tested between packets: after 102 packets 102000 bytes are out, still
  // below 102400, so the 103rd goes whole. That makes 103000, and packet 104 is next.
  EXPECT_EQ(Body(Sent(11)), Expected(0, 103000));

  // Few packets ahead and a send less than 2 s ago: nothing, and the line says where.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->packets_ahead = 149; });
  clock_.AdvanceMs(1000);
  Tick();
  EXPECT_EQ(Body(Sent(11)).size(), 103000u);
  EXPECT_EQ(output_.CountLog("Push Http Data Remain Too Small,PakId:104"), 1u);
  clock_.AdvanceMs(1000);
  Tick();  // 2 s since the last send: one burst may go
  EXPECT_GT(Body(Sent(11)).size(), 103000u);

  // A full send queue takes nothing and loses nothing.
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->packets_ahead = 1000; });
  const size_t before = Body(Sent(11)).size();
  tcp_->refuse_sends = true;
  Tick();
  tcp_->refuse_sends = false;
  Tick();
  // Comparing everything sent so far with the pattern shows that the refused tick left neither a
  // gap nor a repeat.
  EXPECT_EQ(Body(Sent(11)), Expected(0, static_cast<uint32_t>(Body(Sent(11)).size())));
  EXPECT_GT(Body(Sent(11)).size(), before);

  // The channel switched: the connection idles.
  ctx_.SetCurrentChannelId(Id16::FromString("def"));
  const size_t idle = Sent(11).size();
  Tick();
  EXPECT_EQ(Sent(11).size(), idle);
}

TEST_F(MediaServerTest, StreamingStopsAboveThreeTimesTheByteRateOnceTheMeterHasSamples) {
  StartServer();
  // 21 bursts of 103 packets use 2163 of the 2200, so there is still data to send when the limit
  // sets in.
  ServeVod(2200, 1000, "");
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->byte_rate = 1000; });
  Connect(12);
  Receive(12, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 21; ++i) {
    Tick();
    // 103000 bytes every 300 ms is over 340000 a second, far above the limit of 3 * 1000.
    clock_.AdvanceMs(300);
  }
  const size_t before = Body(Sent(12)).size();
  EXPECT_EQ(before, 21u * 103000);  // no limit while the meter has 20 samples or fewer
  Tick();
  // The rate is looked at after a packet has gone, so a limited tick still sends one packet of
  // 1000 bytes.
  EXPECT_EQ(Body(Sent(12)).size(), before + 1000);  // the first send, then the limit
}

TEST_F(MediaServerTest, MissingDataLogsInPoolOnlyWhenQuiet) {
  StartServer();
  // A single packet holds bytes 0-99. Byte 500 falls in packet 500 / 100 + 1 = 6, which is
  // missing, and without a file size the range cannot be refused as past the end.
  ServeVod(1, 100, "");
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->in_pool = true; });
  Connect(13);
  Receive(13, "GET " + kStreamPath + " HTTP/1.1\r\nRange: bytes=500-\r\n\r\n");
  Tick();
  EXPECT_EQ(output_.CountLog("Push Http Data In Pool,PakId:6"), 1u);
  EXPECT_EQ(Body(Sent(13)), "");
}

// The query is cut off first, so the slash in "?x=1/y" does not start a new piece. Backslashes
// separate like slashes, short names are filled with zeros on the left, and of 36 digits the first
// 32 count.
TEST(ParseStreamUrlTest, LastPathPieceWithoutTypeNamesTheChannel) {
  struct Case {
    const char* url;
    const char* hex;
  } cases[] = {
      {"http://localhost:9906/abc.rm?x=1/y", "00000000000000000000000000000ABC"},
      {"/stream/00112233445566778899aabbccddeeff.asf", "00112233445566778899AABBCCDDEEFF"},
      {"mms:\\\\h\\path\\12.wmv", "00000000000000000000000000000012"},
      {"00112233445566778899aabbccddeeff0011", "00112233445566778899AABBCCDDEEFF"},
      {"", "00000000000000000000000000000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseStreamUrl(c.url).ToString(), c.hex) << c.url;
}

}  // namespace
}  // namespace miravo
