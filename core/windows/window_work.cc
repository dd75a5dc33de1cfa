/*
 * Sizes, allocates and posts the argument blocks that carry work to a window's thread. Each block
 * sits in an OwnedBlock until it is moved into the post.
 */
#include "core/windows/window_work.h"

#include <utility>

namespace miravo {

uint32_t WorkBlockCapacity(uint32_t fixed_capacity, size_t text_bytes) {
  // Tested before the cast and the addition so that neither can wrap; the longest text accepted is
  // 4294967039 bytes.
  if (text_bytes > UINT32_MAX - kWorkBlockTextMargin) return 0;
  const uint32_t needed = static_cast<uint32_t>(text_bytes) + kWorkBlockTextMargin;
  return needed > fixed_capacity ? needed : fixed_capacity;
}

OwnedBlock NewWorkBlock(uint32_t capacity, ArgBuffer* cursor) {
  uint8_t* block = ArgBuffer::NewBlock(capacity);
  if (block == nullptr) return OwnedBlock(nullptr, BlockDeleter{});
  if (cursor != nullptr) cursor->Attach(block, capacity);
  return MakeOwnedBlock(block, &ArgBuffer::DeleteBlock);
}

bool PostWork(WindowSystem* windows, Hwnd hwnd, uintptr_t code, intptr_t value) {
  if (windows == nullptr || hwnd == kNoWindow) return false;
  return windows->PostMessage(hwnd, kWmWork, code, value);
}

bool PostWorkBlock(WindowSystem* windows, Hwnd hwnd, uintptr_t code, OwnedBlock block) {
  // The block was taken by value, so returning here destroys it and runs its deleter.
  if (windows == nullptr || hwnd == kNoWindow || block == nullptr) return false;
  return windows->PostMessage(hwnd, kWmWork, code, std::move(block));
}

}  // namespace miravo
