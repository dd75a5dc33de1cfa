// ConferenceManager: the core component {10,5} that creates and keeps the client's
// conferences. For each conference it creates one ConferenceSession, gives it the next
// instance number (100, 101, ...; never reused), attaches it as {10,6} + that number and
// maps the conference's name to the number. It starts rooms and conversations through the
// directory server, routes create replies and invitations to their session, finds a
// session by name for the directory client's notification handlers, and forwards the
// clock's ticks and the closing of all conferences to every open session.
//
// Names: a conference this client creates is first named by a new GUID text; the server's
// create reply adds the server's name for the same session. Names are never unmapped.
//
//   name map:     "guid" -> 100, "srv-name" -> 100, "invited" -> 101
//   instance set: {100, 101}   (ticked and closed; CloseAll empties it)
//   sessions:     100, 101     (owned here, alive until the manager goes)
//
// The manager reaches its sessions through the bus by identifier, as every component does;
// it owns them only so that they are freed at shutdown (each leaves the bus and releases
// its transport first).
//
// Threading: Tick (and CloseAll on a silence time-out) on the clock thread; create
// replies, invitations, Session look-ups (and CloseAll on a kick-off) on the directory
// transport's socket thread; CreateRoom and CloseAll (logout, shutdown) on the user-
// interface thread. The lock `mu_` guards the name map, the instance set and the sessions;
// it is held while a session is created and attached, and never while the manager calls a
// session, the directory client or the view manager: those calls come after unlocking, so
// StartConversation with `open_window` waits for the user-interface thread (to open the
// window) with no lock held. Lock order: manager, session, transport.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "core/net/udp_transport.h"
#include "core/api/client_state.h"
#include "core/services/conference_api.h"
#include "core/services/conference_session.h"
#include "core/services/session_files.h"

namespace miravo {

// The first instance number. wire format: do not renumber
inline constexpr uint32_t kFirstConferenceInstance = 100;

class ConferenceManager final : public BusClient, public ConferenceManagerApi {
 public:
  struct Deps {
    Clock* clock = nullptr;            // null: the system clock
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    SessionFiles* files = nullptr;     // borrowed, outlives the manager; null: no proxy
    // Makes a session's transport; null: UdpTransport::Create(clock).
    std::function<std::unique_ptr<UdpTransport>()> make_transport;
    // Names of new conferences; null: NewGuidText.
    std::function<std::string()> new_name;
  };

  explicit ConferenceManager(Deps deps);
  // Closes every open session, leaves the bus, then frees the sessions (each leaves the
  // bus and releases its transport first).
  ~ConferenceManager() override;

  // BusClient: {10,5} with instance 0 only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ConferenceManagerApi.
  void Tick(uint32_t tick) override;
  void CloseAll() override;
  uint32_t InstanceOf(std::string_view name) override;
  ConferenceSessionApi* Session(std::string_view name) override;
  std::string FindConversation(uint32_t uid, bool one_to_one_only) override;
  bool StartConversation(std::string_view topic, uint32_t uid, bool open_window) override;
  uint32_t CreateRoom(std::string_view topic, std::string_view extra) override;
  void OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name, uint32_t address,
                     uint16_t port) override;
  void OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq, uint32_t address,
                    uint16_t port) override;

  // For tests: the instances that are ticked and closed.
  std::set<uint32_t> OpenInstances();

 private:
  // Steps 1-4 of creating a session; answers its instance number.
  uint32_t CreateSessionLocked(const std::string& name, const ConferenceSessionInfo& info) REQUIRES(mu_);
  ConferenceSessionApi* SessionByInstance(uint32_t instance) const;
  // Empties the instance set and closes each session that was in it, after unlocking.
  void CloseAllOpen() EXCLUDES(mu_);

  template <class T>
  T* Find(InterfaceId id) const {
    T* api = nullptr;
    return Query(id, &api) ? api : nullptr;
  }

  Clock* const clock_;
  ClientContext* const context_;
  SessionFiles* const files_;
  std::function<std::unique_ptr<UdpTransport>()> make_transport_;
  std::function<std::string()> new_name_;

  Mutex mu_;
  uint32_t next_instance_ GUARDED_BY(mu_) = kFirstConferenceInstance;
  std::map<std::string, uint32_t, std::less<>> names_ GUARDED_BY(mu_);
  std::set<uint32_t> open_ GUARDED_BY(mu_);
  std::map<uint32_t, std::unique_ptr<ConferenceSession>> sessions_ GUARDED_BY(mu_);
};

}  // namespace miravo
