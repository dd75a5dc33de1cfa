// Drives the media server's request handling with a player's arbitrary bytes: the first
// byte picks the channel kind (plain HTTP, MMS over HTTP, RTSP, MMS over TCP; on demand or
// live) and how the rest is cut into receives; push ticks and clock steps run between the
// pieces, so range, pragma and play-start handling, refusals, held replies and the
// time limits all see fuzzed input. The socket object is a fake whose queue is small.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/clock.h"
#include "mediaserver/media_server.h"
#include "testing/fake_engine_components/recording_components.h"
#include "testing/fake_tcp/fake_tcp.h"

namespace {

using namespace miravo;

const char* const kKinds[] = {
    "<channel ptl=\"http\" ptlimpl=\"wm\" filesize=\"5000\" avgpacksize=\"500\" byterate=\"1000\"/>",
    "<channel ptl=\"http\" ptlimpl=\"ms_wms\" byterate=\"1000\"/>",
    "<channel ptl=\"rtsp\" ptlimpl=\"real\" byterate=\"1000\"/>",
    "<channel ptl=\"mmst\" byterate=\"1000\"/>",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  const uint8_t control = data[0];
  const uint8_t cut = data[1];
  data += 2;
  size -= 2;

  FakeClock clock;
  RecordingOutput output;
  EngineContext ctx(&clock, &output);
  ComponentBus bus;
  RecordingChannelManager cm(&ctx);
  cm.AttachTo(&bus);
  cm.RecordPacketMessages(false);
  ChannelMediaAnswers a;
  a.channel_info_xml = kKinds[control & 3];
  a.vod = (control & 4) != 0;
  a.check_stream_result = 0;
  a.packet_size = 500;
  a.packets_ahead = 100;
  a.no_vod_begin = 1;
  a.drag_first_packet = 1;
  a.byte_rate = 1000;
  a.sdp = "v=0\r\n";
  a.tag_head = {'$', 'H', 8, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0x30, 0x26};
  for (uint32_t id = 1; id <= 10; ++id) {
    std::vector<uint8_t> p(500, static_cast<uint8_t>(id));
    p[0] = '$';
    a.packets[id] = p;
  }
  cm.SetMediaAnswers(a);
  ctx.SetCurrentChannelId(Id16::FromString("f"));

  auto* tcp = new FakeTcp();
  MediaServerLimits limits;
  limits.max_connections = 2;
  limits.connector.max_held_reply_bytes = 4096;
  {
    MediaServer server(&bus, &ctx, [tcp] { return tcp; }, kDefaultListenAddress, limits);
    if (!server.Start(9906, 0)) return 0;
    tcp->queue_size[3] = (control & 8) != 0 ? 2048 : 1u << 20;
    server.OnAccept(3, FakeTcp::kListenSocket);
    const size_t step = 1 + cut % 64;
    uint32_t tick = 0;
    for (size_t at = 0; at < size; at += step) {
      const size_t n = size - at < step ? size - at : step;
      server.OnReceive(3, data + at, static_cast<uint32_t>(n));
      server.Push(tick += 3);
      clock.AdvanceMs((control & 0x10) != 0 ? 3000 : 300);
      if ((control & 0x20) != 0) tcp->Drain(3, 1000);
    }
    for (int i = 0; i < 4; ++i) server.Push(tick += 3);
    // A second and third connection: the cap makes room by closing one.
    server.OnAccept(4, FakeTcp::kListenSocket);
    server.OnAccept(5, FakeTcp::kListenSocketV6);
    server.Push(tick += 3);
  }
  delete tcp;

  uint32_t first = 0, last = 0;
  (void)ParseByteRange(std::string_view(reinterpret_cast<const char*>(data), size), control * 100u, &first, &last);
  return 0;
}
