// The server on real loopback sockets: players that connect, send and go while the host
// restarts and stops the server; no callback may reach a connector or a server that is
// gone (the sanitizers watch).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(MediaServerLoopbackTest, PlayersComeAndGoWhileTheServerRestartsAndStops) {
  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx(&clock, &output);
  ComponentBus bus;
  RecordingChannelManager cm(&ctx);
  cm.AttachTo(&bus);
  ChannelMediaAnswers a;
  a.channel_info_xml = "<channel ptl=\"http\" ptlimpl=\"wm\"/>";
  a.check_stream_result = 3;  // requests wait, so connectors stay busy in every push
  cm.SetMediaAnswers(a);

  for (int round = 0; round < 3; ++round) {
    auto server = std::make_unique<MediaServer>(&bus, &ctx);
    ASSERT_TRUE(server->Start(0, 0));
    uint16_t port = 0;
    server->GetPort(&port);
    ASSERT_NE(port, 0);

    // Two players connect and send a request; wait (bounded) until both are known.
    std::vector<int> fds;
    const std::string request = "GET /00000000000000000000000000000abc.asf HTTP/1.1\r\n\r\n";
    for (int i = 0; i < 2; ++i) {
      const int fd = ConnectLoopback(port);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
      fds.push_back(fd);
    }
    ASSERT_TRUE(testing::WaitUntil([&] { return server->ConnectorCount() == 2; }));

    // Players keep sending and the clock keeps pushing while the host restarts the server.
    std::atomic<bool> stop{false};
    std::thread pusher([&] {
      uint32_t tick = 0;
      while (!stop) server->Push(tick += 3);
    });
    std::thread sender([&] {
      while (!stop) {
        for (int fd : fds) (void)send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        std::this_thread::yield();
      }
    });
    EXPECT_TRUE(server->Start(0, 0));  // a restart drops the old object and its connections
    EXPECT_EQ(server->ConnectorCount(), 0u);
    server->GetPort(&port);
    const int late = ConnectLoopback(port);
    EXPECT_GE(late, 0);
    if (late >= 0) {
      EXPECT_TRUE(testing::WaitUntil([&] { return server->ConnectorCount() == 1; }));
    }
    // The threads stop before anything can end the test (a fatal check with them running
    // would abort the whole program instead of failing this test).
    stop = true;
    pusher.join();
    sender.join();
    if (late < 0) {
      for (int fd : fds) close(fd);
      FAIL() << "no connection to the restarted server";
    }
    if (round == 2) {
      // Destroyed with players still connected and sending: the destructor stops it.
      for (int fd : fds) (void)send(fd, "y", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      server.reset();
    } else {
      server->Stop();
      EXPECT_EQ(server->ConnectorCount(), 0u);
    }
    close(late);
    for (int fd : fds) close(fd);
  }
  EXPECT_GT(output.CountLog("Connector Close:"), 0u);
}

}  // namespace
}  // namespace miravo
