#include "mediaserver/tessaro/engine_assembly.h"

#include <memory>
#include <utility>

#include "mediaserver/media_server.h"

namespace miravo {

MediaServerFactory LocalMediaServerFactory(std::string listen_address) {
  return [listen_address = std::move(listen_address)](ComponentBus* bus, EngineContext* ctx) {
    // The pushes run on the server's own thread: the engine clock never waits for them.
    auto server = std::make_unique<MediaServer>(bus, ctx, nullptr, listen_address, MediaServerLimits{},
                                                MediaServerPush::kOwnThread);
    MediaServerParts parts;
    parts.api = server.get();
    parts.client = std::move(server);
    return parts;
  };
}

}  // namespace miravo
