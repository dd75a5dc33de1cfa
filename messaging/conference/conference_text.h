// What the conversation windows write: the items they add to a transcript, the status
// texts, the message forms they send and store, and the per-peer transcript file.
//
// Transcript item (separator, header, status line):
//   <message><object type="text"><font color="96,96,96">text</font></object></message>
//
// Transcript file "<user folder>/conflog/<peer uid>.xml", oldest message first, an XML log
// file (core/store/xml_log_file.h: appended before its closing tag, repaired after a
// crash, rotated to "<uid>.1.xml" past its bound):
//   [BOM]<conflog><message font=.. time=".." uid="77" uname="wang"><object ...>..</object>
//   </message>...</conflog>
// No declaration and no white space between elements; the byte-order mark is written again
// only when the file began with one.
//
// A message received from a peer is stored in one form whatever the peer sent: its first
// "message" element only, with "uid" (and "uname", when the client knows the sender's
// name) set from the sender that the conference server reported, so a peer can neither put
// words into another user's mouth in the log nor slip several messages in as one. Bytes
// that are not UTF-8 become U+FFFD, and a message nested deeper than the transcript shows
// is refused whole: whatever a peer sends, the file stays one document its readers load.
//
// Threading: any; the functions hold no state (the file functions are called on the user-
// interface thread; the files are written by the process's log writer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "messaging/dialog/user_picture.h"
#include "platform/ui/ui_engine.h"

namespace miravo {

// Colours of the window's own items. wire format: do not renumber
inline constexpr std::string_view kItemGrey = "96,96,96";
inline constexpr std::string_view kItemBlack = "0,0,0";
// 40 hyphens.
inline constexpr std::string_view kSeparatorText = "----------------------------------------";
// What the message input may hand over (bytes, the terminator counted).
inline constexpr size_t kMessageInputCapacity = 2048;

// Status texts.
inline constexpr std::string_view kStatusCreating = "创建会话,等待回应中...";
inline constexpr std::string_view kStatusEndedByPeer = "会话被动结束";
inline constexpr std::string_view kStatusCreateFailed = "创建会话失败";
inline constexpr std::string_view kStatusSendFailed = "发送信息失败";
// Input that does not fit in one message is refused whole, never sent cut.
inline constexpr std::string_view kStatusTooLong = "信息太长,未发送,请分几次发送";

// "<message><object type="text"><font color=..>text</font></object></message>"; an
// empty text leaves the font element empty.
std::string TextItemXml(std::string_view color, std::string_view text);
// "%s  说:" with the sender's name.
std::string HeaderText(std::string_view name);
// Creation line by initiator and state.
std::string CreationStatus(int32_t initiator, int32_t state, std::string_view id);
std::string MemberListStatus(uint32_t others);
std::string MemberEnteredStatus(uint32_t uid);
std::string MemberLeftStatus(uint32_t uid);
std::string InviteAnswerStatus(uint32_t uid, uint32_t status);
std::string CreateResultStatus(int32_t state, std::string_view id);

// The message the user sends, from the input's XML: its first "message" element, from its
// first "object" on without the objects of type "userpic", with "time" (and, when `uid` is
// not 0, "uid" and "uname") set in place or appended. "" when the text holds no "message".
std::string OutgoingMessage(std::string_view input_xml, std::string_view time, uint32_t uid, std::string_view uname);

// The deepest message a conversation takes (elements, "message" counted): what the
// transcript view shows, which the transcript file holds with room to spare.
inline constexpr int kMaxMessageDepth = kMaxTranscriptDepth;

// The stored form of a message received from `sender` (see the file comment); "uname" is
// left as the peer wrote it when no `sender_name` is given (the client has no user cache).
// "" when the text holds no "message" element or nests deeper than kMaxMessageDepth.
std::string ReceivedMessage(std::string_view peer_xml, uint32_t sender, std::optional<std::string_view> sender_name);

// The root element of a transcript file.
inline constexpr std::string_view kTranscriptRoot = "conflog";
// The folder of the transcript files in the current user's folder ("<user>/conflog/"),
// and the transcript file of a peer in it.
std::string TranscriptFolder();
std::string TranscriptPath(uint32_t peer, std::string_view folder = TranscriptFolder());

// Empties the file whatever it held (a byte-order mark it began with stays) and removes
// the older files rotated out of it ("<uid>.1.xml", ...); creates it empty when missing.
// False when it cannot be written or a rotated file cannot be removed.
[[nodiscard]] bool ClearTranscript(const std::string& path);

}  // namespace miravo
