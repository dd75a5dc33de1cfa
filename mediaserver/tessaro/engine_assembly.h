// The streaming engine with the real local media server: the factory that the engine
// facade calls for its media server, and the options of a whole engine as the streaming
// control runs it. The media server is a layer above the engine, so this assembly lives
// at the media server's level.
//
// Threading: the factory is called once, in the engine's constructor (host's thread).
#pragma once

#include <string>

#include "engine/facade/stream_engine.h"

namespace miravo {

// Makes a MediaServer on the engine's bus and context, listening on `listen_address`
// (loopback by default: players run on this machine).
MediaServerFactory LocalMediaServerFactory(std::string listen_address = "127.0.0.1");

}  // namespace miravo
