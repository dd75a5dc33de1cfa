// Feeds arbitrary messages to the directory client's receive dispatcher, with recording
// fakes of every window and store on the bus and the real clock service and value table.
// The first byte sets the client's state (bit 0 online, bit 1 a login in progress, bit 2
// remember the password); the rest is the message, header first.
//
// Checks: nothing crashes or leaks (argument blocks included), and while the client is
// offline only commands 2, 6, 8 and 54 reach any component or window.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/byte_order.h"

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/services/clock_service.h"
#include "core/services/main_server_client.h"
#include "core/services/value_table.h"
#include "testing/fake_windows/call_log.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_windows.h"

namespace miravo {
namespace {

struct World {
  World() : windows(&clock), client(ClientDeps()), clock_service(ClockDeps()) {
    for (BusClient* c : std::initializer_list<BusClient*>{&client, &clock_service, &values, &login, &main_frame,
                                                          &working, &view, &channel_dialog, &contacts, &users,
                                                          &reader, &channels, &conferences, &server_probe}) {
      c->AttachTo(&bus);
    }
    conferences.AddSession("room");
    channels.set_group_ids({1, 2});
  }
  MainServerClient::Deps ClientDeps() {
    MainServerClient::Deps deps;
    deps.clock = &clock;
    deps.context = &context;
    deps.files = &files;
    deps.windows = &windows;
    return deps;
  }
  ClockService::Deps ClockDeps() {
    ClockService::Deps deps;
    deps.clock = &clock;
    deps.context = &context;
    deps.files = &files;
    deps.start_thread = false;
    return deps;
  }

  ComponentBus bus;
  FakeClock clock{5000};
  ClientContext context;
  CallLog log;
  WindowSystem windows;
  FakeSessionFiles files{&log};
  MainServerClient client;
  ClockService clock_service;
  ValueTable values;
  FakeLoginDialog login{&log};
  FakeMainFrame main_frame{&log};
  FakeWorkingDialog working{&log};
  FakeViewManager view{&log};
  FakeChannelDialog channel_dialog{kMainChannelDialogInstance, &log};
  FakeContactsModel contacts{&log};
  FakeUserInfoCache users{&log};
  FakeDataReader reader{&log};
  FakeChannelList channels{&log};
  FakeConferenceManager conferences{&log};
  BusClient server_probe;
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
  w->context.state.Set(online ? kStatusOnline : kStatusOffline);
  w->context.flags.Assign(~0u, false);
  w->context.flags.Assign(kFlagLoginInProgress, (mode & 2) != 0);
  w->context.flags.Assign(kFlagRememberPassword, (mode & 4) != 0);
  w->context.session.user_id.store(online ? 77 : 0);
  w->context.session.last_keepalive_reply.store(online ? 4000 : 0);
  w->log.Clear();

  // An exact-size copy so that the address checker sees any read past the message.
  std::vector<uint8_t> message(data + 1, data + size);
  w->client.OnPacket(message.data(), static_cast<uint32_t>(message.size()));

  if (!online && message.size() >= 20) {
    const uint16_t command = LoadBe16(&message[2]);
    const bool passes = command == 2 || command == 6 || command == 8 || command == 54;
    if (!passes && !w->log.Calls().empty()) std::abort();
  }
  w->windows.PumpMessages();
  return 0;
}
