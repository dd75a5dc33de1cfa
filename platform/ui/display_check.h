// Whether Qt has somewhere to show windows: a platform chosen by QT_QPA_PLATFORM, an X
// display or a Wayland display. Programs ask before they make their QApplication, which
// would otherwise abort the process with no way to say what is missing.
//
// Threading: any; reads the environment only.
#pragma once

#include <cstdlib>

namespace miravo {

inline bool QtHasAPlatform() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

}  // namespace miravo
