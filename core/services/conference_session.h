// ConferenceSession: one conference of the logged-in user, a conversation or a room, on
// the bus as {10,6} + its instance number. It keeps the conference's record
// (ConferenceSessionInfo), owns its own reliable UDP transport to the conference server
// that the directory server named, sends keepalives and chat messages over it, receives
// chat messages and send results from it, applies the membership notifications that the
// directory client hands it, and reports every event to its window: the provider of
// {30,17} + the same instance number (ConferenceEventSink), looked up anew for every event.
//
// Messages on the session's own channel (big-endian, after the 20-byte header; every
// request carries the session's user id and session id and is sent reliably):
//
//   73      to the server    str16 conference id                       (keepalive)
//   113     to the server    str16 conference id, u32 0, str16 message id, u16 0,
//                            str16 message XML                         (chat message)
//   0x8071  from the server  str16 conference name, u32 sender uid, u16 result,
//                            str16 message XML                         (chat message)
//   114,    from the server  u16 result, str16 conference name, u32 value, str16 message id,
//   0x8073                   u16 value, str16 message XML              (send result)
//
// States (ConferenceState):
//
//   (new) --create/start--> 1 --reply 66 ok--> 4 --member list--> 5 --Leave--> 6 --reply 70--> 7
//   any --Close (the client goes offline: leave request sent, transport released)--> 7
//                           1 --reply 66 bad--> 2     invitation --> 4 (join)    join bad --> 3
//
// Threading: membership calls and reply 70 on the directory transport's socket thread;
// received messages (OnPacket) on the session transport's socket thread; Tick (and Close on
// a silence time-out) on the clock thread; GetInfo, SendMessage, Leave, MarkActive and
// Close on the user-interface thread. The lock `mu_` guards the info, the last activity and
// the transport pointer; it is held while the session sends (the transport locks after it)
// and never while the session calls another component: the window's sink, the directory
// client, the user cache and the data reader are called after unlocking, so a sink may call
// back into the session (GetInfo). The receive path takes no session lock: it reads only
// the instance number and the kind, which are fixed before the session is attached. Lock
// order: manager, session, transport; a session never calls the manager.
//
// Releasing a transport never waits for its delivery: a delivery may itself be waiting for
// the user-interface thread (to open a conversation window), and the thread that releases
// may be that one or may hold a lock it needs. A released transport stops delivering at
// once and is freed as soon as no delivery of its runs (at the release, on a later tick,
// at a later release, or in the destructor, which waits).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "core/bus/component_bus.h"
#include "core/net/server_packet.h"
#include "core/net/udp_transport.h"
#include "core/api/client_state.h"
#include "core/services/conference_api.h"
#include "core/services/session_files.h"
#include "core/windows/conference_event_sink.h"

namespace miravo {

// Commands of the conference server channel. wire format: do not renumber
inline constexpr uint16_t kConferenceKeepalive = 73;
inline constexpr uint16_t kConferenceSendMessage = 113;
inline constexpr uint16_t kConferenceSendResult = 114;
inline constexpr uint16_t kConferenceMessage = 0x8071;
inline constexpr uint16_t kConferenceSendResultNotice = 0x8073;
// The result with which a message that does not fit one request (1440 body bytes) is
// reported to the window as a failed send: it is refused whole instead of cut. Not a value
// of the server's; the server's results are small numbers.
inline constexpr uint16_t kConferenceResultTooLong = 0xFFFF;
// Keepalives go out on every tick number that is a multiple of this (about 10 s).
inline constexpr uint32_t kConferenceKeepaliveTicks = 100;

// One message received from a conference server, decoded. A message whose fields are cut
// short decodes as kNone: a missing result must not read as success.
struct ConferencePacket {
  enum class Kind { kNone, kMessage, kSendResult };
  Kind kind = Kind::kNone;
  uint16_t command = 0;
  uint16_t result = 0;
  std::string conference;
  uint32_t sender_uid = 0;  // kMessage
  uint32_t value = 0;       // kSendResult: the u32 echoed from command 113
  uint16_t value16 = 0;     // kSendResult: the u16 echoed from command 113
  std::string message_id;   // kSendResult
  std::string message_xml;
};

// Decodes a whole received message (header included). Pure; any bytes give a result.
ConferencePacket DecodeConferencePacket(const uint8_t* data, uint32_t length);

class ConferenceSession final : public BusClient, public ConferenceSessionApi {
 public:
  struct Deps {
    Clock* clock = nullptr;            // tick counts and calendar time; null: the system clock
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    SessionFiles* files = nullptr;     // the "loginproxy" section; borrowed; null: no proxy
    // Makes the transport at a connect; null: UdpTransport::Create(clock).
    std::function<std::unique_ptr<UdpTransport>()> make_transport;
  };

