/*
 * Finds the channel manager on the bus and hands back its reader half by implicit upcast, or null.
 */
#include "engine/api/channel_reader.h"

#include "core/bus/component_bus.h"
#include "engine/api/channel_manager_api.h"
#include "engine/api/engine_ids.h"

namespace miravo {

ChannelReader* FindChannelReader(const BusClient& client) {
  ChannelManagerApi* api = nullptr;
  if (!client.Query(kChannelManagerId, &api)) return nullptr;
  return api;
}

}  // namespace miravo
