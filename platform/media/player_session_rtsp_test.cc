// The player session plays the RTSP channel (RDT interleaved on TCP) of a whole engine fed
// by the tracking server fixture, as the RealPlayer view does: the channel is an
// ffmpeg-made rv20 + real_144 file turned into the channel's SDP and stored RDT frames,
// and the first pictures decoded equal those ffmpeg decodes from the file. The rebuilding of the RealMedia stream from
// the SDP and the RDT packets is checked on its own as well.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QObject>

#include <thread>

#include "base/byte_order.h"
#include "platform/media/player_session.h"
#include "platform/media/real_session.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/media/media_files.h"
#include "testing/media/realmedia_channel.h"
#include "testing/player/player_test_util.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::media {
namespace {

constexpr const char* kChannel = "4ea1";

class PlayerSessionRtspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file_path_ = dir_ + "/channel.rm";
    std::string error;
    ASSERT_TRUE(MakeTestRealMedia(file_path_, &error)) << error;
    std::vector<uint8_t> file;
    ASSERT_TRUE(ReadBinaryFile(file_path_, &file));
    ASSERT_TRUE(RealMediaToRdtChannel(file, &channel_, &error)) << error;
    reference_ = FfmpegVideoMd5s(file_path_);
    ASSERT_EQ(reference_.size(), 30u);

    TrackerChannel channel;
    channel.id = TrackerIdFromHex(kChannel);
    channel.info = "<channel ptl=\"rtsp\" ptlimpl=\"real\" vod=\"0\" havesdp=\"1\" />";
    channel.sdp = channel_.sdp;
    for (size_t i = 0; i < channel_.frames.size(); ++i) channel.packets[static_cast<uint32_t>(i + 1)] = channel_.frames[i];
    EngineHarnessOptions options;
    options.channel_id = kChannel;
    options.channel = std::move(channel);
    harness_ = EngineHarness::Start(options, &error);
    ASSERT_NE(harness_, nullptr) << error;
  }
  void TearDown() override {
    session_.reset();
    harness_.reset();
  }
  void MakeSession() {
    PlayerTuning t;
    t.realtime = false;
    t.hash_frames = true;
    t.buffer_target_ms = 500;
    session_ = std::make_unique<PlayerSession>(QtPoster(&context_), &listener_, nullptr,
                                               std::make_unique<NullAudioSink>(), SystemClock::Default(), t);
    session_->SetFrameObserver([this](const DecodedFrame& f) { frames_.Add(f); });
  }

  TempDir temp_{"miravo-media"};
  std::string dir_ = temp_.path();
  std::string file_path_;
  RdtChannel channel_;
  std::vector<std::string> reference_;
  std::unique_ptr<EngineHarness> harness_;

  QObject context_;
  RecordingListener listener_;
  FrameRecorder frames_;
  std::unique_ptr<PlayerSession> session_;
};

// A live channel does not end, so the first 25 of its 30 pictures are compared.
TEST_F(PlayerSessionRtspTest, RealMediaChannelDecodesAsFfmpegDecodesTheFile) {
  MakeSession();
  session_->Open("rtsp://127.0.0.1:" + std::to_string(harness_->media_port()) + "/" +
                     Id16::FromString(kChannel).ToString() + ".rm",
                 PlayerKind::kReal);
  ASSERT_TRUE(PumpUntil([&] { return frames_.VideoCount() >= 25; })) << listener_.Names();
  EXPECT_EQ(Md5s(frames_.Video(), 25), std::vector<std::string>(reference_.begin(), reference_.begin() + 25));
  ASSERT_TRUE(PumpUntil([&] { return listener_.Saw(PlayerState::kPlaying); })) << listener_.Names();
  EXPECT_TRUE(listener_.info.has_audio);
  EXPECT_EQ(listener_.info.width, 160);
  EXPECT_TRUE(listener_.errors.empty());
}

class RealSessionTest : public ::testing::Test {};

// No server on the port, or a URL that is not rtsp: an error, not a hang.
TEST_F(RealSessionTest, ConnectFailsCleanlyWithoutAServer) {
  // A port held by a socket that does not listen: connecting is refused.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string error;
  bool not_real = true;
  EXPECT_EQ(RealSession::Connect("rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x.rm", nullptr,
                                 &error, &not_real),
            nullptr);
  ::close(held);
  EXPECT_FALSE(not_real);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(RealSession::Connect("http://127.0.0.1/x", nullptr, &error, &not_real), nullptr);
}

// An RTSP server whose options carry no RealMedia challenge is told apart, so the player
// can take it another way.
TEST_F(RealSessionTest, ServerWithoutChallengeIsNotRealMedia) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string request;
  std::thread server([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char byte = 0;
    while (request.find("\r\n\r\n") == std::string::npos && ::recv(c, &byte, 1, 0) == 1) request.push_back(byte);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY\r\n\r\n";
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(c);
  });
  std::string error;
  bool not_real = false;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/a.rm";
  EXPECT_EQ(RealSession::Connect(url, nullptr, &error, &not_real), nullptr);
  server.join();
  ::close(listener);
  EXPECT_TRUE(not_real) << error;
  EXPECT_EQ(request.rfind("OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n", 0), 0u) << request;
}

