// New GUID texts, used as anonymous identities ("anonymous" of the login section).
//
// Threading: any; no state.
#pragma once

#include <string>

namespace miravo {

// A new random (version 4) GUID from the operating system's random source, written
// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x": lower case, no braces, 36
// characters. "" when the random source fails.
std::string NewGuidText();

}  // namespace miravo
