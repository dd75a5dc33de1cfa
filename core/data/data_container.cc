/*
 * Builds the data stores from one set of dependencies and later puts them on the bus the container
 * itself is attached to.
 */
#include "core/data/data_container.h"

#include <utility>

namespace miravo {

DataContainer::DataContainer(Deps deps)
    : contacts_(ContactsModel::Deps{deps.context}),
      reader_(DataReader::Deps{deps.clock, std::move(deps.trace)}),
      channels_(ChannelList::Deps{deps.clock}) {}

void DataContainer::AttachMembers() {
  ComponentBus* bus = Bus();
  contacts_.AttachTo(bus);
  users_.AttachTo(bus);
  reader_.AttachTo(bus);
  channels_.AttachTo(bus);
}

}  // namespace miravo
