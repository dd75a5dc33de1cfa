// A media server for stream tests: the server on a fake socket object (nothing listens),
// the recording channel manager on its bus, a fake clock, and helpers that drive it the
// way the socket object and the engine clock would: accept, receive, push ticks, and take
// what was sent. Test fixtures derive from it next to ::testing::Test; the members keep
// the names the tests use.
//
// Threading: the test's thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/net/engine_context.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tcp/fake_tcp.h"

namespace miravo {

class MediaServerFixture {
 protected:
  MediaServerFixture();
  ~MediaServerFixture();

  // Listens on the stream port of the fake object; false when that fails.
  [[nodiscard]] bool StartServer() { return server_->Start(kDefaultStreamPort, 1); }
  // A player connects on `socket` (through the IPv4 listener).
  void Connect(ZqSocket socket) { server_->OnAccept(socket, FakeTcp::kListenSocket); }
  // The player on `socket` sends `bytes`.
  void Receive(ZqSocket socket, const std::string& bytes);
  // One push of the engine clock (every third tick).
  void Tick() { server_->Push(tick_ += 3); }
  // Everything sent on `socket` since the last take, in one text, or one entry per send.
  std::string Take(ZqSocket socket) { return tcp_->Take(socket); }
  std::vector<std::string> TakeSends(ZqSocket socket);
  // The state that the protocol stream `S` of `socket` keeps (S::State{}, no state of
  // the stream, when there is no such connection or its stream is not an `S`).
  template <class S>
  typename S::State StreamState(ZqSocket socket) {
    typename S::State state{};
    server_->WithConnector(socket, [&](const Connector& c) {
      if (const auto* stream = dynamic_cast<const S*>(c.stream())) state = stream->state();
    });
    return state;
  }

  FakeClock clock_;
  RecordingOutput output_;
  EngineContext ctx_;
  ComponentBus bus_;
  RecordingChannelManager cm_;
  FakeTcp* tcp_ = new FakeTcp();  // owned; freed after the server
  std::unique_ptr<MediaServer> server_;
  uint32_t tick_ = 0;
};

}  // namespace miravo
