/*
 * Answers the bus's interface queries and plays one of two sound files when enough time has passed
 * since the last claim. Both play methods go through PlayIfQuiet, so they share one timestamp,
 * which the constructor sets to the current tick.
 */
#include "shell/commands/sound_notifier.h"

#include "core/util/paths.h"

namespace miravo {

SoundNotifier::SoundNotifier(Clock* clock, std::string sound_folder, SoundOutput* output)
    : clock_(clock != nullptr ? clock : SystemClock::Default()),
      folder_(std::move(sound_folder)),
      output_(output),
      last_sound_(clock_->TickCount()) {}

SoundNotifier::~SoundNotifier() { Detach(); }

bool SoundNotifier::QueryIf(const InterfaceId* id, void** out) {
  if (id->category != kSoundNotifierId.category || id->index != kSoundNotifierId.index || id->instance != 0) {
    return false;
  }
  *out = static_cast<SoundNotifierApi*>(this);
  return true;
}

bool SoundNotifier::GetIds(std::span<InterfaceId, kMaxClientIds> ids, int32_t* count) {
  ids[0] = kSoundNotifierId;
  *count = 1;
  return true;
}

void SoundNotifier::PlayUserSound() { PlayIfQuiet("\\snd\\user.wav"); }

void SoundNotifier::PlayBusinessSound() { PlayIfQuiet("\\snd\\business.wav"); }

void SoundNotifier::PlayIfQuiet(const char* relative) {
  const uint32_t now = clock_->TickCount();
  uint32_t last = last_sound_.load();
  do {
    // Unsigned subtraction survives the tick wrap: from 0xFFFFFF00 to 0x2E8 is 1000. A failed
    // exchange reloads `last`, so the losing thread tests the gap again and normally returns here.
    if (now - last <= kSoundGapMs) return;
  } while (!last_sound_.compare_exchange_weak(last, now));
  // A sound that still plays is not interrupted: the output refuses the new one.
  if (output_ != nullptr) (void)output_->PlayFile(JoinPath(folder_, relative));
}

}  // namespace miravo
