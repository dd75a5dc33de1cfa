// The interface of the directory-server client (core component {10,1}), as windows and the
// core components reach it through the bus: one operation per request of the protocol, the
// receive entry point, the tick and the connection.
//
// Every request operation builds one request (command and body fields in the order of the
// catalogue in main_server_client.h), sends it reliably and answers its request seq; it
// answers 0 and sends nothing when the fields do not fit one datagram or before the first
// Connect.
//
// Replies routed to a window: the operations of requests 7, 51, 97 and 0xF07 take the
// window's handle and record the route before the reply can be looked up, so that even an
// instant reply reaches the window (2251 code 100). A handle of kNoWindow records nothing.
//
// Threading: any, except Connect (the user-interface thread, before others send).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/win/window_system.h"

namespace miravo {

// Login types. wire format: do not renumber
inline constexpr uint32_t kLoginByUserName = 1;
inline constexpr uint32_t kLoginByEnterpriseIndex = 2;
inline constexpr uint32_t kLoginAnonymous = 4;

class MainServerClientApi {
 public:
  // 1: the typed password is handed to the contacts model before the request leaves.
  virtual uint16_t Login(std::string_view user, std::string_view password, uint32_t login_type,
                         uint32_t friends_version, uint32_t org_inner_version, uint32_t org_outer_version,
                         uint16_t network_type, uint32_t reserved) = 0;
  virtual uint16_t Logout() = 0;                                  // 3
  virtual uint16_t RequestFriendList() = 0;                       // 9
  virtual uint16_t Keepalive() = 0;                               // 17
  virtual uint16_t ChangeStatus(uint16_t status) = 0;             // 19
  virtual uint16_t RequestUserInfo(uint32_t user_id) = 0;         // 49
  virtual uint16_t Request33(std::string_view text) = 0;          // 33
  virtual uint16_t Request37(std::string_view a, std::string_view b) = 0;  // 37
  virtual uint16_t Request35(std::string_view text) = 0;          // 35
  virtual uint16_t SendFriendRequest(uint32_t user_id, std::string_view note) = 0;  // 39
  virtual uint16_t AcceptFriendRequest(uint32_t user_id) = 0;     // 45
  virtual uint16_t RefuseFriendRequest(uint32_t user_id, std::string_view reason) = 0;  // 47
  virtual uint16_t Request43(uint32_t value, std::string_view text) = 0;  // 43
  virtual uint16_t Request41(uint32_t value) = 0;                 // 41
  // 51: reply 52 goes to `reply_window`.
  virtual uint16_t SearchUsers(uint16_t page, uint16_t value, std::string_view a, std::string_view b,
                               Hwnd reply_window) = 0;
  // 0xF07: reply 0xF08 goes to `reply_window` when it names `notice_id`.
  virtual uint16_t SendNotice(std::string_view notice_id, uint16_t recipient_kind, std::string_view recipients,
                              std::string_view text, Hwnd reply_window) = 0;
  virtual uint16_t ReportMachineId() = 0;                         // 0xF05
  // 97: reply 98 goes to `reply_window`.
  virtual uint16_t ModifyUserInfo(std::string_view user_xml, Hwnd reply_window) = 0;
  virtual uint16_t CheckVersion(uint32_t version) = 0;            // 53
  // 7: reply 8 goes to `reply_window`.
  virtual uint16_t ActivateUser(uint16_t value, uint32_t user_index, uint32_t sub_user_index,
                                std::string_view empty_text, std::string_view user_xml,
                                std::string_view new_password, Hwnd reply_window) = 0;
  virtual uint16_t Request5(std::string_view a, std::string_view b, std::string_view c) = 0;  // 5
  virtual uint16_t RequestChannelList(uint16_t group_id) = 0;     // 23
  virtual uint16_t CreateConference(std::string_view name, std::string_view topic,
                                    const std::set<uint32_t>& user_ids, std::string_view extra) = 0;  // 65
  // 0x8044, sent as the reply to the invitation's request seq.
  virtual uint16_t AnswerInvitation(uint16_t result, std::string_view name, uint16_t request_seq) = 0;
  virtual uint16_t LeaveConference(std::string_view name) = 0;    // 69
  virtual uint16_t Request71(std::string_view text) = 0;          // 71
  virtual uint16_t InviteToConference(std::string_view name, const std::set<uint32_t>& user_ids) = 0;  // 67

  // One whole received message (header included). Thread: the socket thread.
  virtual void OnPacket(const uint8_t* data, uint32_t length) = 0;
  // The clock's tick: drives the transport's resends. Thread: clock.
  virtual void Tick(uint32_t tick) = 0;
  // Creates the transport on the first call, opens its socket (through the login proxy
  // when configured) and sets the server. Always true. Thread: UI.
  virtual bool Connect(std::string_view host, uint16_t port) = 0;
  // The first adapter address as 12 hexadecimal digits; "" when there is none.
  virtual std::string MacAddressText() = 0;

 protected:
  ~MainServerClientApi() = default;
};

}  // namespace miravo
