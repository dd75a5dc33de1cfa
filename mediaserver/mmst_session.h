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
  virtual void MmstSend(const uint8_t* data, uint32_t length) = 0;
  // An open-file request waits for the stream header (name in UTF-8).
  virtual void OpenMmstFile(const std::string& file_name) = 0;
  virtual void StartMmstPlay(double position) = 0;
  virtual void StopMmst() = 0;

 protected:
  ~MmstSessionOwner() = default;
};

// Every message starts with this many bytes; a request is looked at from 48 bytes on.
inline constexpr uint32_t kMmsHeadBytes = 40;
inline constexpr uint32_t kMmsMinRequest = 48;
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

class MmstSession {
 public:
  explicit MmstSession(MmstSessionOwner* owner) : owner_(owner) {}

  // Appends and answers every complete message. False for a message longer than
  // kMaxMmsMessage, or for more than kMaxMmsHeldBytes held behind a waiting open-file
  // request: the buffer is dropped and the connection should get nothing more.
  [[nodiscard]] bool Feed(const uint8_t* data, uint32_t length);
  // The stream header (and the bit rate reported with it) is known: held requests go on.
  void SetHeader(const uint8_t* data, uint32_t length, uint32_t bit_rate);
  // Stamps the play incarnation into byte 4 and sends the packet.
  void SendData(uint8_t* packet, uint32_t length);

  uint32_t sequence() const { return sequence_; }
  uint32_t incarnation() const { return incarnation_; }
  const std::string& file_name() const { return file_name_; }
  bool has_header() const { return !header_.empty(); }

 private:
  enum class Step { kDone, kWait, kHeld, kBad };
  Step Dispatch();
  std::vector<uint8_t> NewReply(uint32_t total, uint32_t mid);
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
};

}  // namespace miravo
