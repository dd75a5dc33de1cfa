// Two whole engines, peer to peer, over loopback: engine A fetches an ffmpeg-made channel
// from the fake tracking server; engine B, told of A by the server's node list, fetches
// the same channel and serves it to curl. The bytes curl gets must be the source file's.
// Where they come from is counted at the fixture, which counts the packet bytes it
// serves itself: once A holds the channel the fixture stops acting as a data node (no
// ranges, no packets, as a tracker that leaves the data to the channel's nodes), so B's
// bytes can only have come from A. While the fixture still serves, B's share between the
// two follows how fast each answers (the fixture at once, A through its paced transport),
// which a loaded machine tips either way; the benchmark reports those shares. A second
// case loses 5 % of B's datagrams (both directions) on purpose, and the stream must still
// arrive whole. A live channel held by A plays through B over MMS over HTTP frame for
// frame. curl and ffmpeg are required: a missing one fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/channel/channel_manager.h"
#include "testing/engine_harness/engine_harness.h"
#include "testing/engine_harness/random_datagram_loss.h"
#include "testing/media/media_files.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

// Generous bound for an engine to hold a few seconds of channel on loopback.
constexpr std::chrono::milliseconds kFetchBound{40000};

class StreamEnginePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Many packets (about 60), so B asks A many times over.
    h_ = EngineHarness::Start({.kind = AsfChannelKind::kOnDemandHttp, .channel_id = "9ee7", .media_seconds = 6},
                              &error);
    ASSERT_NE(h_, nullptr) << error;
    ASSERT_GT(h_->channel().packets.size(), 20u);
  }

  // Whether engine `i` holds every packet of the channel.
  bool HoldsAll(size_t i) {
    ChannelManager& c = h_->engine(i).Channels();
    for (const auto& [id, bytes] : h_->channel().packets) {
      if (!c.HasPacket(id)) return false;
    }
    return true;
  }

  // The body curl reads from engine `i`'s media server; empty with the reason in `error`.
  std::vector<uint8_t> Fetch(size_t i, std::string* error) {
    const std::string path = h_->dir() + "/fetched" + std::to_string(i) + ".asf";
    std::string out;
    const int status =
        RunCommand("timeout 90 curl -sS --max-time 80 -o '" + path + "' '" + h_->HttpUrl(i) + "' 2>&1", &out);
    std::vector<uint8_t> body;
    if (status != 0 || !ReadBinaryFile(path, &body)) *error = "curl failed (status " + std::to_string(status) + "): " + out;
    return body;
  }

  // Starts A, lets it fetch the whole channel, then the fixture stops serving data and B
  // starts with `loss` on its socket; B's player gets the channel through B. Answers the
  // packet bytes the fixture served after A was done.
  uint64_t FetchThroughSecondEngine(DatagramLoss* loss) {
    EXPECT_TRUE(testing::WaitUntil([&] { return HoldsAll(0); }, kFetchBound)) << "engine A never held the channel";
    const uint64_t served_to_a = h_->server().PacketBytesServed();
    EXPECT_GE(served_to_a, h_->media().size());
    for (const uint16_t cmd : {tracker_cmd::kQueryRange, tracker_cmd::kRequestPackets,
                               tracker_cmd::kRequestPacketList}) {
      h_->server().SetSilentFor(cmd, true);
    }

    std::string error;
    const int b = h_->AddEngine({.datagram_loss = loss}, &error);
    EXPECT_EQ(b, 1) << error;
    if (b != 1) return 0;
    const std::vector<uint8_t> body = Fetch(1, &error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(body.size(), h_->media().size());
    EXPECT_TRUE(body == h_->media()) << "engine B served other bytes than the source's";
    return h_->server().PacketBytesServed() - served_to_a;
  }

  // Declared before the harness, whose engines borrow it: it outlives them.
  RandomDatagramLoss loss_{0.05, /*seed=*/20261217};
  std::unique_ptr<EngineHarness> h_;
};

TEST_F(StreamEnginePeerTest, ASecondEngineServesTheChannelByteExactFetchedFromTheFirst) {
  EXPECT_EQ(FetchThroughSecondEngine(nullptr), 0u) << "engine B took packets from the server";
}

TEST_F(StreamEnginePeerTest, FivePercentDatagramLossOnTheSecondEngineStillDeliversTheChannelByteExact) {
  EXPECT_EQ(FetchThroughSecondEngine(&loss_), 0u) << "engine B took packets from the server";
  EXPECT_GT(loss_.dropped(), 0u);
  EXPECT_LT(loss_.dropped(), loss_.seen() / 10);
}

// A live channel (MMS over HTTP) that engine A holds reaches a player of engine B frame
// for frame: B takes the stream header from the server's tag head and the data packets
// from A and the server. (The share is checked on the longer channel above: a short one
// leaves it to the first few request cycles.)
TEST(StreamEnginePeerLiveTest, ALiveChannelHeldByTheFirstEnginePlaysThroughTheSecondFrameForFrame) {
  std::string error;
  auto h = EngineHarness::Start({.kind = AsfChannelKind::kLiveWms, .channel_id = "11fe7", .media_seconds = 6},
                                &error);
  ASSERT_NE(h, nullptr) << error;
  ChannelManager& a = h->engine(0).Channels();
  ASSERT_TRUE(testing::WaitUntil([&] {
    for (const auto& [id, bytes] : h->channel().packets) {
      if (!a.HasPacket(id)) return false;
    }
    return true;
  }, kFetchBound));
  ASSERT_EQ(h->AddEngine({}, &error), 1) << error;

  // As the road test: everything but the file's last frame arrives from a live stream.
  const std::string want = FrameChecksums(h->media_path());
  const size_t last_line = want.rfind('\n', want.size() - 2) + 1;
  size_t video = 0, audio = 0;
  for (size_t at = 0; at < last_line; at = want.find('\n', at) + 1) (want[at] == '0' ? video : audio)++;
  const std::string limit = "-frames:0 " + std::to_string(video) + " -frames:1 " + std::to_string(audio);
  EXPECT_EQ(FrameChecksums(h->MmshUrl(1), limit), want.substr(0, last_line));
}

}  // namespace
}  // namespace miravo
