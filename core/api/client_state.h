// The main client's process-wide session state: the client state word (`ClientState`), the
// flag word (`ClientFlags`) and the session values (`SessionValues`), kept together in one
// `ClientContext`.
//
// The directory client writes them on the socket thread (login reply, keepalive replies),
// the clock thread writes them when a session ends, and the windows read them on the
// user-interface thread; every value is therefore an atomic, read and written whole. Bits of
// the flag word are changed only with atomic or / and-not, so that setting one bit never
// loses another.
//
// Components take a `ClientContext*` through their constructor (tests pass their own);
// the program uses the one of `ClientContext::Process()`.
//
// Threading: any.
#pragma once

#include <atomic>
#include <cstdint>

namespace miravo {

// Values of `ClientState`; the same numbers are the presence status of other users.
// wire format: do not renumber
inline constexpr uint16_t kStatusOnline = 1;
inline constexpr uint16_t kStatusBusy = 2;
inline constexpr uint16_t kStatusOffline = 3;  // not logged in: the receive gate is closed
inline constexpr uint16_t kStatusLeave = 10;
inline constexpr uint16_t kStatusLeaveEat = 11;

// Bits of `ClientFlags`. wire format: do not renumber
inline constexpr uint32_t kFlagLoginInProgress = 0x1;
inline constexpr uint32_t kFlagFriendListPending = 0x2;
inline constexpr uint32_t kFlagOrganizationPending = 0x4;
inline constexpr uint32_t kFlagRememberPassword = 0x8;
inline constexpr uint32_t kFlagHiddenByHotKey = 0x10;
inline constexpr uint32_t kFlagPlayerMode = 0x20;

// The client's own status word: 3 (offline) at start.
class ClientState {
 public:
  uint16_t Get() const { return value_.load(std::memory_order_acquire); }
  void Set(uint16_t status) { value_.store(status, std::memory_order_release); }
  bool IsOffline() const { return Get() == kStatusOffline; }

 private:
  std::atomic<uint16_t> value_{kStatusOffline};
};

// The flag word: 0 at start.
class ClientFlags {
 public:
  uint32_t Get() const { return bits_.load(std::memory_order_acquire); }
  bool Has(uint32_t bits) const { return (Get() & bits) == bits; }
  void Set(uint32_t bits) { bits_.fetch_or(bits, std::memory_order_acq_rel); }
  void Clear(uint32_t bits) { bits_.fetch_and(~bits, std::memory_order_acq_rel); }
  // Sets the bits when `on`, clears them otherwise.
  void Assign(uint32_t bits, bool on) { on ? Set(bits) : Clear(bits); }

 private:
  std::atomic<uint32_t> bits_{0};
};

// The values of one session. Written whole, read whole; see the table:
//
//   value                 start  written by
//   user_id, session_id   0      the login reply's header; 0 when the session ends
//   user_index, sub_index 0      the login reply's body
//   network_type          1      the login window
//   last_keepalive_reply  0      the login completing (start), keepalive replies
//                                (refresh), the session ending and a new login (0);
//                                a millisecond tick count, 0 = the silence clock is stopped
//   ended_by_silence      false  the clock service when the server's silence ends the
//                                session (true, before it asks for the login face); the
//                                main frame takes it back to false as it shows that face
struct SessionValues {
  std::atomic<uint32_t> user_id{0};
  std::atomic<uint32_t> session_id{0};
  std::atomic<uint32_t> user_index{0};
  std::atomic<uint32_t> sub_user_index{0};
  std::atomic<uint16_t> network_type{1};
  std::atomic<uint32_t> last_keepalive_reply{0};
  std::atomic<bool> ended_by_silence{false};
};

struct ClientContext {
  ClientState state;
  ClientFlags flags;
  SessionValues session;

  // The context of the running program; never destroyed.
  static ClientContext* Process();
};

}  // namespace miravo
