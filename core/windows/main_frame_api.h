// The main window's interface ({30,2}) as the core calls it.
//
// Threading: any; the operation posts 2251 code 1 and returns at once.
#pragma once

#include <cstdint>

namespace miravo {

// Modes of SwitchMode. wire format: do not renumber
inline constexpr uint8_t kMainFrameLoginMode = 0;
inline constexpr uint8_t kMainFrameWorkingMode = 1;

class MainFrameApi {
 public:
  // Shows the login panel (0) or the working panel (1).
  virtual void SwitchMode(uint8_t mode) = 0;

 protected:
  ~MainFrameApi() = default;
};

}  // namespace miravo
