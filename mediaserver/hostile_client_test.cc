// Hostile and broken clients against the media server on real loopback sockets: each
// case checks what becomes of the connection, how much the engine log grows, and that a
// good player is served right after it. Time limits run on the engine's fake clock; the
// pushes are driven by the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/log/engine_log.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/media/media_files.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

using miravo::testing::WaitUntil;

const Id16 kChannel = Id16::FromString("bad");
const std::string kPath = "/" + kChannel.ToString() + ".asf";

// A player's end of one loopback connection.
class Client {
 public:
  // `v6`: connects to ::1 instead of 127.0.0.1.
  Client(uint16_t port, bool v6 = false) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int r = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      r = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      r = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    if (r != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends everything (or in one-byte sends); false when the server no longer takes it.
  bool Send(const std::string& bytes, bool byte_by_byte = false) {
    size_t at = 0;
    while (at < bytes.size()) {
      const size_t n = byte_by_byte ? 1 : bytes.size() - at;
      const ssize_t r = send(fd_, bytes.data() + at, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      at += static_cast<size_t>(r);
    }
    return true;
  }
  // Reads until `want` bytes arrived, the server ended the connection, or nothing came
  // for `quiet_ms`. `*ended` tells whether the end was read.
  std::string Read(size_t want, bool* ended, int quiet_ms = 5000) {
    std::string got;
    *ended = false;
    while (got.size() < want) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      char buf[65536];
      const ssize_t r = recv(fd_, buf, sizeof(buf), 0);
      if (r <= 0) {
        *ended = true;
        break;
      }
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // Reads whatever comes until the server ends the connection; false when it does not
  // within the bound.
  bool ReadsTheEnd(std::string* got = nullptr) {
    bool ended = false;
    std::string all = Read(SIZE_MAX, &ended, 10000);
    if (got != nullptr) *got = all;
    return ended;
  }

 private:
  int fd_ = -1;
};

off_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EngineLog::SetFolder(dir_);
    EngineLog::Init(dir_);
    ASSERT_GT(FileSize(EngineLog::FileName()), 0) << EngineLog::FileName();
    cm_.AttachTo(&bus_);
    ctx_.SetCurrentChannelId(kChannel);
    Serve("http");
    limits_.max_connections = 8;
    limits_.connector.idle_timeout_s = 10;
    limits_.connector.max_logged_bytes = 4096;
    limits_.connector.send_stall_timeout_s = 20;
    server_ = std::make_unique<MediaServer>(&bus_, &ctx_, nullptr, kDefaultListenAddress, limits_);
    ASSERT_TRUE(server_->Start(0, 0));
    server_->GetPort(&port_);
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.reset();
    EngineLog::Close();
    EngineLog::SetFolder("");
  }
  // An on-demand channel of `packets` packets of 1000 bytes, byte i = i % 251, played over
  // `ptl` ("http" or "rtsp").
  void Serve(const std::string& ptl, uint32_t packets = 100) {
    ChannelMediaAnswers a;
    a.channel_info_xml = "<channel ptl=\"" + ptl + "\" ptlimpl=\"wm\" vod=\"1\" avgpacksize=\"1000\" filesize=\"" +
                         std::to_string(packets * 1000) + "\"/>";
    a.vod = true;
    a.check_stream_result = 0;
    a.packet_size = 1000;
    a.packets_ahead = 100000;
    a.sdp = "v=0\r\n";
    for (uint32_t id = 1; id <= packets; ++id) {
      std::vector<uint8_t> p(1000);
      for (uint32_t i = 0; i < 1000; ++i) p[i] = static_cast<uint8_t>(((id - 1) * 1000 + i) % 251);
      a.packets[id] = std::move(p);
    }
    cm_.SetMediaAnswers(std::move(a));
    cm_.RecordPacketMessages(false);
  }
  void Push() { server_->Push(tick_ += 3); }
  // Pushes until `done` holds (the sockets deliver on their own thread).
  bool PushUntil(const std::function<bool()>& done) {
    return WaitUntil([&] {
      Push();
      return done();
    });
  }
  off_t LogSize() const { return FileSize(EngineLog::FileName()); }

  // A good player right after: a range of the channel arrives whole, over HTTP, or an
  // OPTIONS is answered, over RTSP.
  void ExpectAGoodPlayerIsServed(const std::string& ptl) {
    Client good(port_);
    ASSERT_TRUE(good.ok());
    bool ended = false;
    if (ptl == "rtsp") {
      ASSERT_TRUE(good.Send("OPTIONS rtsp://127.0.0.1/" + kChannel.ToString() + ".rm RTSP/1.0\r\nCSeq: 7\r\n\r\n"));
      std::string reply;
      ASSERT_TRUE(PushUntil([&] {
        reply += good.Read(1, &ended, 1);
        return reply.find("\r\n\r\n") != std::string::npos || ended;
      }));
      EXPECT_EQ(reply.rfind("RTSP/1.0 200 OK\r\nCSeq: 7\r\n", 0), 0u) << reply;
      return;
    }
    ASSERT_TRUE(good.Send("GET " + kPath + " HTTP/1.1\r\nRange: bytes=1000-1999\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(PushUntil([&] {
      got += good.Read(1, &ended, 1);
      return ended;
    }));
    const size_t at = got.find("\r\n\r\n");
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 206 \r\n", 0), 0u) << got;
    std::string want;
    for (uint32_t i = 1000; i < 2000; ++i) want.push_back(static_cast<char>(i % 251));
    EXPECT_EQ(got.substr(at + 4), want);
  }

