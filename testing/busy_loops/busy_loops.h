// Threads that keep the processors busy while a benchmark measures, as the other programs of
// a loaded machine do. Each spins until Stop (or the destructor), and stops by itself once
// its bound has passed, so that a benchmark that went wrong never leaves them running.
//
// Threading: construct, Stop and destroy on one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace miravo {

class BusyLoops {
 public:
  BusyLoops(int count, std::chrono::seconds bound);
  ~BusyLoops() { Stop(); }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

  // Ends every loop and waits for it.
  void Stop();

  // Twice as many loops as the machine has cores: a machine loaded past its size.
  static int TwiceTheCores();

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace miravo
