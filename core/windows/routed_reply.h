// The windows whose requests the directory client answers by window handle: account
// initialisation (request 7, reply 8), the user editor (97, 98), the user search (51, 52)
// and the notice sender (0xF07, 0xF08). Each passes its own handle with the request; the
// reply arrives as 2251 code kWorkRoutedReply:
//
//   reply 8, 98, 0xF08   lParam = the u16 result
//   reply 52             lParam = a kSearchReplyBlockSize-byte block {u16, u16 page,
//                        string result list}, freed by the window
//
// A window closed before its reply gets nothing (the post fails and the block is freed).
//
// Threading: any.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/win/window_system.h"

namespace miravo {

// The notice id that the notice sender puts into request 0xF07: "{" + GUID text + "}_{" +
// the window handle in unsigned decimal + "}". The server echoes it in reply 0xF08; the
// client routes the reply by the id it recorded, never by the handle in the echoed text.
// wire format: do not renumber
inline std::string MakeNoticeId(std::string_view guid_text, Hwnd window) {
  return "{" + std::string(guid_text) + "}_{" + std::to_string(window) + "}";
}

}  // namespace miravo