  explicit ConferenceSession(Deps deps);
  // Leaves the bus, then releases the transport (waiting for a delivery that runs).
  ~ConferenceSession() override;

  // The instance number; set once, before the session is attached. Thread: the creator's.
  void SetInstance(uint32_t instance);
  uint32_t instance() const { return instance_.load(std::memory_order_acquire); }

  // BusClient: {10,6} + instance only.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // ConferenceSessionApi.
  void Close() override;
  void OnCreateResult(uint16_t result, std::string_view name, std::string_view server_name, uint32_t address,
                      uint16_t port) override;
  void Join(uint16_t result, uint32_t address, uint16_t port) override;
  void SetMembers(const std::set<uint32_t>& uids) override;
  void MemberEntered(uint32_t uid) override;
  void MemberLeft(uint32_t uid) override;
  void SetMemberState(uint32_t uid, uint16_t status) override;
  void OnClosed() override;
  void SetInfo(const ConferenceSessionInfo& info) override;
  ConferenceSessionInfo GetInfo() override;
  void Leave() override;
  bool SendMessage(std::string_view message_id, std::string_view message_xml) override;
  void MarkActive() override;
  void Tick(uint32_t tick) override;

  // One whole message from the conference server, as the transport delivers it. Public for
  // tests and the fuzz target. Thread: the session transport's socket thread.
  void HandlePacket(const uint8_t* data, uint32_t length);

  // For tests: whether a transport is held, its server port, the last activity (seconds).
  bool HasTransport();
  // Transports released but not yet freed (a delivery of theirs was still running).
  size_t RetiredCount();
  uint32_t last_activity();

 private:
  // The sink of one transport. Once stopped it drops what arrives, so that freeing its
  // transport waits only for a call that returns at once; `busy_` tells whether a call
  // that began before the stop is still running (it may be waiting for the user-interface
  // thread to open a window).
  class Delivery final : public PacketSink {
   public:
    explicit Delivery(ConferenceSession* session) : session_(session) {}
    void OnPacket(const uint8_t* data, uint32_t length) override;
    void Stop() { live_.store(false); }
    bool Busy() const { return busy_.load() != 0; }

   private:
    ConferenceSession* const session_;
    std::atomic<bool> live_{true};
    std::atomic<int> busy_{0};
  };
  struct Channel {
    std::unique_ptr<Delivery> delivery;
    std::unique_ptr<UdpTransport> transport;  // declared last: freed first
  };

  void ConnectLocked(uint32_t address, uint16_t port) REQUIRES(mu_);
  // Builds and sends one request; 0 when there is no transport or a field does not fit.
  uint16_t SendLocked(uint16_t command, const std::function<bool(ServerPacket&)>& body) REQUIRES(mu_);
  void SendKeepaliveLocked() REQUIRES(mu_);
  // Moves a connected session to leaving and answers true with the conference id that the
  // caller reports to the directory client after unlocking; otherwise releases the
  // transport and answers false.
  bool LeaveLocked(std::string* conference_id) REQUIRES(mu_);
  // Releases the transport without waiting: its deliveries stop at once, and it is freed
  // here when none of its deliveries runs, else later (FreeIdleRetiredLocked).
  void ReleaseTransportLocked() REQUIRES(mu_);
  // Frees the released transports whose delivery is not running (never waits long).
  void FreeIdleRetiredLocked() REQUIRES(mu_);
  void OnMessagePacket(const ConferencePacket& packet);
  void OnSendResult(const ConferencePacket& packet);
  ConferenceEventSink* FindSink() const;

  template <class T>
  T* Find(InterfaceId id) const {
    T* api = nullptr;
    return Query(id, &api) ? api : nullptr;
  }

  Clock* const clock_;
  ClientContext* const context_;
  SessionFiles* const files_;
  std::function<std::unique_ptr<UdpTransport>()> make_transport_;

  // Fixed before the session is attached; read without the lock by the receive path.
  std::atomic<uint32_t> instance_{0};
  std::atomic<int32_t> kind_{kConferenceConversation};

  Mutex mu_;
  ConferenceSessionInfo info_ GUARDED_BY(mu_);
  uint32_t last_activity_ GUARDED_BY(mu_) = 0;
  Channel channel_ GUARDED_BY(mu_);  // transport null until the first connect
  std::vector<Channel> retired_ GUARDED_BY(mu_);
};

}  // namespace miravo
