// A shared, ordered record of the calls that recording fakes received, as texts
// "<who>.<Operation>(<arguments>)", e.g. "main_frame.SwitchMode(1)". Several fakes write
// into one log, so a test sees the order of calls across components.
//
// Threading: any; waits use a condition with a bound, never a fixed sleep.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace miravo {

class CallLog {
 public:
  void Add(std::string entry);
  std::vector<std::string> Calls() const;
  // The calls so far, and forgets them.
  std::vector<std::string> Take();
  void Clear();
  // Calls that begin with `prefix`, in order.
  std::vector<std::string> With(std::string_view prefix) const;
  size_t Count(std::string_view prefix) const;
  bool Contains(std::string_view entry) const;

  // Waits up to `timeout` until `pred` (called under the log's lock with the calls) holds.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool WaitForCount(std::string_view prefix, size_t count,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

 private:
  // The condition variable is bound to mu_, which the analysis cannot see through.
  void WaitSignal(std::chrono::steady_clock::duration d) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

// Joins values into "a,b,c" for log entries.
template <class... T>
std::string CallArgs(const T&... values) {
  std::string out;
  auto add = [&out](const auto& v) {
    using V = std::decay_t<decltype(v)>;
    if constexpr (std::is_convertible_v<V, std::string_view>) {
      out += std::string_view(v);
    } else if constexpr (std::is_same_v<V, bool>) {
      out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<V, char>) {
      out += v;
    } else {
      out += std::to_string(v);
    }
    out += ',';
  };
  (add(values), ...);
  if (!out.empty()) out.pop_back();
  return out;
}

}  // namespace miravo
