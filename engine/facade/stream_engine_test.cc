// The engine assembled from its real components, over loopback against the fake tracking
// server: server resolution and result words, a run that logs in and reports the local
// stream port, a selection that reaches the channel manager once the node registered,
// the stop sequence (media server first), and two engines in one process that do not
// share status words.
#include "engine/facade/stream_engine.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/mutex.h"
#include "engine/api/engine_ids.h"
#include "engine/log/engine_log.h"
#include "engine/net/peer_transport.h"
#include "gtest/gtest.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace cmd = tracker_cmd;
using testing::WaitUntil;

// A media server that remembers, when it is stopped, whether the session was still
// online and the channel manager still on the bus: the engine must stop it first.
class OrderMediaServer final : public BusClient, public MediaServerApi {
 public:
  OrderMediaServer(ComponentBus* bus, EngineContext* ctx) : ctx_(ctx) { AttachTo(bus); }
  ~OrderMediaServer() override { Detach(); }
  bool QueryIf(const InterfaceId* id, void** out) override {
    if (*id != kMediaServerId) return false;
    *out = static_cast<MediaServerApi*>(this);
    return true;
  }
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override {
    ids[0] = kMediaServerId;
    *count = 1;
    return true;
  }
  bool Start(uint16_t port, uint8_t search) override {
    started_port = port;
    started_search = search;
    port_ = 40123;
    return true;
  }
  void GetPort(uint16_t* port) override { *port = port_; }
  void Stop() override {
    ++stops;
    online_at_stop = ctx_->HasStatus(kStatusOnline);
    void* p = nullptr;
    channels_attached_at_stop = Query(kChannelManagerId, &p);
    port_ = 0;
  }
  void Push(uint32_t) override { ++pushes; }

  uint16_t started_port = 0;
  uint8_t started_search = 0;
  int stops = 0;
  bool online_at_stop = false;
  bool channels_attached_at_stop = false;
  std::atomic<int> pushes{0};

 private:
  EngineContext* const ctx_;
  uint16_t port_ = 0;
};

class StreamEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeTrackingServer::Start("127.0.0.1");
    ASSERT_NE(server_, nullptr);
    TrackerChannel channel;
    channel.id = TrackerIdFromHex(kChannel);
    channel.info = "<channel ptl=\"http\" vod=\"1\" byterate=\"40000\" avgpacksize=\"1000\" />";
    server_->SetChannel(channel);
  }

  std::unique_ptr<StreamEngine> MakeEngine(const std::string& bind = "127.0.0.1") {
    StreamEngineOptions o;
    o.output = &output_;
    o.own_log = false;
    o.bind_address = bind;
    o.local_addresses = {ZqDns2UL(bind.c_str())};
    o.media_server_factory = [this](ComponentBus* bus, EngineContext* ctx) {
      auto media = std::make_unique<OrderMediaServer>(bus, ctx);
      media_ = media.get();
      MediaServerParts parts;
      parts.api = media.get();
      parts.client = std::move(media);
      return parts;
    };
    return std::make_unique<StreamEngine>(std::move(o));
  }

  static constexpr char kChannel[] = "00112233445566778899aabbccddeeff";
  std::unique_ptr<FakeTrackingServer> server_;
  RecordingOutput output_;
  OrderMediaServer* media_ = nullptr;
};

TEST_F(StreamEngineTest, SetServerAnswersFailArgForMissingOrUnresolvableServers) {
  auto engine = MakeEngine();
  struct Case {
    const char* host;
    uint16_t port;
    const char* result;
  } cases[] = {
      {"", 7000, kResultFailArg},
      {"127.0.0.1", 0, kResultFailArg},
      {"no-such-host.invalid", 7000, kResultFailArg},
      {"7000", 9906, kResultFailArg},  // a bare number is not an address
      {"127.1", 9906, kResultFailArg},  // nor a shortened dotted form
      {"127.0.0.1", 7000, kResultSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine->SetServer(c.host, c.port), c.result) << c.host << ":" << c.port;
  }
  EXPECT_EQ(engine->server_address(), ZqDns2UL("127.0.0.1"));
  EXPECT_EQ(engine->server_port(), 7000);
  // An unresolvable host clears the address but keeps the port.
  EXPECT_EQ(engine->SetServer("no-such-host.invalid", 1234), kResultFailArg);
  EXPECT_EQ(engine->server_address(), 0u);
  EXPECT_EQ(engine->server_port(), 7000);
}

TEST_F(StreamEngineTest, WithoutInitRunFailsAndTheOtherOperationsSucceedDoingNothing) {
  auto engine = MakeEngine();
  ASSERT_EQ(engine->SetServer(server_->address(), server_->port()), kResultSuccess);
  EXPECT_EQ(engine->Run(), kResultFailInitNetServer);
  EXPECT_EQ(engine->SelectChannel(kChannel), kResultSuccess);
  EXPECT_EQ(engine->Stop(), kResultSuccess);
  EXPECT_EQ(server_->Count(cmd::kLogin), 0u);
  EXPECT_EQ(media_->started_port, 0);
}

