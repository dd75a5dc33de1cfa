/*
 * Writes and reads little-endian numbers and counted strings in one heap block. Every Put and Get
 * asks Room first and shares one position, so a block just filled must be attached again before it
 * is read. A failed call sets a flag that makes all later ones fail until Attach or Alloc clears
 * it.
 */
#include "core/buffer/arg_buffer.h"

#include <cstring>
#include <new>

#include "base/byte_order.h"

namespace miravo {

uint8_t* ArgBuffer::NewBlock(uint32_t capacity) {
  // At least one byte is asked for, so null means only that memory ran out. The block starts
  // zeroed.
  return new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]();
}

void ArgBuffer::DeleteBlock(void* block) { delete[] static_cast<uint8_t*>(block); }

// The former block isn't deleted here; Free or Release must deal with it first.
void ArgBuffer::Attach(void* block, uint32_t capacity) {
  data_ = static_cast<uint8_t*>(block);
  capacity_ = block == nullptr ? 0 : capacity;
  position_ = 0;
  failed_ = false;
}

bool ArgBuffer::Alloc(uint32_t capacity) {
  uint8_t* block = NewBlock(capacity);
  Attach(block, capacity);
  return block != nullptr;
}

uint8_t* ArgBuffer::Release() {
  uint8_t* block = data_;
  data_ = nullptr;
  capacity_ = 0;
  position_ = 0;
  return block;
}

void ArgBuffer::Free() { DeleteBlock(Release()); }

bool ArgBuffer::Room(uint64_t size) {
  // The sum is made in 64 bits, so a huge size can't wrap round and seem to fit.
  if (failed_ || data_ == nullptr ||
      static_cast<uint64_t>(position_) + size > static_cast<uint64_t>(capacity_)) {
    failed_ = true;
    return false;
  }
  return true;
}

bool ArgBuffer::PutU16(uint16_t value) {
  if (!Room(2)) return false;
  StoreLe16(data_ + position_, value);
  position_ += 2;
  return true;
}

bool ArgBuffer::PutU32(uint32_t value) {
  if (!Room(4)) return false;
  StoreLe32(data_ + position_, value);
  position_ += 4;
  return true;
}

bool ArgBuffer::PutString(std::string_view text) {
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  const uint64_t length = text.size();
  // The count is a u32: a text that long could never be described, let alone fit.
  if (length >= UINT32_MAX || !Room(length + 5)) {
    failed_ = true;
    return false;
  }
  // The count includes the zero byte: "ab" is stored as count 3, then 61 62 00, and moves the
  // position by 7.
  const uint32_t count = static_cast<uint32_t>(length + 1);
  StoreLe32(data_ + position_, count);
  if (length > 0) std::memcpy(data_ + position_ + 4, text.data(), length);
  data_[position_ + 4 + length] = 0;
  position_ += count + 4;
  return true;
}

uint16_t ArgBuffer::GetU16() {
  if (!Room(2)) return 0;
  const uint16_t value = LoadLe16(data_ + position_);
  position_ += 2;
  return value;
}

uint32_t ArgBuffer::GetU32() {
  if (!Room(4)) return 0;
  const uint32_t value = LoadLe32(data_ + position_);
  position_ += 4;
  return value;
}

std::string ArgBuffer::GetString() {
  // The smallest string is the count and its zero byte.
  if (!Room(5)) return std::string();
  const uint32_t raw = LoadLe32(data_ + position_);
  const int32_t count = static_cast<int32_t>(raw);
  // Zero, or a count with the top bit set, reads as an empty string without failing.
  if (count <= 0) {
    position_ += 4;
    return std::string();
  }
  if (!Room(4 + static_cast<uint64_t>(count))) return std::string();
  const char* bytes = reinterpret_cast<const char*>(data_ + position_ + 4);
  // The last of the counted bytes is taken as the terminator whatever it holds: the text
  // ends at the first zero before it.
  const size_t limit = static_cast<size_t>(count) - 1;
  const void* nul = std::memchr(bytes, 0, limit);
  const size_t length = nul == nullptr ? limit : static_cast<const char*>(nul) - bytes;
  // Steps over all counted bytes, even when the text ended earlier.
  position_ += 4 + static_cast<uint32_t>(count);
  return std::string(bytes, length);
}

}  // namespace miravo
