/*
 * Runs the real stores together inside a DataContainer. One case follows the members on and off
 * the bus; the other follows a friend list from the contacts model through the user information
 * cache and the data reader to the server fake.
 */
#include "core/data/data_container.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_windows/fake_data_stores.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DataContainerTest : public DataStoreTest {
 protected:
  DataContainer::Deps Deps() {
    DataContainer::Deps deps;
    deps.clock = &clock_;
    deps.context = &context_;
    // The empty sink is needed because a null one selects the debug channel.
    deps.trace = [](std::string_view) {};
    return deps;
  }
};

TEST_F(DataContainerTest, MembersAreFoundOnTheBusUntilTheContainerGoes) {
  auto container = std::make_unique<DataContainer>(Deps());
  container->AttachTo(&bus_);
  BusClient probe;
  probe.AttachTo(&bus_);
  ContactsModelApi* contacts = nullptr;
  EXPECT_FALSE(probe.Query(kContactsModelId, &contacts)) << "members attach only with AttachMembers";
  container->AttachMembers();
  // Expected pointers are cast to the interface first, as the void pointer from Query holds the
  // interface's address, which can differ from the object's.
  struct Case {
    InterfaceId id;
    void* expected;
  } cases[] = {
      {kContactsModelId, static_cast<ContactsModelApi*>(&container->contacts())},
      {kUserInfoCacheId, static_cast<UserInfoCacheApi*>(&container->users())},
      {kDataReaderId, static_cast<DataReaderApi*>(&container->reader())},
      {kChannelListId, static_cast<ChannelListApi*>(&container->channels())},
  };
  for (const Case& c : cases) {
    void* found = nullptr;
    EXPECT_TRUE(probe.Query(c.id, &found)) << c.id.Number();
    EXPECT_EQ(found, c.expected) << c.id.Number();
    EXPECT_FALSE(probe.Query(InterfaceId(c.id.category, c.id.index, 1), &found)) << "instance 0 only";
  }
  container.reset();
  for (const Case& c : cases) {
    void* found = nullptr;
    EXPECT_FALSE(probe.Query(c.id, &found)) << c.id.Number();
  }
}

// The stores working together: a loaded friend list registers names, queues the missing
// records, the reader sends them one per tick, and each stored record ends its read.
TEST_F(DataContainerTest, AFriendListLeadsToOneRecordReadPerMissingUser) {
  DataContainer container(Deps());
  container.AttachTo(&bus_);
  container.AttachMembers();
  FakeMainServerClient server(&log_);
  server.AttachTo(&bus_);

  // Uid 6 gets its record before the list is loaded, so of the three friends 5 and 7 alone lack
  // one.
  container.users().StoreUserInfo(R"(<user uid="6" TrueName="Six"/>)");
  container.contacts().LoadFriends(R"(<friends ver="1"><user uid="5" name="Five"/><user uid="6"/>)"
                                   R"(<user uid="7" name="Seven"/></friends>)");
  EXPECT_EQ(container.users().DisplayName(5), "Five");
  EXPECT_EQ(container.users().DisplayName(6), "Six");
  // Three ticks, one more than the reads expected, so a needless read of 6 would have a chance to
  // show up in the log.
  for (int i = 0; i < 3; ++i) {
    clock_.AdvanceMs(100);
    container.reader().Tick(0);
  }
  EXPECT_THAT(log_.Take(), ElementsAre("server.RequestUserInfo(5)", "server.RequestUserInfo(7)"));
  container.users().StoreUserInfo(R"(<user uid="5"/>)");
  // Storing the record of 5 ended its read; 7 remains although its request was already sent,
  // because no record came for it.
  std::vector<DataRequest> left = container.reader().Entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, 7u);
  EXPECT_EQ(UserFile("\\tempxml\\u_5.xml"), R"(<user uid="5"/>)");
}

}  // namespace
}  // namespace miravo
