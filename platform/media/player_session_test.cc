// The player session against a loopback HTTP fixture that serves an ffmpeg-made file:
// every decoded picture equals what ffmpeg decodes from the file, "playing" only after
// media bytes arrived, a stalled server leaves the player buffering, a closed one ends in
// "stopped", and an MMS-over-HTTP answer to "http" is asked again as MMS over HTTP.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QWidget>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "platform/media/player_session.h"
#include "platform/media/video_widget.h"
#include "testing/http_fixture/http_fixture.h"
#include "testing/media/media_files.h"
#include "testing/player/player_test_util.h"
#include "testing/socket_helpers/socket_helpers.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::media {
namespace {

TEST(PlanOpenTest, SchemesMapAsThePlayersExpect) {
  struct Case {
    const char* url;
    PlayerKind kind;
    const char* want_url;
    bool tcp;
    bool probe;
  } cases[] = {
      {"rtsp://localhost:9906/a.asf", PlayerKind::kWindowsMedia, "rtsp://localhost:9906/a.asf", true, false},
      {"RTSP://localhost:9906/a.rm", PlayerKind::kReal, "rtsp://localhost:9906/a.rm", true, false},
      {"mms://localhost:9906/a.asf", PlayerKind::kWindowsMedia, "mmst://localhost:9906/a.asf", false, false},
      {"mmsh://localhost:9906/a.asf", PlayerKind::kWindowsMedia, "mmsh://localhost:9906/a.asf", false, false},
      {"http://localhost:9906/a.asf", PlayerKind::kWindowsMedia, "http://localhost:9906/a.asf", false, true},
      {"http://localhost:9906/a.rm", PlayerKind::kReal, "http://localhost:9906/a.rm", false, false},
  };
  for (const Case& c : cases) {
    const OpenPlan plan = PlanOpen(c.url, c.kind);
    EXPECT_EQ(plan.error, "") << c.url;
    EXPECT_EQ(plan.url, c.want_url);
    EXPECT_EQ(plan.rtsp_over_tcp, c.tcp) << c.url;
    EXPECT_EQ(plan.probe_asf_http, c.probe) << c.url;
  }
  for (const char* bad : {"", "localhost/a.asf", "file:///etc/passwd", "ftp://h/a", "http://"}) {
    EXPECT_NE(PlanOpen(bad, PlayerKind::kWindowsMedia).error, "") << bad;
  }
}

TEST(PlanOpenTest, AsfHeaderContentTypesAreKnown) {
  EXPECT_TRUE(IsAsfHeaderContentType("application/vnd.ms.wms-hdr.asfv1"));
  EXPECT_TRUE(IsAsfHeaderContentType("Application/X-MMS-Framed; charset=x"));
  EXPECT_FALSE(IsAsfHeaderContentType("video/x-ms-asf"));
  EXPECT_FALSE(IsAsfHeaderContentType(""));
}

class PlayerSessionFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_path_ = dir_ + "/clip.asf";
    std::string error;
    ASSERT_TRUE(MakeTestAsf(file_path_, &error)) << error;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadBinaryFile(file_path_, &bytes));
    file_.assign(bytes.begin(), bytes.end());
    reference_ = FfmpegVideoMd5s(file_path_);
    ASSERT_EQ(reference_.size(), 30u) << "ffmpeg must decode the 3 s clip at 10 frames per second";
    ASSERT_TRUE(http_.Start());
  }
  void TearDown() override {
    session_.reset();
    http_.Stop();
  }

  void MakeSession(Clock* clock, PlayerTuning tuning) {
    tuning.hash_frames = true;
    auto sink = std::make_unique<NullAudioSink>();
    sink_ = sink.get();
    session_ = std::make_unique<PlayerSession>(QtPoster(&context_), &listener_, &video_, std::move(sink), clock, tuning);
    session_->SetFrameObserver([this](const DecodedFrame& f) { frames_.Add(f); });
  }
  static PlayerTuning Fast() {
    PlayerTuning t;
    t.realtime = false;
    t.buffer_target_ms = 500;
    t.analyze_duration_us = 500000;
    return t;
  }

  TempDir temp_{"miravo-media"};
  std::string dir_ = temp_.path();
  std::string file_path_;
  std::string file_;
  std::vector<std::string> reference_;
  testing::HttpFixture http_;
  QObject context_;
  RecordingListener listener_;
  VideoWidget video_;
  FrameRecorder frames_;
  NullAudioSink* sink_ = nullptr;
  std::unique_ptr<PlayerSession> session_;
};

