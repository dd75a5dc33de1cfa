// MainServerClient: the core component {10,1} that talks to the directory server. It owns
// the reliable UDP transport to the server, offers one operation per request (stamping each
// with the session's ids), and receives every reply and notification through its packet
// sink: a dispatcher gated by the client state hands each message to its handler, which
// updates the session values and the stores, posts to windows and sends follow-up requests.
//
// Requests (command: body fields, big-endian; str16 = u16 length counting a terminating
// zero, the bytes, the zero):
//
//   1 Login         str16 user, str16 password, u32 login type, u32 org inner version,
//                   u32 org outer version, u32 friends version, u16 network type, u32 reserved
//   3 Logout, 9 RequestFriendList, 17 Keepalive: no body
//   19 ChangeStatus u16        49 RequestUserInfo u32      53 CheckVersion u32
//   23 RequestChannelList u16  33, 35, 69, 71: str16       37: str16, str16
//   39 SendFriendRequest u32, str16 note   45 AcceptFriendRequest u32
//   47 RefuseFriendRequest u32, str16      43: u32, str16   41: u32
//   51 SearchUsers  u16 page, u16, str16, str16
//   0xF07 SendNotice str16 notice id, u16 recipient kind, str16 recipients, str16 text
//   0xF05 ReportMachineId str16 adapter address (12 hex digits or "")
//   97 ModifyUserInfo str16 user element
//   7 ActivateUser  u16 value, str16 (empty), u32 user index, u32 sub-user index,
//                   str16 new password, str16 user element
//   5: str16 x3     65 CreateConference str16 name, str16 topic, u16 n, n x u32 (ascending),
//                   str16 extra        67 InviteToConference str16 name, u16 n, n x u32
//   0x8044 AnswerInvitation u16 result, str16 name; sent as the reply to the invitation
//
// Commands 1, 5, 7 and 53 carry user id 0 and session id 0; every other request carries
// the session's. A request is built in one 1460-byte buffer on the stack (20-byte header,
// at most 1440 body bytes) and is not sent when its fields do not fit.
//
// Receive gate: while the client is offline only replies 2, 6, 8 and 54 pass.
//
// Routed replies: requests 7, 51 and 97 take the requesting window's handle and store it in
// the value table under the request seq while holding `routes_mu_`, which the reply
// handlers take before they look the route up; so a reply that the server sends before the
// send call has returned still finds its window. Notices (0xF07) record their notice id
// with the window's handle before they leave; reply 0xF08 goes only to a window recorded
// for its id by this client, never to a handle taken from the echoed text.
//
// Secrets: the login password is written into the request only; no trace or log line
// carries a request body. The proxy password is revealed from its protected form.
//
// Threading: requests from any thread (UI, clock, socket); OnPacket on the socket thread;
// Tick on the clock thread; Connect on the UI thread while nobody else sends. The session
// values are atomics of ClientContext. Lock order: routes_mu_ before the bus, the value
// table and the transport (never the other way). Apart from the value table under
// routes_mu_, handlers hold no lock of their own while they call other components.
#pragma once

#include <atomic>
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
#include "core/net/server_packet.h"
#include "core/net/udp_transport.h"
#include "core/api/client_state.h"
#include "core/api/main_server_client_api.h"
#include "core/services/directory_commands.h"
#include "core/services/session_files.h"
#include "platform/win/window_system.h"

namespace miravo {

// Replies of 0xF07 whose answer never came are forgotten oldest first beyond this many:
// a server that never answers must not grow the table without bound.
inline constexpr size_t kMaxPendingNotices = 256;

class MainServerClient final : public BusClient, public MainServerClientApi, private PacketSink {
 public:
  struct Deps {
    Clock* clock = nullptr;            // tick counts; null: the system clock
    ClientContext* context = nullptr;  // null: ClientContext::Process()
    // Borrowed, outlives the client; null: no proxy, no user folders, versions 0.
    SessionFiles* files = nullptr;
    WindowSystem* windows = nullptr;  // routed replies are posted here; null: the default
    // Makes the transport at the first Connect; null: UdpTransport::Create(clock).
    std::function<std::unique_ptr<UdpTransport>()> make_transport;
    // The adapter addresses (6 bytes each) into the buffer; null: ZqGetLocalMacs.
    std::function<int(uint8_t* buffer, int capacity)> local_macs;
  };

  explicit MainServerClient(Deps deps);
  // Leaves the bus, stops the transport's deliveries and releases it.
  ~MainServerClient() override;

  // Stops handing received messages to the handlers: returns when no handler runs any
  // more; messages that arrive later are acknowledged by the transport and dropped. The
  // owner calls it before the components the handlers reach go away; a later Connect
  // starts the deliveries again. Thread: any but the socket thread.
  void StopReceiving();

