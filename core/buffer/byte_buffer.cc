/*
 * Keeps a heap block and the number of valid bytes in it: after construction Reserve alone changes
 * the capacity, and Assign replaces the contents within it.
 */
#include "core/buffer/byte_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace miravo {

ByteBuffer::ByteBuffer()
    : data_(new (std::nothrow) uint8_t[kInitialCapacity]),
      capacity_(data_ == nullptr ? 0 : kInitialCapacity) {}

ByteBuffer::~ByteBuffer() { delete[] data_; }

bool ByteBuffer::Reserve(uint32_t n) {
  if (n == 0) return false;
  uint8_t* block = new (std::nothrow) uint8_t[n];
  if (block == nullptr) return false;
  // Copying before the old block is freed keeps the leading bytes: 100 valid bytes reserved to 10
  // leave 10, reserved to 5000 leave 100.
  const uint32_t keep = std::min(n, length_);
  if (keep > 0) std::memcpy(block, data_, keep);
  delete[] data_;
  data_ = block;
  capacity_ = n;
  length_ = keep;
  return true;
}

bool ByteBuffer::Assign(const void* bytes, uint32_t n) {
  if (n > capacity_) return false;
  if (n > 0) std::memmove(data_, bytes, n);
  length_ = n;
  return true;
}

bool ByteBuffer::Assign(const ByteBuffer& other) {
  if (&other == this) return true;
  return Assign(other.data_, other.length_);
}

}  // namespace miravo
