// The interfaces of the conference manager (core component {10,5}) and of a conference
// session ({10,6} + the session's instance number), and the record of one conference that
// windows receive as a copy.
//
// The directory client hands create replies and invitations to the manager and finds a
// session by conference name (`ConferenceManagerApi::Session`) for the membership
// notifications; the clock service ticks the manager and closes every conference when a
// session ends.
//
// Threading: any. Lock order: manager, then session, then the session's transport;
// sessions never call the manager.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/bus/component_bus.h"

namespace miravo {

// Conference kinds and session states. wire format: do not renumber
inline constexpr int32_t kConferenceConversation = 1;
inline constexpr int32_t kConferenceRoom = 2;
enum class ConferenceState : int32_t {
  kCreating = 1,
  kCreateFailed = 2,
  kJoinFailed = 3,
  kConnected = 4,
  kMemberList = 5,
  kLeaving = 6,
  kClosed = 7,
};

// Member status: 0 invited, 4 present, else the answer to an invitation.
// wire format: do not renumber
inline constexpr uint16_t kMemberInvited = 0;
inline constexpr uint16_t kMemberPresent = 4;

// One conference, copied by value.
struct ConferenceSessionInfo {
  std::string id;         // conference name: our GUID text, then the server's name
  int32_t initiator = 0;  // 1 for a conversation this client started towards one user
  std::string topic;
  std::map<uint32_t, uint16_t> members;  // uid -> member status
  int32_t state = 0;                     // a ConferenceState value
  int32_t kind = kConferenceConversation;
};

// One conference session, in slot order.
class ConferenceSessionApi {
 public:
  // 0: the client closes the conference (logout, kick, time-out, shutdown).
  virtual void Close() = 0;
  // 1: reply 66 for this conference.
  virtual void OnCreateResult(uint16_t result, std::string_view name, std::string_view server_name,
                              uint32_t address, uint16_t port) = 0;
  // 2: join the conference server at `address` (IPv4 as the wire carries it) and `port`.
  virtual void Join(uint16_t result, uint32_t address, uint16_t port) = 0;
  // 3: the member list (notification 0x8055).
  virtual void SetMembers(const std::set<uint32_t>& uids) = 0;
  // 4: 0x8053.
  virtual void MemberEntered(uint32_t uid) = 0;
  // 5: 0x8045.
  virtual void MemberLeft(uint32_t uid) = 0;
  // 6: 0x8051, the answer of a member to an invitation.
  virtual void SetMemberState(uint32_t uid, uint16_t status) = 0;
  // 7: reply 70, the server confirmed the leave.
  virtual void OnClosed() = 0;
  // 8
  virtual void SetInfo(const ConferenceSessionInfo& info) = 0;
  // 9: a copy taken under the session's lock.
  virtual ConferenceSessionInfo GetInfo() = 0;
  // 10
  virtual void Leave() = 0;
  // 11: true when the message went out; false when nothing was sent (outside the
  // member-list state, without a transport, or too long for one request).
  virtual bool SendMessage(std::string_view message_id, std::string_view message_xml) = 0;
  // 12
  virtual void MarkActive() = 0;
  // 13
  virtual void Tick(uint32_t tick) = 0;

 protected:
  ~ConferenceSessionApi() = default;
};

// The conference manager, in slot order.
class ConferenceManagerApi {
 public:
  // 0: ticks every open session.
  virtual void Tick(uint32_t tick) = 0;
  // 1: closes every open session.
  virtual void CloseAll() = 0;
  // 2: 0 when the name is not mapped.
  virtual uint32_t InstanceOf(std::string_view name) = 0;
  // 3: the session known under the name, or null. Borrowed: sessions live until shutdown.
  virtual ConferenceSessionApi* Session(std::string_view name) = 0;
  // 4: "" when none.
  virtual std::string FindConversation(uint32_t uid, bool one_to_one_only) = 0;
  // 5
  virtual bool StartConversation(std::string_view topic, uint32_t uid, bool open_window) = 0;
  // 6: the new session's instance number.
  virtual uint32_t CreateRoom(std::string_view topic, std::string_view extra) = 0;
  // 7: reply 66.
  virtual void OnCreateReply(uint16_t result, std::string_view name, std::string_view server_name,
                             uint32_t address, uint16_t port) = 0;
  // 8: notification 0x8043 with the request seq of its header; answered with 0x8044.
  virtual void OnInvitation(std::string_view name, std::string_view topic, uint16_t request_seq,
                            uint32_t address, uint16_t port) = 0;

 protected:
  ~ConferenceManagerApi() = default;
};

}  // namespace miravo
