#include "core/windows/window_work.h"

#include <utility>

namespace miravo {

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
  if (windows == nullptr || hwnd == kNoWindow || block == nullptr) return false;
  return windows->PostMessage(hwnd, kWmWork, code, std::move(block));
}

}  // namespace miravo