  // BusClient.
  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  // Requests (MainServerClientApi). Thread: any.
  uint16_t Login(std::string_view user, std::string_view password, uint32_t login_type, uint32_t friends_version,
                 uint32_t org_inner_version, uint32_t org_outer_version, uint16_t network_type,
                 uint32_t reserved) override;
  uint16_t Logout() override;
  uint16_t RequestFriendList() override;
  uint16_t Keepalive() override;
  uint16_t ChangeStatus(uint16_t status) override;
  uint16_t RequestUserInfo(uint32_t user_id) override;
  uint16_t Request33(std::string_view text) override;
  uint16_t Request37(std::string_view a, std::string_view b) override;
  uint16_t Request35(std::string_view text) override;
  uint16_t SendFriendRequest(uint32_t user_id, std::string_view note) override;
  uint16_t AcceptFriendRequest(uint32_t user_id) override;
  uint16_t RefuseFriendRequest(uint32_t user_id, std::string_view reason) override;
  uint16_t Request43(uint32_t value, std::string_view text) override;
  uint16_t Request41(uint32_t value) override;
  uint16_t SearchUsers(uint16_t page, uint16_t value, std::string_view a, std::string_view b,
                       Hwnd reply_window) override;
  uint16_t SendNotice(std::string_view notice_id, uint16_t recipient_kind, std::string_view recipients,
                      std::string_view text, Hwnd reply_window) override;
  uint16_t ReportMachineId() override;
  uint16_t ModifyUserInfo(std::string_view user_xml, Hwnd reply_window) override;
  uint16_t CheckVersion(uint32_t version) override;
  uint16_t ActivateUser(uint16_t value, uint32_t user_index, uint32_t sub_user_index, std::string_view empty_text,
                        std::string_view user_xml, std::string_view new_password, Hwnd reply_window) override;
  uint16_t Request5(std::string_view a, std::string_view b, std::string_view c) override;
  uint16_t RequestChannelList(uint16_t group_id) override;
  uint16_t CreateConference(std::string_view name, std::string_view topic, const std::set<uint32_t>& user_ids,
                            std::string_view extra) override;
  uint16_t AnswerInvitation(uint16_t result, std::string_view name, uint16_t request_seq) override;
  uint16_t LeaveConference(std::string_view name) override;
  uint16_t Request71(std::string_view text) override;
  uint16_t InviteToConference(std::string_view name, const std::set<uint32_t>& user_ids) override;

  // Receive side. Thread: socket.
  void OnPacket(const uint8_t* data, uint32_t length) override;
  // Thread: clock.
  void Tick(uint32_t tick) override;
  // Thread: UI.
  bool Connect(std::string_view host, uint16_t port) override;
  std::string MacAddressText() override;

  // The transport, or null before the first Connect (tests, benchmarks).
  UdpTransport* transport() const { return transport_.load(std::memory_order_acquire); }
  // Notice ids waiting for their reply (tests).
  size_t PendingNoticeCount();

 private:
  class Request;

  // Sends a built request (0 when a field did not fit or there is no transport).
  uint16_t Send(Request& request);
  uint16_t SendAsReply(Request& request, uint16_t request_seq);
  // Sends and records `reply_window` under the request seq (see the header comment).
  uint16_t SendRouted(Request& request, Hwnd reply_window);
  // The window recorded for a reply's request seq, removed from the table; 0 when none.
  Hwnd TakeRoute(uint16_t request_seq);

  template <class T>
  T* Find(InterfaceId id) const {
    T* api = nullptr;
    return Query(id, &api) ? api : nullptr;
  }

  // Handlers (Thread: socket). `in` is positioned at the body.
  void OnLoginReply(ServerPacket& in);
  void OnRequestResult(ServerPacket& in);
  void OnFriendList(ServerPacket& in);
  void OnOrganization(ServerPacket& in);
  void OnKeepaliveReply(ServerPacket& in);
  void OnStatusChanged(ServerPacket& in);
  void OnChannelList(ServerPacket& in);
  void OnUserInfo(ServerPacket& in);
  void OnSearchReply(ServerPacket& in);
  void OnVersionReply(ServerPacket& in);
  void OnConferenceCreated(ServerPacket& in);
  void OnConferenceLeft(ServerPacket& in);
  void OnAdInfo(ServerPacket& in);
  void OnNoticeSent(ServerPacket& in);
  void OnStatusList(ServerPacket& in, bool notify);
  void OnFriendRequest(ServerPacket& in);
  void OnKicked(ServerPacket& in);
  void OnInvitation(ServerPacket& in);
  void OnMemberChange(ServerPacket& in, bool entered);
  void OnMemberState(ServerPacket& in);
  void OnMemberList(ServerPacket& in);
  void OnNotice(ServerPacket& in);

  Clock* const clock_;
  ClientContext* const context_;
  SessionFiles* const files_;
  WindowSystem* const windows_;
  std::function<std::unique_ptr<UdpTransport>()> make_transport_;
  std::function<int(uint8_t*, int)> local_macs_;

  std::unique_ptr<UdpTransport> owned_transport_;  // written by Connect (UI thread) only
  std::atomic<UdpTransport*> transport_{nullptr};

  struct PendingNotice {
    Hwnd window = kNoWindow;
    uint64_t serial = 0;
  };
  Mutex routes_mu_;
  std::map<std::string, PendingNotice, std::less<>> notices_ GUARDED_BY(routes_mu_);
  uint64_t notice_serial_ GUARDED_BY(routes_mu_) = 0;
};

}  // namespace miravo
