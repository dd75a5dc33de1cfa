// DataContainer: the aggregate that owns the four data stores of the main client, by value
// in this order: ContactsModel {20,1}, UserInfoCache {20,2}, DataReader {20,5} and
// ChannelList {20,7}. On the bus the aggregate itself is a listener only.
//
// Start-up: construct right after the ComponentBus (before CoreServices); once CoreServices
// and its members are attached, AttachTo(bus) and then AttachMembers(). Shutdown: destroy
// after CoreServices and before the bus; the members go in reverse order (ChannelList,
// DataReader, UserInfoCache, ContactsModel), each leaving the bus in its own destructor,
// then the aggregate leaves.
//
// Threading: construction, AttachMembers and destruction on the UI thread; the members are
// used from any thread (see their headers).
#pragma once

#include "base/clock.h"
#include "core/bus/component_bus.h"
#include "core/data/channel_list.h"
#include "core/data/contacts_model.h"
#include "core/data/data_reader.h"
#include "core/data/user_info_cache.h"

namespace miravo {

struct ClientContext;

class DataContainer final : public BusClient {
 public:
  struct Deps {
    Clock* clock = nullptr;            // borrowed; null: the system clock
    ClientContext* context = nullptr;  // borrowed; null: ClientContext::Process()
    DataReader::TraceSink trace;       // null: the debug channel
  };
  explicit DataContainer(Deps deps);
  ~DataContainer() override = default;

  // Attaches every member to the aggregate's bus, in member order.
  void AttachMembers();

  ContactsModel& contacts() { return contacts_; }
  UserInfoCache& users() { return users_; }
  DataReader& reader() { return reader_; }
  ChannelList& channels() { return channels_; }

 private:
  ContactsModel contacts_;
  UserInfoCache users_;
  DataReader reader_;
  ChannelList channels_;
};

}  // namespace miravo
