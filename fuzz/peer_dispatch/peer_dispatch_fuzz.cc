// Fuzz target of the transport's receive path: datagrams from the tracking server, from
// peers and from the server's address on another port go through Dispatch (fragment
// reassembly, sender rules, every command's decoder and handler) with recording stand-ins
// on the bus, except the node links and the channel manager: a real node link manager
// holds a link to the peer (id "a1", public) and one through the server (id "a2"), stepped
// after every datagram, so pings and replies drive its state machine; a real channel
// manager has channel "c1" selected and steps its tick after every datagram, so channel
// information, media description, tag head, node lists, range replies, packet requests and
// packet data reach its handlers. The socket is a fake UDP object: nothing reaches the network, and what the
// handlers send (ping echoes, hole-punching pings) goes through the send queue and is
// dropped after each datagram.
//
// Input: records of [u8 source][u16 length, big-endian][length bytes]; source % 3 picks
// the server, a peer or the server's other port. Datagrams outside the receive limits
// (12..1084 bytes) are skipped as the socket callback skips them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "engine/channel/channel_manager.h"
#include "engine/net/node_link_manager.h"
#include "engine/net/peer_transport.h"
#include "engine/net/self_address_store.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_udp/fake_udp_client.h"

namespace {

using namespace miravo;

constexpr uint32_t kServer = 0x0101010A;
constexpr uint16_t kServerPort = 7000;

struct Engine {
  Engine() {
    ctx.SetLocalNodeId(Id16::FromString("11"));
    ctx.SetCurrentChannelId(Id16::FromString("c1"));
    PeerTransportOptions options;
    options.start_threads = false;
    transport = std::make_unique<PeerTransport>(&ctx, options);
    for (BusClient* c : std::initializer_list<BusClient*>{transport.get(), &links, &store, &channels, &session}) {
      c->AttachTo(&bus);
    }
    channels.SelectChannel(Id16::FromString("c1"));
    store.SetText("<addrs n=\"p\" id=\"11\"><a i=\"10.1.1.1\" p=\"7100\" m=\"1\"/></addrs>");
    store.SetAddress(0x0101010A, 7100);
    links.AddNode(Id16::FromString("a1"), "<addrs n=\"p\"><a i=\"10.2.2.2\" p=\"7000\" m=\"1\"/></addrs>");
    links.AddNode(Id16::FromString("a2"), "<addrs n=\"r\"><a i=\"10.3.3.3\" p=\"7000\" m=\"1\"/></addrs>");
  }
  // Declared first: the transport's socket comes from it and is released before it goes.
  FakeUdpFactory factory;
  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx{&clock, &output};
  ComponentBus bus;
  NodeLinkManager links{&ctx};
  SelfAddressStore store;
  RecordingServerSession session;
  std::unique_ptr<PeerTransport> transport;
  // Declared last: it leaves the bus before the others go.
  ChannelManager channels{&ctx};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine engine;
  if (!engine.transport->Open(kServer, kServerPort)) std::abort();
  if (!engine.links.ConnectNode(Id16::FromString("a1")) || !engine.links.ConnectNode(Id16::FromString("a2"))) {
    std::abort();
  }
  size_t pos = 0;
  uint32_t tick = 2;
  while (pos + 3 <= size) {
    const uint8_t source = data[pos] % 3;
    const size_t length = static_cast<size_t>(data[pos + 1]) << 8 | data[pos + 2];
    pos += 3;
    const size_t n = length < size - pos ? length : size - pos;
    std::vector<uint8_t> datagram(data + pos, data + pos + n);
    pos += n;
    if (datagram.size() < kPacketHeaderSize || datagram.size() > kMaxReceiveLength) continue;
    const uint32_t addr = source == 1 ? 0x0202020A : kServer;
    const uint16_t port = source == 2 ? kServerPort + 1 : kServerPort;
    engine.transport->Dispatch(addr, port, datagram.data(), static_cast<uint32_t>(datagram.size()));
    engine.links.OnSecond(0);
    engine.channels.OnTick(tick);
    tick += 2;  // every tick runs the request cycle
    engine.transport->SendPass();
    (void)engine.factory.last()->TakeSent();
    engine.clock.AdvanceMs(1000);
  }
  if (!engine.channels.CheckInvariant()) std::abort();
  engine.session.Clear();
  return 0;
}
