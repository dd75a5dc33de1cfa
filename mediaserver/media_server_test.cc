#include "mediaserver/media_server.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "testing/fake_engine_components/recording_components.h"

namespace miravo {
namespace {

// A socket object that listens nowhere: Listen answers per port, Send keeps the bytes
// per socket (or refuses while `refuse_sends` is set).
class FakeTcp final : public ZqClientTcp {
 public:
  void Release() override { released = true; }
  int32_t Listen(const char* addr, uint16_t port, ZqSocket* socket) override {
    listen_address = addr != nullptr ? addr : "";
    tried.push_back(port);
    auto it = listen_results.find(port);
    const int32_t r = it == listen_results.end() ? kZqOk : it->second;
    if (r == kZqOk) *socket = kListenSocket;
    return r;
  }
  void Close(ZqSocket socket) override { closed.push_back(socket); }
  int32_t Send(ZqSocket socket, const uint8_t* data, uint32_t length) override {
    if (refuse_sends) return -1;
    sent[socket].append(reinterpret_cast<const char*>(data), length);
    return static_cast<int32_t>(length);
  }
  void SetSink(TcpServerSink* s) override { sink = s; }

  static constexpr ZqSocket kListenSocket = 7;
  std::map<uint16_t, int32_t> listen_results;
  std::vector<uint16_t> tried;
  std::vector<ZqSocket> closed;
  std::map<ZqSocket, std::string> sent;
  std::string listen_address;
  TcpServerSink* sink = nullptr;
  bool released = false;
  bool refuse_sends = false;
};

const Id16 kChannel = Id16::FromString("abc");
const std::string kStreamPath = "/stream/00000000000000000000000000000abc.asf";

std::string ChannelXml(const std::string& attrs) { return "<channel " + attrs + "/>"; }

class MediaServerTest : public ::testing::Test {
 protected:
  MediaServerTest() : ctx_(&clock_, &output_), cm_(&ctx_) {
    cm_.AttachTo(&bus_);
    server_ = std::make_unique<MediaServer>(&bus_, &ctx_, [this] { return tcp_; });
  }
  ~MediaServerTest() override {
    server_.reset();
    delete tcp_;
  }

  void StartServer() { ASSERT_TRUE(server_->Start(9906, 1)); }
  void Connect(ZqSocket s) { server_->OnAccept(s, FakeTcp::kListenSocket); }
  void Receive(ZqSocket s, const std::string& bytes) {
    server_->OnReceive(s, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
  }
  void Tick() {
    tick_ += 3;
    server_->Push(tick_);
  }
  // A vod channel of `packets` packets of `size` bytes, byte i of the stream = i % 251.
  void ServeVod(uint32_t packets, uint32_t size, const std::string& attrs) {
    ChannelMediaAnswers a;
    a.channel_info_xml = ChannelXml("ptl=\"http\" ptlimpl=\"wm\" avgpacksize=\"" + std::to_string(size) + "\" " + attrs);
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = size;
    a.packets_ahead = 1000;
    for (uint32_t id = 1; id <= packets; ++id) {
      std::vector<uint8_t> p(size);
      for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(((id - 1) * size + i) % 251);
      a.packets[id] = p;
    }
    cm_.SetMediaAnswers(a);
    ctx_.SetCurrentChannelId(kChannel);
  }
  std::string Sent(ZqSocket s) { return tcp_->sent[s]; }
  // The reply head and the body bytes after it.
  static std::string Head(const std::string& sent) { return sent.substr(0, sent.find("\r\n\r\n") + 4); }
  static std::string Body(const std::string& sent) {
    const size_t at = sent.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : sent.substr(at + 4);
  }
  static std::string Expected(uint32_t from, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<char>((from + i) % 251));
    return s;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_;
  ComponentBus bus_;
  RecordingChannelManager cm_;
  FakeTcp* tcp_ = new FakeTcp();
  std::unique_ptr<MediaServer> server_;
  uint32_t tick_ = 0;
};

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
         for (uint16_t p = 9906; p <= 10007; ++p) all[p] = kZqErrAddrInUse;
         return all;
       }(),
       1, false, 0},
  };
  for (const Case& c : cases) {
    tcp_->listen_results = c.results;
    tcp_->tried.clear();
    EXPECT_EQ(server_->Start(9906, c.search), c.ok);
    uint16_t port = 1;
    server_->GetPort(&port);
    EXPECT_EQ(port, c.port);
    EXPECT_LE(tcp_->tried.back(), 10007);
    EXPECT_EQ(tcp_->listen_address, "127.0.0.1");
  }
  server_->Stop();
  EXPECT_TRUE(tcp_->released);
  EXPECT_EQ(tcp_->sink, nullptr);
}