TEST_F(RealSessionTest, SdpStreamsCarryTheirHeaders) {
  const std::string sdp =
      "v=0\r\nm=video 0 RTP/AVP 101\r\na=control:streamid=0\r\na=rtpmap:101 x-pn-realvideo/1000\r\n"
      "a=AvgBitRate:integer;200000\r\na=OpaqueData:buffer;\"AAAAIlZJRE8=\"\r\n"
      "m=audio 0 RTP/AVP 102\r\na=control:streamid=1\r\na=mimetype:string;\"audio/x-pn-realaudio\"\r\n"
      // MLTI: 2 rules -> headers 1 and 0; 2 headers "ab" and "xyz"; rule 0 takes "xyz".
      "a=OpaqueData:buffer;\"TUxUSQACAAEAAAACAAAAAmFiAAAAA3h5eg==\"\r\n";
  std::vector<RealSdpStream> streams;
  ASSERT_TRUE(ParseRealSdp(sdp, &streams));
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].number, 0);
  EXPECT_EQ(streams[0].mime, "video/x-pn-realvideo");
  EXPECT_EQ(streams[0].avg_bit_rate, 200000u);
  EXPECT_EQ(streams[0].header, (std::vector<uint8_t>{0, 0, 0, 0x22, 'V', 'I', 'D', 'O'}));
  EXPECT_EQ(streams[1].number, 1);
  EXPECT_EQ(streams[1].mime, "audio/x-pn-realaudio");
  EXPECT_EQ(streams[1].header, (std::vector<uint8_t>{'x', 'y', 'z'}));

  // A stream without a header, or an MLTI header pointing past its end, is refused.
  streams.clear();
  EXPECT_FALSE(ParseRealSdp("m=video 0 RTP/AVP 101\r\na=control:streamid=0\r\n", &streams));
  EXPECT_FALSE(ParseRealSdp("m=video 0 RTP/AVP 101\r\na=OpaqueData:buffer;\"TUxUSQABAAUAAQ==\"\r\n", &streams));
  EXPECT_FALSE(ParseRealSdp("", &streams));
  EXPECT_TRUE(streams.empty());
}

TEST_F(RealSessionTest, RdtDataPacketsBecomeRealMediaPackets) {
  // Stored frame layout of the channel: need-reliable flag, set 1, sequence 7, not a key
  // frame, timestamp 0x1234, reliable sequence, 3 data bytes.
  const uint8_t rdt[] = {0x42, 0, 7, 1, 0, 0, 0x12, 0x34, 0, 7, 'a', 'b', 'c'};
  std::vector<uint8_t> out;
  ASSERT_TRUE(RdtToRealMedia(rdt, sizeof(rdt), &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 15, 0, 1, 0, 0, 0x12, 0x34, 0, 0, 'a', 'b', 'c'}));

  // With the length included (and bytes after it that are not this packet's), a key frame
  // of set 0 without the reliable sequence.
  const uint8_t with_length[] = {0x80, 0, 1, 0, 11, 0, 0, 0, 0, 5, 'z', 'q', 'q'};
  out.clear();
  ASSERT_TRUE(RdtToRealMedia(with_length, sizeof(with_length), &out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 13, 0, 0, 0, 0, 0, 5, 0, 2, 'z'}));

  // Control packets and packets too short for their fields give nothing.
  const uint8_t control[] = {0x00, 0xFF, 0x08, 0, 6, 0};
  const uint8_t short_packet[] = {0x40, 0, 1, 0, 0, 0};
  const uint8_t bad_length[] = {0x80, 0, 1, 0, 40, 0, 0, 0, 0, 5};
  out.clear();
  EXPECT_FALSE(RdtToRealMedia(control, sizeof(control), &out));
  EXPECT_FALSE(RdtToRealMedia(short_packet, sizeof(short_packet), &out));
  EXPECT_FALSE(RdtToRealMedia(bad_length, sizeof(bad_length), &out));
  EXPECT_TRUE(out.empty());
}

TEST_F(RealSessionTest, HeadIsARealMediaFileHead) {
  RealSdpStream s;
  s.number = 3;
  s.mime = "video/x-pn-realvideo";
  s.header = {1, 2, 3};
  const std::vector<uint8_t> head = RealMediaHead({s});
  constexpr uint32_t kMdpr = 10 + 30 + 2 + 20 + 4 + 3;  // chunk head, fields, mime, header
  ASSERT_EQ(head.size(), 18u + 50 + kMdpr + 18);
  EXPECT_EQ(std::string(head.begin(), head.begin() + 4), ".RMF");
  EXPECT_EQ(std::string(head.begin() + 18, head.begin() + 22), "PROP");
  EXPECT_EQ(LoadBe32(head.data() + 18 + 42), 18u + 50 + kMdpr);  // data offset
  EXPECT_EQ(std::string(head.begin() + 68, head.begin() + 72), "MDPR");
  EXPECT_EQ(LoadBe32(head.data() + 68 + 4), kMdpr);
  EXPECT_EQ(LoadBe16(head.data() + 68 + 10), 3);  // stream number
  EXPECT_EQ(std::string(head.end() - 18, head.end() - 14), "DATA");
}

}  // namespace
}  // namespace miravo::media
