/*
 * Encodes and decodes one datagram in place, in a buffer the caller owns. Attach comes first: it
 * rewinds the cursor and sets the body capacity, and without a buffer both room checks refuse. A
 * write asks CanWrite and a read asks CanRead before touching the body, and the cursor then moves
 * by the bytes used. The two differ on refusal: CanWrite just answers false, while CanRead also
 * latches the failure, so a caller can decode a run of fields and test failed() once at the end.
 */
#include "engine/net/packet_codec.h"

#include <cstring>

#include "base/byte_order.h"

namespace miravo {

bool PacketCodec::Attach(uint8_t* buffer, uint32_t total_length, CodecMode mode) {
  position_ = 0;
  mode_ = mode;
  if (buffer == nullptr || total_length < kPacketHeaderSize) {
    buffer_ = nullptr;
    capacity_ = 0;
    return false;
  }
  buffer_ = buffer;
  capacity_ = total_length - kPacketHeaderSize;
  return true;
}

uint32_t PacketCodec::Length() const {
  if (buffer_ == nullptr) return 0;
  return kPacketHeaderSize + (mode_ == CodecMode::kWrite ? position_ : capacity_);
}

void PacketCodec::SetFlags(uint8_t flags) {
  if (buffer_ != nullptr) buffer_[kPacketFlagOffset] = flags;
}

void PacketCodec::SetCommand(uint16_t command) {
  if (buffer_ == nullptr) return;
  buffer_[kPacketCommandOffset] = static_cast<uint8_t>(command >> 8);
  buffer_[kPacketCommandOffset + 1] = static_cast<uint8_t>(command);
}

void PacketCodec::SetRet(uint8_t ret) {
  if (buffer_ != nullptr) buffer_[kPacketRetOffset] = ret;
}

uint8_t PacketCodec::Flags() const { return buffer_ != nullptr ? buffer_[kPacketFlagOffset] : 0; }

uint16_t PacketCodec::Command() const {
  if (buffer_ == nullptr) return 0;
  return static_cast<uint16_t>(buffer_[kPacketCommandOffset] << 8 | buffer_[kPacketCommandOffset + 1]);
}

uint8_t PacketCodec::Ret() const { return buffer_ != nullptr ? buffer_[kPacketRetOffset] : 0; }

bool PacketCodec::CanWrite(uint64_t size) const {
  // The u64 `size` makes the sum 64 bits wide, so a count near 2^32 cannot wrap around and pass
  // the check.
  return buffer_ != nullptr && mode_ == CodecMode::kWrite && position_ + size <= capacity_;
}

bool PacketCodec::CanRead(uint32_t size) {
  if (buffer_ == nullptr || static_cast<uint64_t>(position_) + size > capacity_) {
    failed_ = true;
    return false;
  }
  return true;
}

bool PacketCodec::WriteU8(uint8_t v) { return WriteBytes(&v, 1); }

bool PacketCodec::WriteU16(uint16_t v) {
  uint8_t b[2];
  StoreBe16(b, v);
  return WriteBytes(b, 2);
}

bool PacketCodec::WriteU32(uint32_t v) {
  uint8_t b[4];
  StoreBe32(b, v);
  return WriteBytes(b, 4);
}

bool PacketCodec::WriteBytes(const void* data, uint32_t count) {
  if (!CanWrite(count) || (data == nullptr && count != 0)) return false;
  if (count != 0) std::memcpy(Body() + position_, data, count);
  position_ += count;
  return true;
}

bool PacketCodec::WriteId16(const Id16& id) { return WriteBytes(id.bytes.data(), 16); }

bool PacketCodec::WriteString(std::string_view text) {
  // The count (length + 1) must fit its u16.
  if (text.size() >= 0xFFFF || !CanWrite(static_cast<uint64_t>(text.size()) + 5)) return false;
  const auto length = static_cast<uint32_t>(text.size());
  uint8_t* p = Body() + position_;
  // At most 65535, since longer texts were refused above. "hi" becomes 00 03 68 69 00, five bytes
  // for a two-byte text.
  const uint32_t count = length + 1;
  p[0] = static_cast<uint8_t>(count >> 8);
  p[1] = static_cast<uint8_t>(count);
  if (length != 0) std::memcpy(p + 2, text.data(), length);
  p[2 + length] = 0;
  position_ += length + 3;
  return true;
}

uint8_t PacketCodec::ReadU8() {
  if (!CanRead(1)) return 0;
  return Body()[position_++];
}

uint16_t PacketCodec::ReadU16() {
  if (!CanRead(2)) return 0;
  const uint8_t* p = Body() + position_;
  position_ += 2;
  return LoadBe16(p);
}

uint32_t PacketCodec::ReadU32() {
  if (!CanRead(4)) return 0;
  const uint8_t* p = Body() + position_;
  position_ += 4;
  return LoadBe32(p);
}

Id16 PacketCodec::ReadId16() {
  Id16 id;
  if (!CanRead(16)) return id;
  std::memcpy(id.bytes.data(), Body() + position_, 16);
  position_ += 16;
  return id;
}

uint32_t PacketCodec::ReadBlock(uint8_t* dest, uint32_t dest_size) {
  if (!CanRead(2)) return 0;
  const uint8_t* p = Body() + position_;
  const uint32_t n = static_cast<uint32_t>(p[0] << 8 | p[1]);
  if (dest == nullptr) dest_size = 0;
  // Refusing before the cursor moves lets the caller retry with more room. This test precedes the
  // check on the block's bytes, so a count both too big for `dest` and past the body does not set
  // failed().
  if (dest_size < n) return 0;
  position_ += 2;
  if (!CanRead(n)) return 0;
  if (n == 0) return 0;
  std::memcpy(dest, Body() + position_, n);
  position_ += n;
  return n;
}

std::string PacketCodec::ReadString() {
  if (!CanRead(2)) return std::string();
  const uint8_t* p = Body() + position_;
  const uint32_t n = static_cast<uint32_t>(p[0] << 8 | p[1]);
  position_ += 2;
  if (!CanRead(n)) return std::string();
  if (n == 0) return std::string();
  // The field's last byte is its terminator, whatever the sender put there.
  const char* text = reinterpret_cast<const char*>(Body() + position_);
  // n is at least 1 here, so n - 1 cannot wrap. Count 3 with the bytes a, b, c gives "ab".
  size_t length = 0;
  while (length < n - 1 && text[length] != '\0') ++length;
  // Skips the whole field even when the text ended early, so the next read starts on the next
  // field.
  position_ += n;
  return std::string(text, length);
}

}  // namespace miravo