// The picture keeps its proportion: letter-boxed in a wider or taller area, never cropped
// or pulled out of shape.
TEST(VideoWidgetTest, ThePictureKeepsItsProportionWithBlackBars) {
  struct Case {
    QSize frame, area;
    bool stretch;
    QRect expected;
  };
  const Case cases[] = {
      {{160, 120}, {400, 150}, true, {100, 0, 200, 150}},   // bars left and right
      {{160, 120}, {160, 300}, true, {0, 90, 160, 120}},    // bars above and below
      {{160, 120}, {640, 480}, true, {0, 0, 640, 480}},     // same shape: fills
      {{160, 120}, {400, 300}, false, {120, 90, 160, 120}}, // own size, centred
      {{640, 480}, {320, 300}, false, {0, 30, 320, 240}},   // larger: shrunk in proportion
      {{0, 0}, {320, 300}, true, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VideoWidget::PictureRect(c.frame, c.area, c.stretch), c.expected) << c.area.width() << "x" << c.area.height();
  }
  VideoWidget widget;
  widget.resize(400, 150);
  QImage white(160, 120, QImage::Format_RGB32);
  white.fill(Qt::white);
  widget.ShowFrame(white);
  const QImage shot = widget.grab().toImage();
  EXPECT_EQ(shot.pixelColor(50, 75), QColor(Qt::black));   // the bar
  EXPECT_EQ(shot.pixelColor(200, 75), QColor(Qt::white));  // the picture
  EXPECT_EQ(shot.pixelColor(350, 75), QColor(Qt::black));
}

// The server sends the whole file and closes: every picture decoded equals ffmpeg's, the
// sound reached the sink, the pictures reached the widget, and the player ends stopped.
TEST_F(PlayerSessionFixtureTest, ClosedServerPlaysEveryFrameThenStops) {
  testing::HttpFixtureRoute route;
  route.headers = {{"Content-Type", "video/x-ms-asf"}};
  route.body = file_;
  route.content_length = false;
  http_.Set("/clip.asf", route);
  MakeSession(SystemClock::Default(), Fast());
  session_->Open(http_.Url("/clip.asf"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kStopped; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 100), reference_);
  EXPECT_EQ(listener_.media_open, 1);
  EXPECT_EQ(listener_.info.width, 160);
  EXPECT_EQ(listener_.info.height, 120);
  EXPECT_TRUE(listener_.info.has_audio);
  // opening, waiting, media open, buffering, then playing: the order the players report.
  ASSERT_GE(listener_.states.size(), 5u) << listener_.Names();
  EXPECT_EQ(listener_.states[0].state, PlayerState::kOpening);
  EXPECT_EQ(listener_.states[1].state, PlayerState::kWaiting);
  EXPECT_EQ(listener_.states[2].state, PlayerState::kMediaOpen);
  EXPECT_EQ(listener_.states[3].state, PlayerState::kBuffering);
  EXPECT_TRUE(listener_.Saw(PlayerState::kPlaying)) << listener_.Names();
  ASSERT_TRUE(PumpUntil([&] { return video_.frames_shown() == 30; })) << video_.frames_shown();
  EXPECT_EQ(video_.frame().size(), QSize(160, 120));
  // 3 s of 44.1 kHz sine, give or take the codec's last block.
  EXPECT_EQ(sink_->sample_rate(), 44100);
  const size_t frames = sink_->samples().size() / static_cast<size_t>(sink_->channels());
  EXPECT_NEAR(static_cast<double>(frames), 3.0 * 44100, 44100 * 0.1);
  EXPECT_TRUE(sink_->closed());
}

