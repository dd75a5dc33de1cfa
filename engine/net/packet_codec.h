// PacketCodec: a cursor over one message of the engine's protocol with the tracking server
// and the peers. A message is one UDP datagram: a 12-byte header, then a body of
// big-endian fields.
//
//   offset 0       8      9          11     12
//          +-------+------+----------+------+----------------+
//          | 0 x 8 | flag | cmd (BE) | ret  | body ...       |
//          +-------+------+----------+------+----------------+
//   flag bit 0: the body is one fragment of a larger message.
//
// Body fields: u8; u16 and u32 most significant byte first; Id16 as its 16 bytes; raw
// bytes without a count (written only); counted block = u16 n, n bytes (read only);
// string = u16 (length + 1), the bytes, one zero byte.
//
// The codec does not own its buffer. Writes that do not fit (or in read mode, or without
// a buffer) return false and change nothing. A read past the end of the body returns 0,
// the null id or an empty text and sets the sticky `failed()` flag, which only a new
// codec clears. Reads never modify the buffer.
//
// Threading: one codec is used by one thread (the one building or reading the message).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/api/id16.h"

namespace miravo {

// Wire format: do not renumber.
inline constexpr uint32_t kPacketHeaderSize = 12;
inline constexpr uint32_t kPacketFlagOffset = 8;
inline constexpr uint32_t kPacketCommandOffset = 9;
inline constexpr uint32_t kPacketRetOffset = 11;
inline constexpr uint8_t kPacketFlagFragment = 0x01;
// Buffer of an ordinary message that is sent (body capacity 244 bytes).
inline constexpr uint32_t kSmallPacketSize = 256;
// Buffer of a larger message that is sent, and the largest datagram received.
inline constexpr uint32_t kLargePacketSize = 1084;

enum class CodecMode : uint8_t {
  kWrite = 0,  // building a message
  kRead = 1,   // reading a received message
};

// The u32 with its four bytes in reverse order (host order <-> big-endian outside a
// message).
constexpr uint32_t SwapU32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

class PacketCodec {
 public:
  // No buffer, write mode, failed() clear.
  PacketCodec() = default;
  PacketCodec(const PacketCodec&) = delete;
  PacketCodec& operator=(const PacketCodec&) = delete;

  // Attaches `buffer` of `total_length` bytes (header included): body at buffer + 12,
  // capacity total − 12, position 0. failed() keeps its value. A null buffer or one
  // shorter than the header leaves the codec without a buffer and returns false.
  [[nodiscard]] bool Attach(uint8_t* buffer, uint32_t total_length, CodecMode mode);

  uint8_t* Buffer() const { return buffer_; }
  // Body bytes left: capacity − position.
  uint32_t Remaining() const { return capacity_ - position_; }
  // Write mode: 12 + position (the length to send); read mode: 12 + capacity. 0 without
  // a buffer.
  uint32_t Length() const;
  // Body bytes written or consumed so far.
  uint32_t Position() const { return position_; }
  uint32_t Capacity() const { return capacity_; }
  CodecMode Mode() const { return mode_; }
  // Set by a read that ran past the end of the body; sticky.
  bool failed() const { return failed_; }

  // Header fields; in either mode. Without a buffer setters do nothing, getters answer 0.
  void SetFlags(uint8_t flags);
  void SetCommand(uint16_t command);
  void SetRet(uint8_t ret);
  uint8_t Flags() const;
  uint16_t Command() const;
  uint8_t Ret() const;

  [[nodiscard]] bool WriteU8(uint8_t v);
  [[nodiscard]] bool WriteU16(uint16_t v);
  [[nodiscard]] bool WriteU32(uint32_t v);
  // The bytes themselves, without a count.
  [[nodiscard]] bool WriteBytes(const void* data, uint32_t count);
  [[nodiscard]] bool WriteId16(const Id16& id);
  // Count (length + 1), the text, a zero byte. Requires length + 5 bytes of room although
  // it uses length + 3 (peers size their buffers by this rule).
  [[nodiscard]] bool WriteString(std::string_view text);

  uint8_t ReadU8();
  uint16_t ReadU16();
  uint32_t ReadU32();
  Id16 ReadId16();
  // Reads a counted block into `dest` (room for `dest_size` bytes); returns the bytes
  // copied. A block larger than `dest_size` is refused without setting failed(): the
  // position stays on its count. A block running past the body sets failed() and leaves
  // the position after the count.
  uint32_t ReadBlock(uint8_t* dest, uint32_t dest_size);
  // Reads a string field: the text up to its first zero byte within the count's bytes
  // less the last (which stands for the terminator). A count of 0 gives an empty text
  // without failing. A string running past the body sets failed() and leaves the position
  // after the count.
  std::string ReadString();

 private:
  bool CanWrite(uint64_t size) const;
  // Whether `size` bytes can be read; sets failed() when not.
  bool CanRead(uint32_t size);
  uint8_t* Body() const { return buffer_ + kPacketHeaderSize; }

  uint8_t* buffer_ = nullptr;
  uint32_t capacity_ = 0;
  CodecMode mode_ = CodecMode::kWrite;
  uint32_t position_ = 0;
  bool failed_ = false;
};

}  // namespace miravo
