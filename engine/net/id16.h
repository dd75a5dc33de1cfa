// The node identifier now lives with the engine's interfaces (engine/api/id16.h), so that
// engine/api includes nothing of engine/net; this header keeps engine/net's includes
// working.
//
// Threading: see engine/api/id16.h.
#pragma once

#include "engine/api/id16.h"
