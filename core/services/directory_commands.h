// The commands of the directory server's channel, named once: the requests this client
// sends and the replies and notifications it receives. The request catalogue and the
// dispatcher of MainServerClient use these names; tests and fixtures write the numbers
// from the message layouts themselves, so that a wrong number cannot hide on both sides.
//
// Threading: constants only.
#pragma once

#include <cstdint>

namespace miravo {

// wire format: do not renumber
enum class DirectoryCommand : uint16_t {
  // Requests, with the operation of MainServerClient that sends each.
  kLogin = 1,
  kLogout = 3,
  kRequest5 = 5,
  kActivateUser = 7,
  kRequestFriendList = 9,
  kKeepalive = 17,
  kChangeStatus = 19,
  kRequestChannelList = 23,
  kRequest33 = 33,
  kRequest35 = 35,
  kRequest37 = 37,
  kSendFriendRequest = 39,
  kRequest41 = 41,
  kRequest43 = 43,
  kAcceptFriendRequest = 45,
  kRefuseFriendRequest = 47,
  kRequestUserInfo = 49,
  kSearchUsers = 51,
  kCheckVersion = 53,
  kCreateConference = 65,
  kInviteToConference = 67,
  kLeaveConference = 69,
  kRequest71 = 71,
  kModifyUserInfo = 97,
  kReportMachineId = 0xF05,
  kSendNotice = 0xF07,
  kAnswerInvitation = 0x8044,  // sent as the reply to an invitation

  // Replies and notifications.
  kLoginReply = 2,
  kReply6 = 6,  // passes the offline gate; no handler
  kRequestResult = 8,
  kFriendList = 10,
  kOrganization = 12,
  kKeepaliveReply = 18,
  kStatusChanged = 20,
  kChannelList = 24,
  kUserInfo = 50,
  kSearchReply = 52,
  kVersionReply = 54,
  kConferenceCreated = 66,
  kConferenceLeft = 70,
  kModifyResult = 98,
  kAdInfo = 0xF06,
  kNoticeSent = 0xF08,
  kStatusList = 0x8001,
  kStatusListChanged = 0x8005,
  kFriendRequest = 0x8021,
  kKicked = 0x8041,
  kInvitation = 0x8043,
  kMemberLeft = 0x8045,
  kMemberState = 0x8051,
  kMemberEntered = 0x8053,
  kMemberList = 0x8055,
  kNotice = 0x8F07,
};

inline constexpr uint16_t CommandNumber(DirectoryCommand command) { return static_cast<uint16_t>(command); }

}  // namespace miravo
