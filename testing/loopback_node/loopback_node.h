// One engine's network layer for loopback tests: a transport bound to its own address
// (with its threads), a server session whose clock the test ticks by hand, a self-address
// store, and recording stand-ins for the channel manager and the media server, all on the
// node's own bus. `Links` is the node link manager: a recording one, or the real one.
//
// Threading: the test's thread drives it; the transport's threads deliver datagrams.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/net/engine_context.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "engine/net/server_session.h"
#include "platform/net/zq_net.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"

namespace miravo {

template <class Links>
struct LoopbackEngineNode {
  LoopbackEngineNode(FakeClock* clock, const std::string& address, const FakeTrackingServer& server)
      : ctx(clock, &output), links(MakeLinks(&ctx)) {
    ctx.SetLocalAddresses({ZqDns2UL(address.c_str())});
    ctx.SetLocalNodeId(Id16::New(clock));
    PeerTransportOptions options;
    options.bind_address = address;
    transport = std::make_unique<PeerTransport>(&ctx, options);
    session = std::make_unique<ServerSession>(&ctx, ServerSessionOptions{.start_clock = false});
    for (BusClient* c : std::initializer_list<BusClient*>{transport.get(), session.get(), &store, &channels,
                                                          &links, &media}) {
      c->AttachTo(&bus);
    }
    opened = transport->Open(ZqDns2UL(server.address().c_str()), server.port());
    (void)transport->GetLocalPort(&port);
  }

  // The transport's threads end first: a reply still in flight must not reach a component
  // that is being destroyed.
  ~LoopbackEngineNode() {
    transport.reset();
    session.reset();
  }

  // One second passes: the clock moves and the tenth tick runs.
  void Second(FakeClock* clock) {
    clock->AdvanceMs(1000);
    tick += 10;
    session->clock().Tick(tick);
  }

  static Links MakeLinks(EngineContext* ctx) {
    if constexpr (std::is_constructible_v<Links, EngineContext*>) {
      return Links(ctx);
    } else {
      return Links();
    }
  }

  RecordingOutput output;
  EngineContext ctx;
  ComponentBus bus;
  SelfAddressStore store;
  RecordingChannelManager channels{&ctx};
  Links links;
  RecordingMediaServer media;
  std::unique_ptr<PeerTransport> transport;
  std::unique_ptr<ServerSession> session;
  bool opened = false;
  uint16_t port = 0;
  uint32_t tick = 0;
};

}  // namespace miravo
