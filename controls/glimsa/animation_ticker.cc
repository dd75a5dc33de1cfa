/*
 * Keeps a list of borrowed controls and ticks them from a background thread, or from whoever calls
 * TickAll. The list lock guards the list and the passes, while a second lock pairs the stop flag
 * with the condition variable on which Run pauses.
 */
#include "controls/glimsa/animation_ticker.h"

#include <algorithm>

namespace miravo {

AnimationTicker::AnimationTicker(Options options) : options_(options) {
  if (options_.run_thread) thread_ = std::thread([this] { Run(); });
}

AnimationTicker::~AnimationTicker() { Shutdown(); }

void AnimationTicker::Add(Tickable* control) {
  {
    MutexLock lock(&mu_);
    if (std::find(controls_.begin(), controls_.end(), control) == controls_.end()) controls_.push_back(control);
  }
  // Wakes an idle thread; under the stop lock, so it cannot fall between the thread's
  // look at the list and its wait.
  MutexLock lock(&stop_mu_);
  stop_cv_.SignalAll();
}

void AnimationTicker::Remove(Tickable* control) {
  MutexLock lock(&mu_);
  controls_.erase(std::remove(controls_.begin(), controls_.end(), control), controls_.end());
}

bool AnimationTicker::Contains(Tickable* control) {
  MutexLock lock(&mu_);
  return std::find(controls_.begin(), controls_.end(), control) != controls_.end();
}

void AnimationTicker::TickAll() {
  MutexLock lock(&mu_);
  for (Tickable* control : controls_) control->Tick();
}

void AnimationTicker::Shutdown() {
  {
    MutexLock lock(&stop_mu_);
    stop_ = true;
  }
  stop_cv_.SignalAll();
  // Joined with neither lock held, since the thread needs both to finish its round; a second call
  // finds nothing to join.
  if (thread_.joinable()) thread_.join();
  MutexLock lock(&mu_);
  controls_.clear();
}

void AnimationTicker::Run() {
  for (;;) {
    TickAll();
    MutexLock lock(&stop_mu_);
    // A signal sent while nobody waits is lost, so the flag is checked before the wait as well as
    // after it.
    if (!stop_) {
      bool idle = false;
      {
        MutexLock list_lock(&mu_);
        idle = controls_.empty();
      }
      WaitInterval(idle);
    }
    if (stop_) return;
  }
}

}  // namespace miravo