// Two thirds of the file, then silence: the player played what came and waits buffering,
// below 100 %, and never claims the end.
TEST_F(PlayerSessionFixtureTest, StalledServerLeavesThePlayerBuffering) {
  testing::HttpFixtureRoute route;
  route.headers = {{"Content-Type", "video/x-ms-asf"}};
  route.body = file_;
  route.stall_after = file_.size() * 2 / 3;
  http_.Set("/clip.asf", route);
  MakeSession(SystemClock::Default(), Fast());
  session_->Open(http_.Url("/clip.asf"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] {
    return listener_.Saw(PlayerState::kPlaying) && listener_.Last() == PlayerState::kBuffering;
  })) << listener_.Names();
  EXPECT_LT(listener_.states.back().progress, 100);
  EXPECT_LT(session_->buffering_progress(), 100);
  EXPECT_FALSE(listener_.Saw(PlayerState::kStopped)) << listener_.Names();
  const size_t seen = frames_.VideoCount();
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, 30u);
  EXPECT_EQ(Md5s(frames_.Video(), seen), std::vector<std::string>(reference_.begin(), reference_.begin() + seen));
  // Stop cuts the waiting read short.
  session_->Stop();
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kStopped; })) << listener_.Names();
}

// The server answers but sends no media byte: the player waits and never reports
// "playing"; once the open deadline passes (on the test's clock) it reports the error.
TEST_F(PlayerSessionFixtureTest, NoMediaBytesNeverPlays) {
  testing::HttpFixtureRoute route;
  route.body = file_;
  route.stall_after = 0;
  http_.Set("/clip.asf", route);
  FakeClock clock;
  PlayerTuning tuning = Fast();
  tuning.open_timeout_ms = 5000;
  MakeSession(&clock, tuning);
  session_->Open(http_.Url("/clip.asf"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kWaiting; })) << listener_.Names();
  clock.AdvanceMs(5001);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  EXPECT_FALSE(listener_.Saw(PlayerState::kPlaying));
  EXPECT_FALSE(listener_.Saw(PlayerState::kMediaOpen));
  ASSERT_EQ(listener_.errors.size(), 1u);
  EXPECT_EQ(frames_.VideoCount(), 0u);
}

