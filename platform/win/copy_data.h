// WM_COPYDATA between processes, to a window found by its caption.
//
// A window is published under a caption by a CopyDataReceiver: an AF_UNIX stream socket
// "cd-<escaped caption>.sock" in the per-user folder (user_folder.h). A sender connects,
// writes one frame and waits for one answer; the receiver hands the bytes to the window as
// a sent WM_COPYDATA on the window's own thread and answers the procedure's result:
//
//   request  u32 tag | u32 size | size bytes          (little-endian)
//   answer   u32 result                               (sent only when the window handled it)
//
// Safety: each side checks the other's user with SO_PEERCRED and talks only to the same
// user; the folder must be private; a frame larger than kMaxCopyDataBytes is refused; every
// read and write is bounded by a time-out, so a sender that finds no receiver fails at once,
// one whose receiver closes fails then, and one that gets no answer fails at the bound it
// chose. The hand-over to the window has a bound of its own, far longer: a window that is
// only busy (a login, a modal box, a loaded machine) is waited for, as a sent message is.
//
// Threading: SendCopyData and FindCopyDataWindow from any thread. A receiver listens on a
// thread of its own and is created and destroyed on any thread (its destructor serves
// sends addressed to the calling thread while it waits for the listener).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/win/user_folder.h"
#include "platform/win/window_system.h"

namespace miravo {

// Largest payload of one frame (bytes). What travels are command lines and stream URLs;
// anything near this size is not one.
inline constexpr uint32_t kMaxCopyDataBytes = 64 * 1024;
// Default bound (ms) of each wait on the socket: connecting, reading, writing.
inline constexpr uint32_t kCopyDataTimeoutMs = 5000;
// Default bound (ms) of the window's handling of one message. A busy spell of the window's
// thread lasts seconds; only a thread that hangs for good holds a receiver this long.
inline constexpr uint32_t kCopyDataHandOverMs = 60000;
// Longest caption that can be published (bytes).
inline constexpr size_t kMaxCaptionBytes = 64;
// wire format: do not renumber
inline constexpr size_t kCopyDataHeaderBytes = 8;
inline constexpr size_t kCopyDataAnswerBytes = 4;

// What lParam of WM_COPYDATA points to, valid during the procedure's call only. wParam is
// the sending window (kNoWindow for another process).
struct CopyDataStruct {
  uint32_t tag = 0;
  uint32_t size = 0;
  const void* data = nullptr;
};

// The socket path of a caption in `folder`; "" when the caption is empty, longer than
// kMaxCaptionBytes or the path does not fit a socket address.
std::string CopyDataSocketPath(const std::string& folder, std::string_view caption);

class CopyDataReceiver {
 public:
  // Publishes `hwnd` (of `system`, which must outlive the receiver) under `caption`. Null
  // when the folder is not private, the caption cannot be used, another live receiver
  // already holds it, or the socket cannot be made. A socket left by a receiver that is
  // gone is replaced. `timeout_ms` bounds each socket wait, `hand_over_ms` the window's
  // handling of a message; past it the sender is hung up on (the message stays queued).
  static std::unique_ptr<CopyDataReceiver> Create(WindowSystem* system, Hwnd hwnd,
                                                  std::string_view caption,
                                                  const std::string& folder = DefaultUserFolder(),
                                                  uint32_t timeout_ms = kCopyDataTimeoutMs,
                                                  uint32_t hand_over_ms = kCopyDataHandOverMs);
  // Stops listening and removes the socket.
  ~CopyDataReceiver();
  CopyDataReceiver(const CopyDataReceiver&) = delete;
  CopyDataReceiver& operator=(const CopyDataReceiver&) = delete;

  const std::string& socket_path() const { return path_; }

 private:
  CopyDataReceiver(WindowSystem* system, Hwnd hwnd, std::string path, uint32_t timeout_ms,
                   uint32_t hand_over_ms);
  void Listen();
  void Serve(int fd);

  WindowSystem* const system_;
  const Hwnd hwnd_;
  const std::string path_;
  const uint32_t timeout_ms_;
  const uint32_t hand_over_ms_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: written once to stop the listener
  uint64_t socket_dev_ = 0;
  uint64_t socket_ino_ = 0;
  std::atomic<bool> listener_done_{false};
  std::thread listener_;
};

// What became of one send.
enum class CopyDataOutcome {
  kAnswered,    // the window handled it; its answer is in `result`
  kNotSent,     // larger than kMaxCopyDataBytes, or the folder is not private
  kNoReceiver,  // no receiver of the same user listens under the caption
  kHungUp,      // the receiver closed before answering: its process ended, it refused the
                // frame, or it gave up handing the message to its window
  kNoAnswer,    // still connected, but no answer came within the bound
};

// Sends `size` bytes with `tag` to the window published under `caption` and stores its
// answer in `result` (unchanged unless kAnswered). Waits for the answer for as long as the
// receiver keeps the connection open, at most `bound_ms` for the whole send: a receiver
// that is only slow (its window busy, its process stopped) is waited for; one that ends,
// or closes on us, ends the wait at once (the kernel closes a dead process's sockets,
// those it had not accepted yet included).
[[nodiscard]] CopyDataOutcome DeliverCopyData(std::string_view caption, uint32_t tag,
                                              const void* data, uint32_t size, uint32_t* result,
                                              const std::string& folder, uint32_t bound_ms);

// DeliverCopyData with a bound of `timeout_ms`; true when it was answered.
[[nodiscard]] bool SendCopyData(std::string_view caption, uint32_t tag, const void* data,
                                uint32_t size, uint32_t* result,
                                const std::string& folder = DefaultUserFolder(),
                                uint32_t timeout_ms = kCopyDataTimeoutMs);

// True when a receiver of the same user listens under `caption`.
[[nodiscard]] bool FindCopyDataWindow(std::string_view caption,
                                      const std::string& folder = DefaultUserFolder(),
                                      uint32_t timeout_ms = kCopyDataTimeoutMs);

}  // namespace miravo
