// Feeds arbitrary messages from a conference server to a session's receive path, with a
// recording conversation window and view manager on the bus. The first byte sets the
// scene (bit 0 online, bit 1 the session is a room, bit 2 the window is on the bus); the
// rest is the message, header first.
//
// Checks: nothing crashes or leaks; while the client is offline nothing reaches a window;
// a room without its pane never asks for a window; only commands 0x8071, 114 and 0x8073
// reach the window at all.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/byte_order.h"

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/services/conference_session.h"
#include "testing/fake_windows/call_log.h"
#include "testing/fake_windows/fake_windows.h"

namespace miravo {
namespace {

constexpr uint32_t kInstance = 100;

struct World {
  World() : session(Deps()) {
    session.SetInstance(kInstance);
    session.AttachTo(&bus);
    view.AttachTo(&bus);
  }
  ConferenceSession::Deps Deps() {
    ConferenceSession::Deps deps;
    deps.clock = &clock;
    deps.context = &context;
    deps.make_transport = [] { return std::unique_ptr<UdpTransport>(); };
    return deps;
  }

  ComponentBus bus;
  FakeClock clock{5000};
  ClientContext context;
  CallLog log;
  ConferenceSession session;
  FakeViewManager view{&log};
  FakeConferenceWindow window{kInstance, &log};
};

World* TheWorld() {
  static World* world = new World();
  return world;
}

}  // namespace
}  // namespace miravo

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace miravo;
  if (size < 1) return 0;
  World* w = TheWorld();
  const uint8_t mode = data[0];
  const bool online = (mode & 1) != 0;
  const bool room = (mode & 2) != 0;
  const bool window = (mode & 4) != 0;
  w->context.state.Set(online ? kStatusOnline : kStatusOffline);
  ConferenceSessionInfo info;
  info.id = "conf";
  info.kind = room ? kConferenceRoom : kConferenceConversation;
  info.state = static_cast<int32_t>(ConferenceState::kMemberList);
  w->session.SetInfo(info);
  if (window) {
    w->window.AttachTo(&w->bus);
  } else {
    w->window.Detach();
  }
  w->log.Clear();

  // An exact-size copy so that the address checker sees any read past the message.
  std::vector<uint8_t> message(data + 1, data + size);
  w->session.HandlePacket(message.data(), static_cast<uint32_t>(message.size()));

  const std::vector<std::string> calls = w->log.Calls();
  if (!online && !calls.empty()) std::abort();
  if (room && !window && !calls.empty()) std::abort();
  if (!calls.empty()) {
    if (message.size() < 20) std::abort();
    const uint16_t command = LoadBe16(&message[2]);
    if (command != 0x8071 && command != 114 && command != 0x8073) std::abort();
  }
  return 0;
}
