// SoundNotifier: the component {30,21} that plays the two notification sounds, at most one
// every two seconds. The gap is shared by both sounds and starts with the notifier, so
// nothing plays in the first two seconds after start-up.
//
//   PlayUserSound      -> <shipped folder>/snd/user.wav
//   PlayBusinessSound  -> <shipped folder>/snd/business.wav
//
// The file goes to the platform's sound output (platform/win/sound.h), which plays it
// without waiting and never over a sound that still plays.
//
// Threading: any; the time of the last sound is an atomic, claimed with compare-exchange,
// so two threads asking at once play one sound. The output is called on the thread that
// asks (the toast's: the user-interface thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "platform/win/sound.h"

namespace miravo {

// wire format: do not renumber
inline constexpr InterfaceId kSoundNotifierId{30, 21};
// Least time between two sounds (ms).
inline constexpr uint32_t kSoundGapMs = 2000;

// The interface on the bus, in slot order.
class SoundNotifierApi {
 public:
  virtual void PlayUserSound() = 0;
  virtual void PlayBusinessSound() = 0;

 protected:
  ~SoundNotifierApi() = default;
};

class SoundNotifier final : public BusClient, public SoundNotifierApi {
 public:
  // `clock` and `output` are borrowed (null clock: the system clock; null output: nothing
  // plays); `sound_folder` holds "snd/".
  SoundNotifier(Clock* clock, std::string sound_folder, SoundOutput* output);
  ~SoundNotifier() override;

  bool QueryIf(const InterfaceId* id, void** out) override;
  bool GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) override;

  void PlayUserSound() override;
  void PlayBusinessSound() override;

 private:
  void PlayIfQuiet(const char* relative);

  Clock* const clock_;
  const std::string folder_;
  SoundOutput* const output_;
  std::atomic<uint32_t> last_sound_;
};

}  // namespace miravo