TEST_F(StreamEngineTest, RunLogsInReportsTheStreamPortAndSelectsTheChannel) {
  auto engine = MakeEngine();
  engine->Init("/opt/miravo");
  EXPECT_EQ(media_->started_port, kEngineMediaPort);
  EXPECT_EQ(media_->started_search, 1);
  EXPECT_FALSE(engine->IsSameServer(server_->address(), server_->port()));  // offline

  ASSERT_EQ(engine->SetServer(server_->address(), server_->port()), kResultSuccess);
  // Selected before the run: the session keeps it until the node is registered.
  EXPECT_EQ(engine->SelectChannel(std::string(kChannel) + "01234567"), kResultSuccess);
  ASSERT_EQ(engine->Run(), kResultSuccess);
  EXPECT_EQ(output_.CountLog("Local Stream Port:40123"), 1u);
  EXPECT_EQ(output_.CountLog("Server IP:127.0.0.1,Port:" + std::to_string(server_->port())), 1u);
  EXPECT_EQ(output_.CountLog("Client ID:" + engine->context().LocalNodeId().ToString()), 1u);
  ASSERT_TRUE(WaitUntil([&] { return engine->context().HasStatus(kStatusOnline); }));
  EXPECT_TRUE(engine->IsSameServer(server_->address(), server_->port()));
  EXPECT_FALSE(engine->IsSameServer(server_->address(), server_->port() + 1));

  // A 40-character channel text selects the id of its first 32 characters.
  ASSERT_TRUE(WaitUntil([&] { return engine->context().CurrentChannelId() == Id16::FromString(kChannel); }));
  ASSERT_TRUE(server_->WaitForCount(cmd::kReadInfo, 1));
  EXPECT_GT(media_->pushes.load(), 0);  // the engine clock reaches the media server

  EXPECT_EQ(engine->Stop(), kResultSuccess);
  EXPECT_TRUE(server_->WaitForCount(cmd::kLogoff, 3));
  EXPECT_EQ(engine->context().SelfStatus().load(), 0u);
  EXPECT_EQ(engine->context().SessionFlags().load(), 0u);
  EXPECT_FALSE(engine->IsSameServer(server_->address(), server_->port()));

  // Run again after Stop: the transport reopens and a new node id is made.
  const Id16 first_id = engine->context().LocalNodeId();
  ASSERT_EQ(engine->Run(), kResultSuccess);
  EXPECT_NE(engine->context().LocalNodeId(), first_id);
  ASSERT_TRUE(WaitUntil([&] { return engine->context().HasStatus(kStatusOnline); }));

  engine->Uninit();
  EXPECT_EQ(media_->stops, 1);
  EXPECT_TRUE(media_->online_at_stop);              // stopped before the log-off
  EXPECT_TRUE(media_->channels_attached_at_stop);   // and before anything left the bus
  EXPECT_EQ(engine->context().SelfStatus().load(), 0u);
  EXPECT_EQ(output_.CountLog("Ctrl Uninit..."), 1u);
  engine->Uninit();  // a second one does nothing
  EXPECT_EQ(media_->stops, 1);
}

TEST_F(StreamEngineTest, TwoEnginesInOneProcessKeepTheirOwnStatus) {
  auto a = MakeEngine("127.0.0.1");
  a->Init("");
  auto b = MakeEngine("127.0.0.1");  // never initialised: like a refused second control
  ASSERT_EQ(a->SetServer(server_->address(), server_->port()), kResultSuccess);
  ASSERT_EQ(a->Run(), kResultSuccess);
  ASSERT_TRUE(WaitUntil([&] { return a->context().HasStatus(kStatusOnline); }));
  EXPECT_EQ(b->Stop(), kResultSuccess);
  EXPECT_TRUE(a->context().HasStatus(kStatusOnline));
  EXPECT_NE(a->context().SelfStatus().load(), 0u);
  b.reset();
  EXPECT_TRUE(a->context().HasStatus(kStatusOnline));
}

TEST_F(StreamEngineTest, AnEngineThatOwnsTheLogWritesAndClosesTheProcessLog) {
  const TempDir log_dir("engine-log");
  const std::string& folder = log_dir.path();
  EngineLog::SetFolder(folder);
  {
    StreamEngineOptions o;
    o.bind_address = "127.0.0.1";
    o.media_server_factory = [](ComponentBus* bus, EngineContext* ctx) {
      auto media = std::make_unique<OrderMediaServer>(bus, ctx);
      MediaServerParts parts;
      parts.api = media.get();
      parts.client = std::move(media);
      return parts;
    };
    StreamEngine engine(std::move(o));
    engine.Init("");
    ASSERT_EQ(engine.SetServer(server_->address(), server_->port()), kResultSuccess);
    ASSERT_EQ(engine.Run(), kResultSuccess);
    EXPECT_EQ(engine.LogFileName().rfind(folder, 0), 0u) << engine.LogFileName();
  }  // the destructor uninitialises: the log is closed
  const std::string path = EngineLog::FileName();
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("Ctrl Init..."), std::string::npos) << path;
  EXPECT_NE(text.str().find("Local Stream Port:40123"), std::string::npos);
  EXPECT_NE(text.str().find("Ctrl Uninit..."), std::string::npos);
  EngineLog::SetFolder("");
}

}  // namespace
}  // namespace miravo