TEST_F(MediaServerTest, AcceptsOnlyOnItsListenerAndReplacesAReusedSocket) {
  Connect(40);  // not started: no listener
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  StartServer();
  server_->OnAccept(41, 99);
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  Connect(40);
  Connect(40);
  EXPECT_EQ(server_->ConnectorCount(), 1u);
  EXPECT_EQ(output_.CountLog("Connector Close:40"), 1u);
  server_->OnClose(40);
  server_->OnClose(12345);
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  Connect(42);
  server_->Stop();
  EXPECT_EQ(server_->ConnectorCount(), 0u);
  EXPECT_EQ(output_.CountLog("Connector Close:42"), 1u);
}

TEST_F(MediaServerTest, ProtocolIsDecidedFromTheFirstSixteenBytes) {
  struct Case {
    std::string ptl;
    std::string first;
    std::string protocol;
    bool rejected;
  } cases[] = {
      {"http", "GET " + kStreamPath + " HTTP/1.1\r\n", "http", false},
      {"http", "get " + kStreamPath + " HTTP/1.1\r\n", "http", false},
      {"http", "POST /x HTTP/1.1\r\n", "http", false},
      {"rtsp", "OPTIONS rtsp://h/x RTSP/1.0\r\n", "rtsp", false},
      {"rtsp", "DESCRIBE rtsp://h/x RTSP/1.0\r\n", "rtsp", false},
      {"mmst", std::string(12, '\x01') + "mMS " + std::string(4, '\0'), "mmst", false},
      {"rtsp", "GET " + kStreamPath + " HTTP/1.1\r\n", "http", true},  // the channel's ptl differs
      {"http", "XYZW0123456789ABCDEF", "", true},
  };
  StartServer();
  ZqSocket s = 100;
  for (const Case& c : cases) {
    cm_.ChangeMediaAnswers([&](ChannelMediaAnswers* a) { a->channel_info_xml = ChannelXml("ptl=\"" + c.ptl + "\""); });
    Connect(++s);
    Receive(s, c.first);
    ASSERT_TRUE(server_->WithConnector(s, [&](const Connector& k) {
      EXPECT_EQ(k.protocol(), c.protocol) << c.first;
      EXPECT_EQ(k.rejected(), c.rejected) << c.first;
      EXPECT_EQ(k.state(), c.rejected ? ConnectorState::kDeciding : ConnectorState::kDecided) << c.first;
    }));
    EXPECT_TRUE(Sent(s).empty());
  }
}

TEST_F(MediaServerTest, DecisionWaitsForSixteenBytesAndForTheDescription) {
  StartServer();
  Connect(5);
  const std::string request = "GET " + kStreamPath + " HTTP/1.1\r\n\r\n";
  Receive(5, request.substr(0, 15));  // no description yet, and too short anyway
  Tick();
  Receive(5, request.substr(15));
  Tick();
  server_->WithConnector(5, [](const Connector& k) { EXPECT_EQ(k.state(), ConnectorState::kDeciding); });
  ServeVod(2, 100, "filesize=\"200\"");
  Tick();  // the description has arrived: decided, and the held request parsed whole
  server_->WithConnector(5, [](const Connector& k) { EXPECT_EQ(k.state(), ConnectorState::kHttpRequest); });
  Tick();  // answered at the next push
  server_->WithConnector(5, [](const Connector& k) { EXPECT_EQ(k.state(), ConnectorState::kHttpStreaming); });
  EXPECT_EQ(Body(Sent(5)), Expected(0, 200));
}

