/*
 * Answers the control messages of an MMS player on a byte stream and frames the stream header for
 * it. Feed gathers bytes, Dispatch takes one whole message at a time off the front, and the
 * answers are built on NewReply and handed to the owner. An open-file request that arrives before
 * the stream header stays at the front of the buffer, with everything behind it, until SetHeader
 * brings the header and runs the loop again. The incarnation a player names when it reads the
 * header or starts playing is kept and stamped on later replies and data packets.
 */
#include "mediaserver/mmst_session.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "base/byte_order.h"
#include "platform/text/utf16.h"

namespace miravo {

namespace {

// No bounds check: `at` + 4 must lie within the message size given to NewReply.
void Put32(std::vector<uint8_t>* m, size_t at, uint32_t v) { StoreLe32(m->data() + at, v); }
// u32 fields of a message: (offset, value) each.
void Put32s(std::vector<uint8_t>* m, std::initializer_list<std::pair<size_t, uint32_t>> fields) {
  for (const auto& [at, v] : fields) Put32(m, at, v);
}
void PutDouble(std::vector<uint8_t>* m, size_t at, double v) { std::memcpy(m->data() + at, &v, 8); }
// Writes only the low byte of each unit and relies on NewReply's zeros for the high one, so the
// text must be ASCII.
void PutUtf16(std::vector<uint8_t>* m, size_t at, const char* text, bool terminator) {
  for (; *text != '\0'; ++text, at += 2) (*m)[at] = static_cast<uint8_t>(*text);
  if (terminator) (*m)[at] = 0;
}

// UTF-16LE (up to a zero character or the end) to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16LeToUtf8(const uint8_t* p, size_t chars) {
  // `chars` counts 16-bit units, not bytes.
  std::u16string units;
  for (size_t i = 0; i < chars; ++i) {
    const uint16_t unit = LoadLe16(p + 2 * i);
    if (unit == 0) break;
    units.push_back(static_cast<char16_t>(unit));
  }
  return Utf16ToUtf8(units);
}

}  // namespace

// `total` is the whole message, head included, and must be a multiple of 8 because two fields
// count 8-byte units: 128 gives a body of 112, then 14 units at offset 16 and 12 at offset 32.
// Each call uses up a sequence number, so replies have to be sent in the order they are built.
std::vector<uint8_t> MmstSession::NewReply(uint32_t total, MmsReply reply) {
  const uint32_t mid = (kMmsToPlayer << 16) | static_cast<uint32_t>(reply);
  std::vector<uint8_t> m(total, 0);
  Put32s(&m, {{0, 1}, {4, kMmsSessionId}, {8, total - 16}, {16, (total - 16) / 8}, {20, sequence_++},
              {32, (total - 16) / 8 - 2}, {36, mid}});
  std::memcpy(m.data() + 12, "MMS ", 4);
  return m;
}

void MmstSession::Send(std::vector<uint8_t>* reply) {
  owner_->MmstSend(reply->data(), static_cast<uint32_t>(reply->size()));
}

// Handles as many whole messages as the buffer holds. False means a bad message, or too much piled
// up behind a held open-file request; the buffer is then emptied. With no data it just retries
// what is waiting.
bool MmstSession::Feed(const uint8_t* data, uint32_t length) {
  if (data != nullptr && length > 0) messages_.insert(messages_.end(), data, data + length);
  while (messages_.size() >= kMmsLengthBytes) {
    const Step step = Dispatch();
    if (step == Step::kBad || (step == Step::kHeld && messages_.size() > kMaxMmsHeldBytes)) {
      messages_.clear();
      return false;
    }
    if (step != Step::kDone) break;
  }
  return true;
}

void MmstSession::SetHeader(const uint8_t* data, uint32_t length, uint32_t bit_rate) {
  header_.assign(data, data + length);
  // Set before Feed, since the held open-file request is answered inside it and reports this rate.
  bit_rate_ = bit_rate;
  (void)Feed(nullptr, 0);
}

