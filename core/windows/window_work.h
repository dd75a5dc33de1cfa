// Helpers that hand work to a window on its own thread as message 2251 (kWmWork): a single
// value in lParam, or an argument block (core/buffer/arg_buffer.h) that the window owns from
// the post on and frees. A block whose post fails, or that never reaches the window, is
// freed by the window layer (platform/win).
//
// Threading: any.
#pragma once

#include <cstdint>

#include "core/buffer/arg_buffer.h"
#include "platform/win/window_system.h"

namespace miravo {

// A new zero-filled argument block of `capacity` bytes, owned, with ArgBuffer's deleter;
// `cursor` (when given) is attached to it for writing. Null when no memory can be had.
OwnedBlock NewWorkBlock(uint32_t capacity, ArgBuffer* cursor);

// Posts 2251 with `code` and `value`. False when there is no such window or its queue is
// full.
[[nodiscard]] bool PostWork(WindowSystem* windows, Hwnd hwnd, uintptr_t code, intptr_t value);

// Posts 2251 with `code` and the block in lParam; the window frees the block. On failure
// the block is freed here.
[[nodiscard]] bool PostWorkBlock(WindowSystem* windows, Hwnd hwnd, uintptr_t code, OwnedBlock block);

}  // namespace miravo