TEST_F(MediaServerTest, PlainHttpRepliesFollowTheRangeAndTheFileSize) {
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
    Tick();
    const std::string head = Head(Sent(s));
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 " + c.status + " \r\n") << c.range;
    EXPECT_NE(head.find("Content-Range: " + c.content_range + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length") != std::string::npos, !c.content_length.empty()) << head;
    if (!c.content_length.empty()) {
      EXPECT_NE(head.find("Content-Length: " + c.content_length + "\r\n"), std::string::npos) << head;
    }
    EXPECT_NE(head.find("Content-Type: application/octet-stream\r\nDate:  "), std::string::npos) << head;
    EXPECT_EQ(Body(Sent(s)), Expected(c.from, c.count)) << c.range;
    const auto drags = cm_.Calls("VodDragByBytes");
    ASSERT_FALSE(drags.empty());
    EXPECT_EQ(drags.back().a, c.from);
  }
}

TEST_F(MediaServerTest, RefusedAndUnknownRequests) {
  StartServer();
  ServeVod(2, 100, "filesize=\"200\"");
  // HEAD is not even taken for HTTP: its first byte decides nothing, so no reply at all.
  Connect(299);
  Receive(299, "HEAD " + kStreamPath + " HTTP/1.1\r\n\r\n");
  Tick();
  EXPECT_EQ(Sent(299), "");
  server_->WithConnector(299, [](const Connector& k) { EXPECT_TRUE(k.rejected()); });
  for (const char* method : {"POST", "PUT"}) {
    Connect(300);
    Receive(300, std::string(method) + " " + kStreamPath + " HTTP/1.1\r\n\r\n");
    Tick();
    Tick();
    EXPECT_EQ(Head(Sent(300)).substr(0, 15), "HTTP/1.1 456 \r\n");
    EXPECT_EQ(Body(Sent(300)), "");
    server_->WithConnector(300, [](const Connector& k) { EXPECT_TRUE(k.rejected()); });
    tcp_->sent.clear();
  }
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 1; });
  Connect(301);
  Receive(301, "GET /other.asf HTTP/1.1\r\n\r\n");
  Tick();
  Tick();
  EXPECT_EQ(Sent(301).substr(0, 15), "HTTP/1.1 404 \r\n");
  EXPECT_EQ(Sent(301).find("Content-"), std::string::npos);
  EXPECT_TRUE(tcp_->closed.empty());  // the connection stays open
}

TEST_F(MediaServerTest, NotReadyRequestIsAskedAgainEveryTick) {
  StartServer();
  ServeVod(2, 100, "filesize=\"200\"");
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 3; });
  Connect(9);
  Receive(9, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  Tick();
  Tick();
  EXPECT_EQ(Sent(9), "");
  EXPECT_EQ(cm_.Count("CheckStreamRequest"), 2u);
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->check_stream_result = 0; });
  Tick();
  EXPECT_EQ(Sent(9).substr(0, 15), "HTTP/1.1 200 \r\n");
  EXPECT_EQ(cm_.Calls("CheckStreamRequest").back().id, kChannel);
}

TEST_F(MediaServerTest, StreamingPacesItselfPerTick) {
  StartServer();
  ServeVod(400, 1000, "");  // no file size: an open stream
  Connect(11);
  Receive(11, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  Tick();
  // 102400 bytes plus the rest of one packet per tick.
  EXPECT_EQ(Body(Sent(11)).size(), 103000u);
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
  ServeVod(2200, 1000, "");
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->byte_rate = 1000; });
  Connect(12);
  Receive(12, "GET " + kStreamPath + " HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 21; ++i) {
    Tick();
    clock_.AdvanceMs(300);
  }
  const size_t before = Body(Sent(12)).size();
  EXPECT_EQ(before, 21u * 103000);  // no limit while the meter has 20 samples or fewer
  Tick();
  EXPECT_EQ(Body(Sent(12)).size(), before + 1000);  // the first send, then the limit
}

TEST_F(MediaServerTest, MissingDataLogsInPoolOnlyWhenQuiet) {
  StartServer();
  ServeVod(1, 100, "");
  cm_.ChangeMediaAnswers([](ChannelMediaAnswers* a) { a->in_pool = true; });
  Connect(13);
  Receive(13, "GET " + kStreamPath + " HTTP/1.1\r\nRange: bytes=500-\r\n\r\n");
  Tick();
  EXPECT_EQ(output_.CountLog("Push Http Data In Pool,PakId:6"), 1u);
  EXPECT_EQ(Body(Sent(13)), "");
}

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
