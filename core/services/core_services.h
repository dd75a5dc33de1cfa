// CoreServices: the aggregate that owns the core components of the main client, by value
// in this order: MainServerClient {10,1}, ClockService {10,3} (its thread starts in the
// constructor), ValueTable {10,4} and the conference manager {10,5} (ConferenceManager,
// or what the options' factory makes).
// On the bus the aggregate itself is a listener only.
//
// Start-up: construct after the ComponentBus; AttachTo(bus); AttachMembers() attaches the
// members in the order above. Shutdown: the destructor first stops the clock thread and the
// directory client's deliveries (so no tick and no received message can reach a member
// being destroyed), then destroys the conference manager, the value table, the clock
// service and the directory client (its transport released) in that order; each member
// leaves the bus in its own destructor.
//
// Threading: construction, AttachMembers and destruction on the UI thread.
#pragma once

#include <functional>
#include <memory>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/net/udp_transport.h"
#include "core/api/client_state.h"
#include "core/services/clock_service.h"
#include "core/services/main_server_client.h"
#include "core/services/session_files.h"
#include "core/services/value_table.h"
#include "platform/win/window_system.h"

namespace miravo {

class CoreServices final : public BusClient {
 public:
  struct Options {
    Clock* clock = nullptr;            // null: the system clock
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    SessionFiles* files = nullptr;     // borrowed; null: the local store (LocalStoreFiles)
    WindowSystem* windows = nullptr;   // null: WindowSystem::Default()
    std::function<std::unique_ptr<UdpTransport>()> make_transport;  // null: the real one
    std::function<int(uint8_t*, int)> local_macs;                    // null: the real one
    bool start_clock_thread = true;  // false: the owner drives clock_service().Tick()
    // Makes the conference manager (a BusClient providing {10,5}, or null for none); null:
    // a ConferenceManager on the clock, context and files above, whose sessions make their
    // transports with UdpTransport::Create.
    std::function<std::unique_ptr<BusClient>()> make_conference_manager;
  };

  explicit CoreServices(Options options);
  ~CoreServices() override;

  // Attaches every member to the aggregate's bus, in order.
  void AttachMembers();

  MainServerClient& main_server_client() { return client_; }
  ClockService& clock_service() { return clock_; }
  ValueTable& value_table() { return values_; }
  BusClient* conference_manager() { return conferences_.get(); }

 private:
  std::unique_ptr<SessionFiles> owned_files_;
  MainServerClient client_;
  ClockService clock_;
  ValueTable values_;
  std::unique_ptr<BusClient> conferences_;
};

}  // namespace miravo
