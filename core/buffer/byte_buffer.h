// Growable byte buffer: a heap block with a capacity and a length of valid bytes. The
// streaming engine hands tag heads and packet data to the local media server in one, and
// windows keep their shared text in one.
//
// Threading: one thread at a time; whoever constructs a buffer destroys it.
#pragma once

#include <cstdint>

namespace miravo {

class ByteBuffer {
 public:
  static constexpr uint32_t kInitialCapacity = 1024;

  // 1024 bytes of capacity, length 0 (capacity 0 when no memory can be had).
  ByteBuffer();
  virtual ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Resizes the storage to `n` bytes, keeping the first min(n, length) bytes; length becomes
  // min(n, length) and capacity n. False for n = 0 and when no memory can be had; the
  // buffer is then unchanged.
  [[nodiscard]] bool Reserve(uint32_t n);
  // Copies `n` bytes to the start; length := n. False (nothing copied) when n exceeds the
  // capacity. `bytes` may point into this buffer.
  [[nodiscard]] bool Assign(const void* bytes, uint32_t n);
  // The same with another buffer's valid bytes.
  [[nodiscard]] bool Assign(const ByteBuffer& other);

  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Length() const { return length_; }

 private:
  uint8_t* data_;
  uint32_t capacity_;
  uint32_t length_ = 0;
};

}  // namespace miravo
