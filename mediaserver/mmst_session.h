// MMS over TCP side of a player connection: MmstSession cuts the player's bytes into MMS
// messages, answers each with a fixed binary report (only the sequence number, the play
// incarnation and a few lengths vary), holds the open-file request until the stream
// header is known, sends the header in pieces and stamps the play incarnation into every
// data packet.
//
//   message: u32 1 | u32 session | u32 length from 16 | "MMS " | u32 chunks |
//            u32 sequence | f64 time | u32 chunks - 2 | u32 MID (number | direction << 16)
//   data packet: u32 location | u8 incarnation | u8 flags | u16 size including these 8
//
// Threading: none of its own; used under the media server's lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace miravo {

class MmstSessionOwner {
 public:
  // A reply: sent, or held in order until the player's queue has room.
  virtual void MmstSend(const uint8_t* data, uint32_t length) = 0;
  // A data packet: sent whole, or false (nothing sent) while the player's queue is full.
  [[nodiscard]] virtual bool MmstSendData(const uint8_t* data, uint32_t length) = 0;
  // An open-file request waits for the stream header (name in UTF-8).
  virtual void OpenMmstFile(const std::string& file_name) = 0;
  virtual void StartMmstPlay(double position) = 0;
  virtual void StopMmst() = 0;

 protected:
  ~MmstSessionOwner() = default;
};

// Message numbers (low 16 bits of the MID) of the player's requests and of our replies;
// the high 16 bits of a reply's MID are kMmsToPlayer. wire format: do not renumber.
enum class MmsRequest : uint16_t {
  kConnect = 0x01,
  kConnectFunnel = 0x02,
  kOpenFile = 0x05,
  kStartPlaying = 0x07,
  kStopPlaying = 0x09,
  kReadBlock = 0x15,
  kFunnelInfo = 0x18,
  kPong = 0x1B,
  kStreamSwitch = 0x33,
};
enum class MmsReply : uint16_t {
  kConnected = 0x01,
  kFunnelConnected = 0x02,
  kStartedPlaying = 0x05,
  kOpenedFile = 0x06,
  kReadBlockAccepted = 0x11,
  kFunnelReport = 0x15,
  kStoppedPlaying = 0x1E,
  kStreamSwitched = 0x21,
};
inline constexpr uint32_t kMmsToPlayer = 0x0004;
// The funnel-info request's first field asks for the packet-pair bandwidth test, which is
// answered with three reports (two packet-pair reports and the final one); any other
// value asks for the final report alone. wire format.
inline constexpr uint32_t kMmsPacketPairRequest = 0xF0F0F0EF;

// Every message starts with this many bytes: a shorter declared length is not a message.
inline constexpr uint32_t kMmsHeadBytes = 40;
// Bytes of a message that must be there to read its length.
inline constexpr uint32_t kMmsLengthBytes = 16;
// Requests of players are a few hundred bytes; a longer one is not a request we serve.
inline constexpr uint32_t kMaxMmsMessage = 65536;
// Bytes held while an open-file request waits for the stream header (the request and what
// came behind it). A player sends nothing while it waits; a peer that keeps sending would
// otherwise grow the buffer without end.
inline constexpr uint32_t kMaxMmsHeldBytes = 2 * kMaxMmsMessage;
// File names of open-file requests, UTF-16 characters.
inline constexpr uint32_t kMaxMmsFileNameChars = 10239;
inline constexpr uint32_t kMmsPacketSize = 4375;  // header pieces: payload 4367 + 8
inline constexpr uint32_t kMmsSessionId = 0xB00BFACE;
inline constexpr uint8_t kMmsHeaderIncarnation = 2;
inline constexpr uint8_t kMmsFlagPiece = 0x04;
inline constexpr uint8_t kMmsFlagLastPiece = 0x0C;
// A channel's tag head is stored as an MMS-over-HTTP header frame: '$', 'H', u16 length,
// then an 8-byte extension in front of the ASF header.
inline constexpr uint32_t kMmsHttpFrameHead = 12;

class MmstSession {
 public:
  explicit MmstSession(MmstSessionOwner* owner) : owner_(owner) {}

  // Appends and answers every complete message, each read only within its own declared
  // length. False for a message longer than kMaxMmsMessage or shorter than its 40-byte
  // head, or for more than kMaxMmsHeldBytes held behind a waiting open-file request: the
  // buffer is dropped and the connection should get nothing more.
  [[nodiscard]] bool Feed(const uint8_t* data, uint32_t length);
  // The stream header (and the bit rate reported with it) is known: held requests go on.
  void SetHeader(const uint8_t* data, uint32_t length, uint32_t bit_rate);
  // Stamps the play incarnation into byte 4 and sends the packet; false (nothing sent)
  // while the player's queue is full.
  [[nodiscard]] bool SendData(uint8_t* packet, uint32_t length);

  uint32_t sequence() const { return sequence_; }
  uint32_t messages_handled() const { return messages_handled_; }
  uint32_t incarnation() const { return incarnation_; }
  const std::string& file_name() const { return file_name_; }
  bool has_header() const { return !header_.empty(); }

 private:
  enum class Step { kDone, kWait, kHeld, kBad };
  // Takes the first complete message and answers it.
  Step Dispatch();
  // The answer to one message of `total` bytes at `in` (open-file with a header, start
  // playing aside).
  void Answer(MmsRequest number, const uint8_t* in, uint32_t total);
  void AnswerConnect();
  void AnswerConnectFunnel();
  // An open-file request before the stream header: the name kept, the owner told; the
  // request waits.
  void HoldOpenFile(const uint8_t* in, uint32_t total);
  void AnswerOpenFile();
  // The accepted reply, then the stream header in pieces.
  void AnswerReadBlock();
  // A reply of `total` bytes that carries the play incarnation.
  void SendIncarnationReply(uint32_t total, MmsReply reply);
  // The started reply; answers the position the player asked for.
  double AnswerStartPlaying(const uint8_t* in, uint32_t total);
  void AnswerStopPlaying();
  std::vector<uint8_t> NewReply(uint32_t total, MmsReply reply);
  void SendFunnelReport(uint32_t total);
  void Send(std::vector<uint8_t>* reply);

  MmstSessionOwner* const owner_;
  std::vector<uint8_t> messages_;
  std::vector<uint8_t> header_;
  uint32_t sequence_ = 0;
  uint32_t incarnation_ = 2;
  uint32_t packet_size_ = kMmsPacketSize;
  uint32_t bit_rate_ = 0;
  double duration_ = 0.0;
  std::string file_name_;
  uint32_t messages_handled_ = 0;
};

}  // namespace miravo
