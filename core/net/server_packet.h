// ServerPacket: the view through which the client writes and reads one message of the
// directory and conference server protocol. A message is a 20-byte header followed by a body
// of big-endian fields:
//
//   offset  0 u16 reserved (0)        offset 12 u16 request seq
//   offset  2 u16 command             offset 14 u16 seq
//   offset  4 u32 user id             offset 16 u8  fragment index
//   offset  8 u32 session id          offset 17 u8  fragment count
//                                     offset 18 u16 reserved (0)
//
// Body fields: u16, u32, str16 (u16 length that counts a terminating zero byte, the bytes,
// the zero byte) and str32 (u32 length, then that many bytes, the last of which ends the
// text). Texts travel as the bytes the client holds, without conversion.
//
// A view owns nothing: it is attached to a caller's buffer (a request being built on the
// stack, a received datagram, a reassembled message) and keeps a position and two flags.
// It allocates nothing except the std::string a text reader answers. Writers answer false
// and change nothing when a field does not fit; readers never fail loudly: a missing or
// damaged field reads as 0 or "" and sets a sticky error flag (`Failed`).
//
// Threading: a view is a local value used by one thread at a time; it holds no lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

// wire format: do not renumber
inline constexpr int32_t kServerHeaderSize = 20;
inline constexpr uint16_t kAckCommand = 0xFFFF;  // the transport's acknowledgement

// Header offsets. wire format: do not renumber
inline constexpr int kHeaderCommandOffset = 2;
inline constexpr int kHeaderUserIdOffset = 4;
inline constexpr int kHeaderSessionIdOffset = 8;
inline constexpr int kHeaderRequestSeqOffset = 12;
inline constexpr int kHeaderSeqOffset = 14;
inline constexpr int kHeaderFragmentIndexOffset = 16;
inline constexpr int kHeaderFragmentCountOffset = 17;

class ServerPacket {
 public:
  ServerPacket() = default;  // a cleared view

  // Buffer and body null, capacity and position 0, both flags clear.
  void Clear();
  // Attaches a writable (or, with `read_only`, read-only) view: the header starts at `buffer`,
  // the body at buffer + 20 and holds `body_capacity` bytes. `buffer` must hold
  // 20 + body_capacity bytes and outlive the view's use. Position and error flag are left as
  // they are (callers attach a cleared view). A negative capacity is taken as 0.
  void Attach(uint8_t* buffer, int32_t body_capacity, bool read_only);
  // A read-only view over received bytes; the buffer is never written through this view.
  void AttachReadOnly(const uint8_t* buffer, int32_t body_capacity);

  // Read-only view: 20 + capacity. Writable view: 20 + position (the message built so far).
  [[nodiscard]] int32_t TotalLength() const;

  // Header setters; no effect without a buffer or on a read-only view.
  void SetCommand(uint16_t command);
  void SetIds(uint32_t user_id, uint32_t session_id);
  // Fields the transport writes into each datagram.
  void SetRequestSeq(uint16_t request_seq);
  void SetSeq(uint16_t seq);
  void SetFragment(uint8_t index, uint8_t count);

  // Header getters; 0 without a buffer.
  [[nodiscard]] uint16_t Command() const;
  [[nodiscard]] uint32_t UserId() const;
  [[nodiscard]] uint32_t SessionId() const;
  [[nodiscard]] uint16_t RequestSeq() const;
  [[nodiscard]] uint16_t Seq() const;
  [[nodiscard]] uint8_t FragmentIndex() const;
  [[nodiscard]] uint8_t FragmentCount() const;

  // Writers: false, and nothing changed (the error flag included), without a writable body
  // or when the field does not fit. PutString16 also refuses a text whose length field
  // (size + 1) would not fit in 16 bits. A text should hold no zero byte: a reader stops at
  // the first one.
  [[nodiscard]] bool PutU16(uint16_t value);
  [[nodiscard]] bool PutU32(uint32_t value);
  [[nodiscard]] bool PutString16(std::string_view text);

  // Readers (either kind of view): see the class comment for the failure rules.
  uint16_t GetU16();
  uint32_t GetU32();
  std::string GetString16();
  std::string GetString32();

  // The sticky error flag of the readers.
  [[nodiscard]] bool Failed() const { return failed_; }
  // Offset of the next body field.
  [[nodiscard]] int32_t Position() const { return position_; }
  // Body bytes that may be written or read.
  [[nodiscard]] int32_t Capacity() const { return capacity_; }

 private:
  [[nodiscard]] bool CanWrite(int64_t size) const;
  [[nodiscard]] int64_t Remaining() const { return static_cast<int64_t>(capacity_) - position_; }
  std::string GetString(int length_size);
  uint16_t HeaderU16(int offset) const;
  uint32_t HeaderU32(int offset) const;
  void SetHeaderU16(int offset, uint16_t value);

  const uint8_t* buffer_ = nullptr;   // header; null in a cleared view
  uint8_t* writable_ = nullptr;       // the same buffer when the view may write, else null
  int32_t capacity_ = 0;
  int32_t position_ = 0;
  bool read_only_ = false;
  bool failed_ = false;
};

}  // namespace miravo