  TempDir temp_{"miravo-media"};
  std::string dir_ = temp_.path();
  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_{&clock_, &output_};
  ComponentBus bus_;
  RecordingChannelManager cm_{&ctx_};
  MediaServerLimits limits_;
  std::unique_ptr<MediaServer> server_;
  uint16_t port_ = 0;
  uint32_t tick_ = 0;
};

// What a client sends, and what must become of its connection. The log may grow by the
// per-connection cap plus the text lines around it, never by what the client sent.
struct HostileCase {
  const char* name;
  const char* ptl;      // the channel's protocol
  std::string bytes;    // sent in one go, or one byte per send
  bool byte_by_byte;
  bool keeps_sending;   // goes on sending 1 MB after the server's answer
  std::string reply;    // what the reply starts with ("" = no reply)
  bool closed;          // the server ends the connection
};

TEST_F(HostileClientTest, EachClientMeetsItsFateAndAGoodPlayerIsServedAfter) {
  const std::string rtsp_url = "rtsp://127.0.0.1/" + kChannel.ToString() + ".rm";
  const HostileCase cases[] = {
      {"a 1 MB line with no end", "http", "GET /" + std::string(1 << 20, 'a'), false, false, "HTTP/1.1 400 ", true},
      {"a garbage first line", "http", std::string("\x01\x02\x03garbage garbage garbage\r\n\r\n"), false, true, "",
       true},
      {"an HTTP request on an RTSP channel", "rtsp", "GET " + kPath + " HTTP/1.1\r\n\r\n", false, true, "", true},
      {"a negative Content-Length", "http", "GET " + kPath + " HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, true,
       "HTTP/1.1 400 ", true},
      {"a foreign method", "http", "PUT " + kPath + " HTTP/1.1\r\n\r\n", false, true, "HTTP/1.1 456 ", true},
      {"an injected header line", "rtsp",
       "OPTIONS " + rtsp_url + " RTSP/1.0\r\nCSeq: 1\nInjected-Header: yes\r\n\r\n", false, true,
       "RTSP/1.0 400 Bad Request\r\n\r\n", true},
      {"an RTSP text with no end", "rtsp", "OPTIONS " + std::string(200000, 'x'), false, false,
       "RTSP/1.0 400 Bad Request\r\n\r\n", true},
      {"pipelined requests sent one byte at a time", "rtsp",
       "OPTIONS " + rtsp_url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n" + std::string("$\x00\x00\x02zz", 6) +
           "SET_PARAMETER " + rtsp_url + " RTSP/1.0\r\nCSeq: 2\r\n\r\nOPTIONS " + rtsp_url +
           " RTSP/1.0\r\nCSeq: 3\r\n\r\n",
       true, false, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n", false},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Serve(c.ptl);
    const off_t log_before = LogSize();
    Client bad(port_);
    ASSERT_TRUE(bad.ok());
    (void)bad.Send(c.bytes, c.byte_by_byte);
    std::string got;
    bool ended = false;
    ASSERT_TRUE(PushUntil([&] {
      got += bad.Read(1, &ended, 1);
      if (c.closed) return ended;
      return got.find("CSeq: 3\r\n") != std::string::npos;
    })) << got;
    EXPECT_EQ(got.rfind(c.reply, 0), 0u) << got.substr(0, 200);
    if (!c.closed) {
      // Every pipelined request was answered, in order.
      EXPECT_LT(got.find("CSeq: 1\r\n"), got.find("CSeq: 2\r\n"));
      EXPECT_LT(got.find("CSeq: 2\r\n"), got.find("CSeq: 3\r\n"));
    }
    if (c.keeps_sending) {
      // A refused connection is no longer read: whatever it sends is dropped unlogged.
      (void)bad.Send(std::string(1 << 20, 'z'));
      Push();
    }
    const off_t grown = LogSize() - log_before;
    EXPECT_LT(grown, static_cast<off_t>(limits_.connector.max_logged_bytes + 8192)) << grown;
    ExpectAGoodPlayerIsServed(c.ptl);
  }
  EXPECT_GT(output_.CountLog("closed:"), 0u);
}

// Connections past the cap push out the oldest one that has not started a stream; one
// that streams is kept.
TEST_F(HostileClientTest, AnIdleFloodPastTheCapEvictsTheOldestIdleConnections) {
  Serve("http", 20000);  // far more than the socket buffers take: the stream stays busy
  Client streaming(port_);
  ASSERT_TRUE(streaming.Send("GET " + kPath + " HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(PushUntil([&] {
    bool streams = false;
    server_->ForEachConnector([&](const Connector& k) { streams = streams || k.streaming(); });
    return streams;
  }));
  std::vector<std::unique_ptr<Client>> flood;
  for (size_t i = 0; i < limits_.max_connections + 20; ++i) {
    flood.push_back(std::make_unique<Client>(port_, i % 2 == 1));
    ASSERT_TRUE(flood.back()->ok()) << i;
  }
  ASSERT_TRUE(WaitUntil([&] { return output_.CountLog("for a new one") >= 21; }));
  EXPECT_LE(server_->ConnectorCount(), limits_.max_connections);
  // The first idle ones are gone; the streaming player still gets its data.
  EXPECT_TRUE(flood[0]->ReadsTheEnd());
  bool ended = false;
  EXPECT_FALSE(streaming.Read(1000, &ended).empty());
  EXPECT_FALSE(ended);
  flood.clear();
  ExpectAGoodPlayerIsServed("http");
}

