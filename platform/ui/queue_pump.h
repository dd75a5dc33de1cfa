// Runs the window layer's queue of the UI thread inside Qt's event loop.
//
// The layer signals its per-thread eventfd whenever the queue may hold something; a
// QSocketNotifier on it wakes Qt's loop, and each activation takes ONE message and
// re-signals the eventfd before dispatching it:
//
//   post/send (any thread) -> eventfd readable -> OnWake: read fd, Peek one message,
//                             write fd (more may wait), Dispatch (may open a nested loop,
//                             which is woken by that write and goes on taking messages)
//
// Taking several messages per activation would strand the ones behind a handler that
// runs a nested loop: that loop would wait on an eventfd already read to 0. Timers of
// the window layer are due on its clock; a single-shot QTimer wakes the pump when the
// next one is due (a fake clock wakes it through WindowSystem::WakeAll).
//
// Threading: UI (the thread that created it, whose queue it pumps).
#pragma once

#include <functional>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "platform/win/window_system.h"

namespace miravo {

class QueuePump : public QObject {
  Q_OBJECT

 public:
  // `windows` is borrowed and must outlive the pump. `on_quit` gets the exit code of a
  // WM_QUIT taken from the queue.
  QueuePump(WindowSystem* windows, std::function<void(int)> on_quit);
  ~QueuePump() override;
  QueuePump(const QueuePump&) = delete;
  QueuePump& operator=(const QueuePump&) = delete;

  // False when the eventfd could not be made.
  bool ok() const { return fd_ >= 0; }
  // Messages dispatched so far.
  uint64_t dispatched() const { return dispatched_; }

 private:
  void OnWake();
  void Kick();
  void ArmTimer();

  WindowSystem* const windows_;
  std::function<void(int)> on_quit_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  QTimer timer_;
  uint64_t dispatched_ = 0;
};

}  // namespace miravo
