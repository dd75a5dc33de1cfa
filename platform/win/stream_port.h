// The local stream port of this user's streaming engine, published in the user's private
// folder (user_folder.h) as the file "stream-port" holding the port in decimal.
//
// Engines try 9906 first and take the next free port when another user's engine holds it;
// external players are told 9906. The user's own player asks the port that the user's own
// streaming shell published, so it never plays another user's engine. The file is read only
// when the folder is private and the file is a regular file (not a link) of the user that
// no one else may write.
//
// Threading: any; the functions hold no state.
#pragma once

#include <cstdint>
#include <string>

namespace miravo {

inline constexpr char kStreamPortFileName[] = "stream-port";

// Writes (atomically, 0600) or removes the published port; false on failure.
[[nodiscard]] bool PublishStreamPort(const std::string& folder, uint16_t port);
void WithdrawStreamPort(const std::string& folder);
// The published port; 0 when none is published or the file fails the checks above.
uint16_t ReadStreamPort(const std::string& folder);

}  // namespace miravo