// An "http" URL whose server answers with the ASF header type is asked again the way a
// Windows Media player does (MMS over HTTP); the RealPlayer kind keeps plain HTTP.
TEST_F(PlayerSessionFixtureTest, AsfHeaderAnswerIsAskedAgainAsMmsOverHttp) {
  testing::HttpFixtureRoute route;
  route.headers = {{"Content-Type", "application/vnd.ms.wms-hdr.asfv1"}};
  route.body = "not an mms stream";
  http_.Set("/live.asf", route);
  MakeSession(SystemClock::Default(), Fast());
  session_->Open(http_.Url("/live.asf"), PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  const auto requests = http_.Requests();
  ASSERT_GE(requests.size(), 2u);
  auto user_agent = [](const testing::HttpFixtureRequest& r) {
    for (const auto& [name, value] : r.headers) {
      if (name == "User-Agent") return value;
    }
    return std::string();
  };
  EXPECT_EQ(user_agent(requests[0]).find("NSPlayer"), std::string::npos);
  EXPECT_NE(user_agent(requests[1]).find("NSPlayer"), std::string::npos) << user_agent(requests[1]);
  EXPECT_EQ(requests[1].path, "/live.asf");

  session_.reset();
  listener_ = RecordingListener();
  const size_t before = http_.Requests().size();
  MakeSession(SystemClock::Default(), Fast());
  session_->Open(http_.Url("/live.asf"), PlayerKind::kReal);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  const auto after = http_.Requests();
  ASSERT_GT(after.size(), before);
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(user_agent(after[i]).find("NSPlayer"), std::string::npos);
}

// A stream may lead to further URLs (a redirect, a playlist's entries): the player follows
// none whose protocol is not one of the local media server's. Here the answer to "http"
// redirects to "https" on another port, where libav would open TLS (to any host the answer
// names); the player connects nowhere and reports the error.
TEST_F(PlayerSessionFixtureTest, AStreamCannotLeadThePlayerToOtherProtocols) {
  const int listener = net_test::PlainSocket(SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  testing::HttpFixtureRoute route;
  route.status = 302;
  route.reason = "Found";
  route.headers = {{"Location", "https://127.0.0.1:" + std::to_string(net_test::LocalPort(listener)) + "/clip.asf"}};
  http_.Set("/clip.asf", route);
  PlayerTuning tuning = Fast();
  tuning.open_timeout_ms = 3000;  // what the player would wait for a TLS answer
  MakeSession(SystemClock::Default(), tuning);
  session_->Open(http_.Url("/clip.asf"), PlayerKind::kReal);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(connection, 0) << "the player connected to the redirect's https port";
  if (connection >= 0) ::close(connection);
  ::close(listener);
  EXPECT_EQ(http_.Requests().size(), 1u);
  EXPECT_FALSE(listener_.Saw(PlayerState::kPlaying));
}

// An RTSP server that is no RealMedia server (its OPTIONS answer carries no challenge)
// and answers DESCRIBE with a redirect to `location`. Records the methods it was asked.
class RedirectingRtspServer {
 public:
  explicit RedirectingRtspServer(std::string location) : location_(std::move(location)) {
    fd_ = net_test::PlainSocket(SOCK_STREAM | SOCK_CLOEXEC);
    if (fd_ >= 0 && ::listen(fd_, 4) == 0) thread_ = std::thread([this] { Serve(); });
  }
  ~RedirectingRtspServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Url(const std::string& path) const {
    return "rtsp://127.0.0.1:" + std::to_string(net_test::LocalPort(fd_)) + path;
  }
  std::vector<std::string> Methods() {
    std::lock_guard<std::mutex> lock(mu_);
    return methods_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[2048];
      ssize_t n = 0;
      while ((n = ::recv(c, buf, sizeof(buf), 0)) > 0) {
        in.append(buf, static_cast<size_t>(n));
        for (size_t end = in.find("\r\n\r\n"); end != std::string::npos; end = in.find("\r\n\r\n")) {
          const std::string head = in.substr(0, end);
          in.erase(0, end + 4);
          const std::string method = head.substr(0, head.find(' '));
          const size_t cseq_at = head.find("CSeq:");
          const std::string cseq =
              cseq_at == std::string::npos ? "0" : head.substr(cseq_at + 5, head.find("\r\n", cseq_at) - cseq_at - 5);
          {
            std::lock_guard<std::mutex> lock(mu_);
            methods_.push_back(method);
          }
          std::string answer = method == "OPTIONS"    ? "RTSP/1.0 200 OK\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"
                               : method == "DESCRIBE" ? "RTSP/1.0 301 Moved\r\nLocation: " + location_ + "\r\n"
                                                      : "RTSP/1.0 405 Method Not Allowed\r\n";
          answer += "CSeq:" + cseq + "\r\n\r\n";
          (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  const std::string location_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> methods_;
};

// libav's RTSP reader follows a server's redirect with a connection of its own, which may
// not leave the local media server's protocols either: here to "rtsps" on another port,
// where libav would open TLS (to any host the answer names). The player connects nowhere
// and reports the error.
TEST_F(PlayerSessionFixtureTest, AnRtspRedirectCannotLeadThePlayerToOtherProtocols) {
  const int listener = net_test::PlainSocket(SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  RedirectingRtspServer rtsp("rtsps://127.0.0.1:" + std::to_string(net_test::LocalPort(listener)) + "/clip.rm");
  PlayerTuning tuning = Fast();
  tuning.open_timeout_ms = 3000;  // what the player would wait for a TLS answer
  MakeSession(SystemClock::Default(), tuning);
  session_->Open(rtsp.Url("/clip.rm"), PlayerKind::kReal);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  EXPECT_LT(connection, 0) << "the player connected to the redirect's rtsps port";
  if (connection >= 0) ::close(connection);
  ::close(listener);
  const std::vector<std::string> methods = rtsp.Methods();
  EXPECT_NE(std::find(methods.begin(), methods.end(), "DESCRIBE"), methods.end()) << "no redirect was given";
  EXPECT_FALSE(listener_.Saw(PlayerState::kPlaying));
}

TEST_F(PlayerSessionFixtureTest, UnplayableUrlIsAnError) {
  MakeSession(SystemClock::Default(), Fast());
  session_->Open("ftp://127.0.0.1/clip.asf", PlayerKind::kWindowsMedia);
  ASSERT_TRUE(PumpUntil([&] { return listener_.Last() == PlayerState::kError; })) << listener_.Names();
  ASSERT_EQ(listener_.errors.size(), 1u);
  EXPECT_NE(listener_.errors[0].find("ftp"), std::string::npos);
}

}  // namespace
}  // namespace miravo::media
