// Helpers that hand work to a window on its own thread as message 2251 (kWmWork): a single
// value in lParam, or an argument block (core/buffer/arg_buffer.h) that the window owns from
// the post on and frees. A block whose post fails, or that never reaches the window, is
// freed by the window layer (platform/win).
//
// Threading: any.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer/arg_buffer.h"
#include "platform/win/window_system.h"

namespace miravo {

// A new zero-filled argument block of `capacity` bytes, owned, with ArgBuffer's deleter;
// `cursor` (when given) is attached to it for writing. Null when no memory can be had.
OwnedBlock NewWorkBlock(uint32_t capacity, ArgBuffer* cursor);

// Room for the argument block's fixed fields and its strings besides the texts, bytes.
inline constexpr uint32_t kWorkBlockTextMargin = 256;

// The capacity of a block that carries `text_bytes` of text besides its fixed fields: the
// sub-code's size (`fixed_capacity`, e.g. kConferenceBlockSize), or the text's length plus
// kWorkBlockTextMargin when that is more, so that a long text travels whole instead of
// being cut to the block. 0 when no block could hold it (beyond 4 GiB).
[[nodiscard]] uint32_t WorkBlockCapacity(uint32_t fixed_capacity, size_t text_bytes);

// Posts 2251 with `code` and `value`. False when there is no such window or its queue is
// full.
[[nodiscard]] bool PostWork(WindowSystem* windows, Hwnd hwnd, uintptr_t code, intptr_t value);

// Posts 2251 with `code` and the block in lParam; the window frees the block. On failure
// the block is freed here.
[[nodiscard]] bool PostWorkBlock(WindowSystem* windows, Hwnd hwnd, uintptr_t code, OwnedBlock block);

}  // namespace miravo
