/*
 * Builds and reads server packets in place, in a buffer the caller owns and must keep alive. The
 * header has fixed offsets and can be filled in at any time after attaching; the body behind it is
 * walked by the Put and Get methods, which share the single cursor position_. Numbers are
 * big-endian in both parts. A null writable_ makes the setters do nothing and the Put methods
 * return false, while a Get that runs past the body sets failed_.
 */
#include "core/net/server_packet.h"

#include "base/byte_order.h"

#include <cstring>

namespace miravo {

namespace {

// Largest value of a str16 length field: the text and its terminator.
constexpr int64_t kMaxString16Field = 0xFFFF;

}  // namespace

void ServerPacket::Clear() { *this = ServerPacket(); }

// body_capacity counts only the bytes after the header, so the buffer must hold kServerHeaderSize
// more than that. A negative capacity becomes 0. The cursor and failed_ are not touched here;
// Clear resets them.
void ServerPacket::Attach(uint8_t* buffer, int32_t body_capacity, bool read_only) {
  buffer_ = buffer;
  writable_ = read_only ? nullptr : buffer;
  capacity_ = body_capacity < 0 ? 0 : body_capacity;
  read_only_ = read_only;
}

void ServerPacket::AttachReadOnly(const uint8_t* buffer, int32_t body_capacity) {
  buffer_ = buffer;
  writable_ = nullptr;
  capacity_ = body_capacity < 0 ? 0 : body_capacity;
  read_only_ = true;
}

// A read-only packet counts its whole body, however much has been read; a writable one counts only
// what has been put so far.
int32_t ServerPacket::TotalLength() const {
  return kServerHeaderSize + (read_only_ ? capacity_ : position_);
}

// Header access checks only for a null buffer, not for its size, so even a packet with an empty
// body needs a full header behind the pointer.
uint16_t ServerPacket::HeaderU16(int offset) const { return buffer_ ? LoadBe16(buffer_ + offset) : 0; }
uint32_t ServerPacket::HeaderU32(int offset) const { return buffer_ ? LoadBe32(buffer_ + offset) : 0; }

void ServerPacket::SetHeaderU16(int offset, uint16_t value) {
  if (writable_) StoreBe16(writable_ + offset, value);
}

void ServerPacket::SetCommand(uint16_t command) { SetHeaderU16(kHeaderCommandOffset, command); }

void ServerPacket::SetIds(uint32_t user_id, uint32_t session_id) {
  if (!writable_) return;
  StoreBe32(writable_ + kHeaderUserIdOffset, user_id);
  StoreBe32(writable_ + kHeaderSessionIdOffset, session_id);
}

void ServerPacket::SetRequestSeq(uint16_t request_seq) { SetHeaderU16(kHeaderRequestSeqOffset, request_seq); }
void ServerPacket::SetSeq(uint16_t seq) { SetHeaderU16(kHeaderSeqOffset, seq); }

void ServerPacket::SetFragment(uint8_t index, uint8_t count) {
  if (!writable_) return;
  writable_[kHeaderFragmentIndexOffset] = index;
  writable_[kHeaderFragmentCountOffset] = count;
}

uint16_t ServerPacket::Command() const { return HeaderU16(kHeaderCommandOffset); }
uint32_t ServerPacket::UserId() const { return HeaderU32(kHeaderUserIdOffset); }
uint32_t ServerPacket::SessionId() const { return HeaderU32(kHeaderSessionIdOffset); }
uint16_t ServerPacket::RequestSeq() const { return HeaderU16(kHeaderRequestSeqOffset); }
uint16_t ServerPacket::Seq() const { return HeaderU16(kHeaderSeqOffset); }
uint8_t ServerPacket::FragmentIndex() const { return buffer_ ? buffer_[kHeaderFragmentIndexOffset] : 0; }
uint8_t ServerPacket::FragmentCount() const { return buffer_ ? buffer_[kHeaderFragmentCountOffset] : 0; }

// The sum is made in 64 bits so that a large size cannot wrap. With capacity 10 and position_ 8,
// two more bytes fit but four do not; a refused Put writes nothing and leaves the cursor in place.
bool ServerPacket::CanWrite(int64_t size) const {
  return writable_ != nullptr && static_cast<int64_t>(position_) + size <= capacity_;
}

bool ServerPacket::PutU16(uint16_t value) {
  if (!CanWrite(2)) return false;
  StoreBe16(writable_ + kServerHeaderSize + position_, value);
  position_ += 2;
  return true;
}

bool ServerPacket::PutU32(uint32_t value) {
  if (!CanWrite(4)) return false;
  StoreBe32(writable_ + kServerHeaderSize + position_, value);
  position_ += 4;
  return true;
}

// The length field counts the terminator but not itself: "abc" is stored as 00 04 61 62 63 00 and
// moves the cursor by 6. The longest text accepted is 65534 bytes.
bool ServerPacket::PutString16(std::string_view text) {
  const int64_t field = static_cast<int64_t>(text.size()) + 1;
  if (field > kMaxString16Field || !CanWrite(field + 2)) return false;
  uint8_t* p = writable_ + kServerHeaderSize + position_;
  StoreBe16(p, static_cast<uint16_t>(field));
  if (!text.empty()) std::memcpy(p + 2, text.data(), text.size());
  p[2 + text.size()] = 0;
  position_ += static_cast<int32_t>(field + 2);
  return true;
}

// On a short body the cursor stays put and the result is 0, which a valid field can also hold;
// only failed_ tells the two apart.
uint16_t ServerPacket::GetU16() {
  if (!buffer_ || Remaining() < 2) {
    failed_ = true;
    return 0;
  }
  const uint16_t v = LoadBe16(buffer_ + kServerHeaderSize + position_);
  position_ += 2;
  return v;
}

uint32_t ServerPacket::GetU32() {
  if (!buffer_ || Remaining() < 4) {
    failed_ = true;
    return 0;
  }
  const uint32_t v = LoadBe32(buffer_ + kServerHeaderSize + position_);
  position_ += 4;
  return v;
}

std::string ServerPacket::GetString16() { return GetString(2); }
std::string ServerPacket::GetString32() { return GetString(4); }

std::string ServerPacket::GetString(int length_size) {
  if (!buffer_ || Remaining() < length_size) {
    failed_ = true;
    return std::string();
  }
  const uint8_t* p = buffer_ + kServerHeaderSize + position_;
  // The length is signed: a field with its top bit set counts as negative (and so empty).
  const int64_t length = length_size == 2 ? static_cast<int64_t>(static_cast<int16_t>(LoadBe16(p)))
                                          : static_cast<int64_t>(static_cast<int32_t>(LoadBe32(p)));
  position_ += length_size;
  // The cursor is already past the length field and stays there on failure. With capacity 10 and
  // the cursor at 2, a length of 8 still fits and 9 fails.
  if (static_cast<int64_t>(position_) + length > capacity_) {
    failed_ = true;
    return std::string();
  }
  // An empty or negative length is not a failure: just the length field is consumed. It must
  // return before length - 1 is turned into an unsigned size below.
  if (length <= 0) return std::string();
  // The field's last byte always ends the text, whatever it holds.
  const char* text = reinterpret_cast<const char*>(buffer_ + kServerHeaderSize + position_);
  // For length 4 and the bytes 'a', 0, 'x', 0, the limit is 3, the search stops at index 1 and the
  // text is "a".
  const size_t limit = static_cast<size_t>(length - 1);
  const void* zero = std::memchr(text, 0, limit);
  const size_t size = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : limit;
  // Skips the whole field, not just the text found, so that the next read starts at the following
  // field even after an early zero.
  position_ += static_cast<int32_t>(length);
  return std::string(text, size);
}

}  // namespace miravo
