// Argument blocks of the window work message (0x8CB): a cursor over a fixed-capacity byte
// block that holds little-endian 16-bit and 32-bit numbers and counted strings.
//
// Block layout (no header, no padding, values in the order written):
//   u16     2 bytes, little-endian
//   u32     4 bytes, little-endian
//   string  u32 count = length + 1, the bytes, one zero byte   (count + 4 bytes in all)
//           "abc" -> 04 00 00 00 61 62 63 00; "" -> 01 00 00 00 00
//
// The cursor keeps one sticky error flag: a put that does not fit, a get that would pass
// the capacity, or any operation without a block fails and sets the flag, and every later
// put or get then fails as well (false, 0 or ""), leaving the position where it was. A get
// past the written values but inside the capacity reads the zero fill of `Alloc` (0 or "")
// without an error. `Attach` and `Alloc` start afresh (position 0, no error).
//
// Ownership: the cursor does not own its block. A sender allocates (`Alloc`), writes, and
// hands the block on with the message (`Release`); the receiving window attaches the block
// it was given and frees it (`Free`), also when it ignores the values. Blocks are allocated
// with `NewBlock` and freed with `DeleteBlock` (array new/delete), which is also the deleter
// to hand to the window layer when posting an owned block.
//
// Threading: one thread at a time; the block is handed between threads by the message
// queue only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

class ArgBuffer {
 public:
  ArgBuffer() = default;
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;

  // A zero-filled block of `capacity` bytes; null when no memory can be had.
  static uint8_t* NewBlock(uint32_t capacity);
  // Frees a block from `NewBlock` or `Alloc`; null is ignored. Usable as a deleter.
  static void DeleteBlock(void* block);

  // Uses an existing block of `capacity` bytes (not copied, not owned); position 0, no error.
  void Attach(void* block, uint32_t capacity);
  // Allocates a new zero-filled block (so that a read past the written values answers 0 or
  // ""); position 0, no error. A block held before is only forgotten, never freed: the
  // cursor cannot tell whether it owns it. False (and no block) when no memory can be had.
  [[nodiscard]] bool Alloc(uint32_t capacity);

  // The block pointer (null when none): what travels in lParam.
  uint8_t* Data() const { return data_; }
  // Forgets the block without freeing it and answers it: ownership passes with the message.
  uint8_t* Release();
  // Frees the block (when there is one) and forgets it.
  void Free();

  [[nodiscard]] bool PutU16(uint16_t value);
  [[nodiscard]] bool PutU32(uint32_t value);
  // Writes `text` up to its first zero byte, if any (texts carry no zero of their own).
  [[nodiscard]] bool PutString(std::string_view text);

  uint16_t GetU16();
  uint32_t GetU32();
  // A string whose count is 0 or negative answers "" and moves past the count (4 bytes)
  // without an error; a count that runs past the capacity is an error.
  std::string GetString();

  // True once an operation failed; stays set until `Attach` or `Alloc`.
  bool Failed() const { return failed_; }
  uint32_t Position() const { return position_; }
  uint32_t Capacity() const { return capacity_; }

 private:
  // True when `size` more bytes fit between the position and the capacity, and no error
  // is set; sets the error otherwise. 64-bit arithmetic: no length wraps around.
  bool Room(uint64_t size);

  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t position_ = 0;
  bool failed_ = false;
};

}  // namespace miravo