// Overwrites byte 4 of the caller's packet with the low byte of the incarnation; a packet of 4
// bytes or fewer goes out as it is.
bool MmstSession::SendData(uint8_t* packet, uint32_t length) {
  if (length > 4) packet[4] = static_cast<uint8_t>(incarnation_);
  return owner_->MmstSendData(packet, length);
}

// The last field ends at 72, so `total` must be at least that; the rest is zero padding.
void MmstSession::SendFunnelReport(uint32_t total) {
  auto r = NewReply(total, MmsReply::kFunnelReport);
  Put32s(&r, {{44, 0x0F0F0F01}, {48, 8}, {52, 1}, {56, 0x00010000}, {60, 0x0000010B}, {68, 1}});
  Send(&r);
}

MmstSession::Step MmstSession::Dispatch() {
  const uint8_t* in = messages_.data();
  const uint32_t body = LoadLe32(in + 8);
  // Checked before the 16 is added: a body of 0xFFFFFFF8 would wrap to a total of 8.
  if (body > kMaxMmsMessage) return Step::kBad;
  const uint32_t total = body + 16;
  // The message id lies inside the 40-byte head: a shorter message has none of its own.
  if (total < kMmsHeadBytes) return Step::kBad;
  if (messages_.size() < total) return Step::kWait;
  ++messages_handled_;
  // The upper half of the id, where NewReply puts the direction, is ignored.
  const auto number = static_cast<MmsRequest>(LoadLe32(in + 36) & 0xFFFF);
  // The message is not erased, so each Feed before the header arrives comes here again and the
  // owner may be asked for the same name more than once.
  if (number == MmsRequest::kOpenFile && header_.empty()) {
    HoldOpenFile(in, total);
    return Step::kHeld;
  }
  if (number == MmsRequest::kStartPlaying) {
    // The message is gone before the owner starts: the start may feed the session.
    const double position = AnswerStartPlaying(in, total);
    messages_.erase(messages_.begin(), messages_.begin() + total);
    owner_->StartMmstPlay(position);
    return Step::kDone;
  }
  // Answered before the erase, because `in` points into the buffer.
  Answer(number, in, total);
  messages_.erase(messages_.begin(), messages_.begin() + total);
  return Step::kDone;
}

void MmstSession::Answer(MmsRequest number, const uint8_t* in, uint32_t total) {
  switch (number) {
    case MmsRequest::kConnect:
      return AnswerConnect();
    case MmsRequest::kFunnelInfo:
      // Only the packet-pair request gets the two packet-pair reports: a player that did
      // not ask for them reads the next reply as the answer to its next request.
      if (total >= 44 && LoadLe32(in + 40) == kMmsPacketPairRequest) {
        SendFunnelReport(512);
        SendFunnelReport(512);
      }
      return SendFunnelReport(1056);
    case MmsRequest::kConnectFunnel:
      return AnswerConnectFunnel();
    case MmsRequest::kOpenFile:
      return AnswerOpenFile();
    case MmsRequest::kReadBlock:
      // The field fills bytes 80 to 83; a shorter message leaves the earlier incarnation in force.
      if (total >= 84) incarnation_ = LoadLe32(in + 80);
      return AnswerReadBlock();
    case MmsRequest::kStreamSwitch:
      return SendIncarnationReply(48, MmsReply::kStreamSwitched);
    case MmsRequest::kStopPlaying:
      return AnswerStopPlaying();
    case MmsRequest::kStartPlaying:
    case MmsRequest::kPong:
    default:
      return;  // pongs and anything else get no answer
  }
}

void MmstSession::AnswerConnect() {
  auto r = NewReply(128, MmsReply::kConnected);
  Put32s(&r, {{44, 0xF0F0F0F0}, {48, 0x0004000B}, {52, 0x0003001C}, {64, 1}, {68, 1}, {72, 0x8000}, {76, 0x00A00000},
              {80, 11}});
  PutDouble(&r, 56, 1.0);
  PutUtf16(&r, 96, "4.1.0.3930", true);
  r[124] = 0x45;
  Send(&r);
}

