/*
 * Turns wakes from a borrowed descriptor and from a timer into OnWake, which takes at most one
 * message and then sets the timer again. A quit message goes to the callback instead of being
 * dispatched.
 */
#include "platform/ui/queue_pump.h"

#include <unistd.h>

#include <cstdint>

namespace miravo {

QueuePump::QueuePump(WindowSystem* windows, std::function<void(int)> on_quit)
    : windows_(windows), on_quit_(std::move(on_quit)) {
  fd_ = windows_->WakeFd();
  // Neither notifier nor timer is set up in this case, so the pump stays idle.
  if (fd_ < 0) return;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { OnWake(); });
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { OnWake(); });
  ArmTimer();
}

QueuePump::~QueuePump() {
  // The eventfd belongs to the window layer's queue; only our notifier goes.
  delete notifier_;
}

void QueuePump::Kick() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(fd_, &one, sizeof(one));
}

void QueuePump::OnWake() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = read(fd_, &count, sizeof(count));  // level-triggered: reset
  Message msg;
  // Finding nothing is normal: the Kick for the last message causes one more wake, which ends the
  // chain.
  if (windows_->PeekMessage(&msg)) {
    if (msg.message == kWmQuit) {
      if (on_quit_) on_quit_(static_cast<int>(msg.wparam));
    } else {
      Kick();  // before the handler: it may run a nested loop
      ++dispatched_;
      windows_->DispatchMessage(msg);
    }
  }
  ArmTimer();
}

void QueuePump::ArmTimer() {
  const int64_t due = windows_->NextTimerDueMs();
  if (due < 0) {
    timer_.stop();
    return;
  }
  // QTimer takes an int, so a longer wait is cut short and OnWake sets the rest.
  timer_.start(static_cast<int>(std::min<int64_t>(due, 0x7FFFFFFF)));
}

}  // namespace miravo