// A connection that never completes a request is closed once the idle time-out passed.
TEST_F(HostileClientTest, AConnectionWithoutACompleteRequestIsClosedAfterTheIdleTimeout) {
  Client slow(port_);
  ASSERT_TRUE(slow.Send("GET " + kPath + " HTTP/1.1\r\nHost: x\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectorCount() == 1; }));
  clock_.AdvanceMs(limits_.connector.idle_timeout_s * 1000);
  Push();
  bool ended = false;
  EXPECT_EQ(slow.Read(1, &ended, 200), "");
  EXPECT_FALSE(ended);  // not yet: the time-out has just been reached
  clock_.AdvanceMs(1000);
  Push();
  EXPECT_TRUE(slow.ReadsTheEnd());
  EXPECT_EQ(output_.CountLog("no complete request in time"), 1u);
  ExpectAGoodPlayerIsServed("http");
}

// A player that stops reading is not pushed more than its queue takes (nothing is
// dropped), and after the stall time-out it is closed with a log line.
TEST_F(HostileClientTest, AClientThatNeverReadsIsClosedAfterTheStallTimeout) {
  Serve("http", 40000);  // 40 MB: more than the kernel's buffers and the object's queue
  Client sleeper(port_);
  ASSERT_TRUE(sleeper.Send("GET " + kPath + " HTTP/1.1\r\n\r\n"));
  // Push until the sends are refused: the connector then stays where it is.
  uint32_t position = 0;
  ASSERT_TRUE(PushUntil([&] {
    uint32_t now = 0;
    server_->ForEachConnector([&](const Connector& k) { now = k.byte_position(); });
    const bool stuck = now != 0 && now == position;
    position = now;
    return stuck && output_.CountDebug("Push Http Data,Sk:") > 0;
  }));
  EXPECT_LT(position, 40000u * 1000);
  clock_.AdvanceMs((limits_.connector.send_stall_timeout_s + 1) * 1000);
  Push();
  EXPECT_EQ(output_.CountLog("send queue full for"), 1u);
  EXPECT_EQ(output_.CountLog("player stopped reading"), 1u);
  // What was queued before the close still arrives, byte-true.
  std::string got;
  EXPECT_TRUE(sleeper.ReadsTheEnd(&got));
  const size_t at = got.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  const std::string body = got.substr(at + 4);
  EXPECT_EQ(body.size(), position);
  bool true_bytes = true;
  for (size_t i = 0; i < body.size() && true_bytes; ++i) true_bytes = static_cast<uint8_t>(body[i]) == i % 251;
  EXPECT_TRUE(true_bytes);
  ExpectAGoodPlayerIsServed("http");
}

}  // namespace
}  // namespace miravo