void MmstSession::AnswerConnectFunnel() {
  auto r = NewReply(80, MmsReply::kFunnelConnected);
  Put32(&r, 44, 0xF0F0F001);
  Put32(&r, 48, 8);
  // 14 characters from offset 52 fill the message exactly to byte 80, which leaves no room for a
  // terminator.
  PutUtf16(&r, 52, "Funnel Of The ", false);
  Send(&r);
}

void MmstSession::HoldOpenFile(const uint8_t* in, uint32_t total) {
  // The name: UTF-16 from offset 56 to its terminator, within the message and the name
  // limit.
  const size_t room = total > 56 ? (total - 56) / 2 : 0;
  // A message of 76 bytes has room for 10 characters; one that ends at or before offset 56 gives
  // an empty name.
  file_name_ = Utf16LeToUtf8(in + 56, std::min<size_t>(room, kMaxMmsFileNameChars));
  owner_->OpenMmstFile(file_name_);
}

void MmstSession::AnswerOpenFile() {
  auto r = NewReply(152, MmsReply::kOpenedFile);
  Put32s(&r, {{44, 1}, {48, 1}, {72, static_cast<uint32_t>(duration_)}, {92, packet_size_}, {104, bit_rate_},
              {108, static_cast<uint32_t>(header_.size())}});
  // A duration of 0 selects a different pair of flag bytes from any other.
  r[62] = duration_ == 0.0 ? 0x00 : 0x80;
  r[63] = duration_ == 0.0 ? 0x02 : 0x01;
  PutDouble(&r, 64, duration_);
  Send(&r);
}

void MmstSession::AnswerReadBlock() {
  SendIncarnationReply(56, MmsReply::kReadBlockAccepted);
  // The stream header in pieces of the packet size, each behind its 8-byte piece head.
  const uint32_t payload = packet_size_ - 8;
  const size_t size = header_.size();
  // With a packet size of 1000 and a header of 2500 bytes the pieces carry 992, 992 and 516, and
  // only the third has the last-piece flag.
  for (size_t at = 0, index = 0; at < size; at += payload, ++index) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(payload, size - at));
    const bool last = at + n >= size;
    // A little-endian u32 index, the incarnation byte, the flag, and a u16 size that counts these
    // 8 bytes too.
    uint8_t head[8] = {static_cast<uint8_t>(index),       static_cast<uint8_t>(index >> 8),
                       static_cast<uint8_t>(index >> 16), static_cast<uint8_t>(index >> 24),
                       kMmsHeaderIncarnation,             last ? kMmsFlagLastPiece : kMmsFlagPiece,
                       static_cast<uint8_t>(n + 8),       static_cast<uint8_t>((n + 8) >> 8)};
    owner_->MmstSend(head, 8);
    owner_->MmstSend(header_.data() + at, n);
  }
}

void MmstSession::SendIncarnationReply(uint32_t total, MmsReply reply) {
  auto r = NewReply(total, reply);
  Put32(&r, 44, incarnation_);
  Send(&r);
}

// Returns the raw start position, a double in bytes 48 to 55, or 0 if the message is too short to
// hold one. The reply goes out here, before Dispatch lets the owner start, so it precedes the
// data.
double MmstSession::AnswerStartPlaying(const uint8_t* in, uint32_t total) {
  if (total >= 72) incarnation_ = LoadLe32(in + 68);
  double position = 0;
  if (total >= 56) std::memcpy(&position, in + 48, 8);
  auto r = NewReply(72, MmsReply::kStartedPlaying);
  Put32s(&r, {{44, incarnation_}, {52, 0x40}, {68, 0x408D7E64}});
  Send(&r);
  return position;
}

void MmstSession::AnswerStopPlaying() {
  auto r = NewReply(48, MmsReply::kStoppedPlaying);
  Put32(&r, 44, 0x0001FFFF);
  Send(&r);
  // Last, so that the reply is handed over before the owner stops.
  owner_->StopMmst();
}

}  // namespace miravo
