// How a conference session reports to its window: the conversation window or the room
// pane that is attached as {30,17} + the session's instance number. The session looks the
// sink up anew for every event and does nothing when none answers.
//
// Contract: texts are valid during the call only. Calls arrive on the thread of the event
// (the directory transport's socket thread, the session transport's socket thread, or the
// thread that closes conferences), some with the session's lock held: an implementation
// returns at once, posting the event to its window as 2251 (codes below) and reading the
// details later with ConferenceSessionApi::GetInfo.
//
// Threading: any.
#pragma once

#include <cstdint>
#include <string_view>

namespace miravo {

// 2251 codes of the conference windows, by slot. wire format: do not renumber
inline constexpr uintptr_t kConferenceWorkClosed = 10;          // slot 0
inline constexpr uintptr_t kConferenceWorkMemberList = 1;       // slot 1
inline constexpr uintptr_t kConferenceWorkMemberEntered = 2;    // slot 2, lParam uid
inline constexpr uintptr_t kConferenceWorkMemberLeft = 3;       // slot 3, lParam uid
inline constexpr uintptr_t kConferenceWorkEndedByPeer = 4;      // slot 4
inline constexpr uintptr_t kConferenceWorkInviteAnswer = 5;     // slot 5, lParam uid
inline constexpr uintptr_t kConferenceWorkCreateResult = 6;     // slot 6
// Slots 7 and 8 post a 4096-byte block, or a larger one when the message needs it
// (WorkBlockCapacity in window_work.h): a long message is never cut.
inline constexpr uintptr_t kConferenceWorkMessage = 7;          // slot 7
inline constexpr uintptr_t kConferenceWorkSendFailed = 9;       // slot 8

// In slot order.
class ConferenceEventSink {
 public:
  // 0: the client is closing the conference.
  virtual void OnClosed() = 0;
  // 1: the member list replaced the members; the state is 5.
  virtual void OnMemberList() = 0;
  // 2
  virtual void OnMemberEntered(uint32_t uid) = 0;
  // 3
  virtual void OnMemberLeft(uint32_t uid) = 0;
  // 4: reserved for the end of a conversation by the other side; never called.
  virtual void OnEndedByPeer() = 0;
  // 5: a member answered an invitation; the answer is in the info.
  virtual void OnInviteAnswer(uint32_t uid) = 0;
  // 6: a create reply set the state to 4 or 2.
  virtual void OnCreateResult() = 0;
  // 7: block {u32 sender uid, string message XML}.
  virtual void OnMessageReceived(uint32_t sender_uid, std::string_view message_xml) = 0;
  // 8: block {u16 result, u32 value, string message id, string message XML}.
  virtual void OnSendFailed(uint16_t result, uint32_t value, std::string_view message_id,
                            std::string_view message_xml) = 0;

 protected:
  ~ConferenceEventSink() = default;
};

}  // namespace miravo
