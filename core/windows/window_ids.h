// Bus identifiers of the windows that the core reaches (category 30), and the sub-codes
// of the work message 2251 (kWmWork) that the core's calls turn into.
//
// A window interface is found with `BusClient::Query` under the window's identifier; when
// the window is not attached the caller skips the call. Unless an operation says otherwise
// it posts 2251 to the window's own handle and returns at once; an argument block passed
// with it belongs to the window from then on.
//
// Threading: constants only.
#pragma once

#include <cstdint>

#include "core/bus/component_bus.h"

namespace miravo {

// wire format: do not renumber
inline constexpr InterfaceId kViewManagerId{30, 1};
inline constexpr InterfaceId kMainFrameId{30, 2};
inline constexpr InterfaceId kLoginDialogId{30, 3};
inline constexpr InterfaceId kWorkingDialogId{30, 4};
// The conversation window or room pane of a conference: instance = the session's number.
constexpr InterfaceId ConferenceWindowId(uint32_t instance) { return InterfaceId(30, 17, instance); }
// The channel dialog of a channel group: instance = the group id.
constexpr InterfaceId ChannelDialogId(uint32_t group) { return InterfaceId(30, 28, group); }
// The channel dialog that the clock service reloads after a login.
inline constexpr uint32_t kMainChannelDialogInstance = 200;

// Sub-codes (wParam) of 2251 per window. wire format: do not renumber
inline constexpr uintptr_t kLoginWorkReply = 1;           // 1024-byte block {u16 result, string}
inline constexpr uintptr_t kLoginWorkEnableControls = 3;
inline constexpr uintptr_t kLoginWorkElsewhere = 4;       // lParam: the value
inline constexpr uintptr_t kLoginWorkUpdateNeeded = 5;    // lParam: the value
inline constexpr uintptr_t kMainFrameWorkSwitchMode = 1;  // lParam: 0 login panel, 1 working
inline constexpr uintptr_t kWorkingWorkSetStatus = 1;     // lParam: the status
inline constexpr uintptr_t kWorkingWorkNotice = 5;        // 2048-byte block {u32, u32, string}
inline constexpr uintptr_t kWorkingWorkAdsChanged = 8;
inline constexpr uintptr_t kViewWorkPopup = 4;            // heap text: the "popo" element
inline constexpr uintptr_t kViewWorkFriendRequest = 7;    // 2048-byte block, see ViewManagerApi
inline constexpr uintptr_t kViewWorkOpenConference = 12;  // lParam: the instance number
inline constexpr uintptr_t kChannelWorkReload = 1;
// The answer to a window's own request (replies 8, 52, 98 and 0xF08).
inline constexpr uintptr_t kWorkRoutedReply = 100;

// Block sizes (bytes) that sender and receiver agree on. wire format: do not renumber
inline constexpr uint32_t kLoginReplyBlockSize = 1024;
inline constexpr uint32_t kNoticeBlockSize = 2048;
inline constexpr uint32_t kFriendRequestBlockSize = 2048;
inline constexpr uint32_t kSearchReplyBlockSize = 4096;
// Conference blocks carry a message's XML: one whose text needs more is sized with
// WorkBlockCapacity (window_work.h) instead of being cut.
inline constexpr uint32_t kConferenceBlockSize = 4096;

}  // namespace miravo
