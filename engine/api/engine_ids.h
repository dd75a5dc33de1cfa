// Bus identifiers of the streaming engine's six components. The engine has its own bus,
// so these numbers do not clash with the main client's identifiers of the same category.
//
// Threading: constants only.
#pragma once

#include "core/bus/component_bus.h"

namespace miravo {

// wire format: do not renumber (the 16-bit forms index * 256 + category are logged and
// compared by the components).
inline constexpr InterfaceId kChannelManagerId{10, 2};    // 522
inline constexpr InterfaceId kSelfAddressStoreId{10, 3};  // 778
inline constexpr InterfaceId kNodeLinkManagerId{10, 5};   // 1290
inline constexpr InterfaceId kPeerTransportId{10, 6};     // 1546
inline constexpr InterfaceId kServerSessionId{10, 7};     // 1802
inline constexpr InterfaceId kMediaServerId{10, 8};       // 2058

}  // namespace miravo
