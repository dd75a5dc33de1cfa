/*
 * Drives a real ChannelList on a bus with a fake data reader and one fake dialog, both writing
 * their calls to a shared log. The tests feed in group XML or id text, read the result back
 * through the getters, and compare the log to see which calls went out and in what order. The
 * refresh tests advance the fixture's clock by hand to land on either side of the interval.
 */
#include "core/data/channel_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/windows/window_ids.h"
#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_windows.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ChannelListTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    list_ = std::make_unique<ChannelList>(ChannelList::Deps{&clock_});
    list_->AttachTo(&bus_);
    reader_.AttachTo(&bus_);
    dialog5_.AttachTo(&bus_);
  }

  // Starts from a set holding 999, so a GroupIds that only added to the caller's set would fail
  // the comparison.
  std::set<uint16_t> Ids() {
    std::set<uint16_t> ids = {999};
    list_->GroupIds(&ids);
    return ids;
  }

  std::unique_ptr<ChannelList> list_;
  FakeDataReader reader_{&log_};
  FakeChannelDialog dialog5_{5, &log_};
};

TEST_F(ChannelListTest, GroupIdsAreTheNumbersOfTheTextThatFitTheField) {
  struct Case {
    const char* text;
    std::set<uint16_t> ids;
  } cases[] = {
      {"3,0,x,7", {3, 7}},
      {"", {1, 2, 3, 4}},
      {"0", {1, 2, 3, 4}},
      {",,x,", {1, 2, 3, 4}},
      {"9,2,9, 12", {2, 9, 12}},
      {"65535,1", {1, 65535}},
      {"65536", {1, 2, 3, 4}},  // outside the field: refused, not wrapped to group 0
      {"5,65537", {5}},         // nor to group 1
      {"-1,6", {6}},
  };
  // Each call replaces the previous set, so the cases do not depend on their order. In "9,2,9, 12"
  // the set folds the second 9, and the number parser skips the blank before 12.
  for (const Case& c : cases) {
    list_->SetGroupIds(c.text);
    EXPECT_EQ(Ids(), c.ids) << c.text;
  }
}

TEST_F(ChannelListTest, StoringAGroupCleansIndexesCachesAndReloadsItsDialog) {
  const std::string reply =
      R"(<group id="5" P2PServerIP="10.0.0.1">)"
      R"(<channel id="100" name="a"/>)"
      R"(<channel id="101" P2PServerIP="10.0.0.2"/>)"
      R"(<channel name="no id"/>)"
      R"(<group id="" ><channel id="300"/></group>)"
      R"(<group id="51"><channel id="200"/><channel id="201" P2PServerIP="10.0.0.3"/></group>)"
      R"(</group>)";
  list_->StoreGroup(5, reply);
  const std::string cleaned =
      R"(<group id="5" P2PServerIP="10.0.0.1">)"
      R"(<channel id="100" name="a" P2PServerIP="10.0.0.1"/>)"
      R"(<channel id="101" P2PServerIP="10.0.0.2"/>)"
      R"(<group id="51"><channel id="200"/><channel id="201" P2PServerIP="10.0.0.3"/></group>)"
      R"(</group>)";
  EXPECT_EQ(list_->GroupXml(5), cleaned);
  EXPECT_EQ(UserFile("\\tempxml\\channel_5.xml"), cleaned);
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(5,14)", "channel5.Reload()"));

  struct Case {
    const char* id;
    std::string xml;
  } cases[] = {
      {"100", R"(<channel id="100" name="a" P2PServerIP="10.0.0.1"/>)"},
      {"101", R"(<channel id="101" P2PServerIP="10.0.0.2"/>)"},
      {"200", R"(<channel id="200"/>)"},  // the nested group has no address to give
      {"201", R"(<channel id="201" P2PServerIP="10.0.0.3"/>)"},
      {"300", ""},  // inside a group without id
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(list_->ChannelXml(c.id), c.xml) << c.id;
  EXPECT_EQ(list_->GroupXml(6), "");
}

TEST_F(ChannelListTest, ALaterGroupReplacesAChannelOfTheSameId) {
  list_->StoreGroup(5, R"(<group id="5" P2PServerIP="a"><channel id="100"/></group>)");
  list_->StoreGroup(6, R"(<group id="6" P2PServerIP="b"><channel id="100"/></group>)");
  EXPECT_EQ(list_->ChannelXml("100"), R"(<channel id="100" P2PServerIP="b"/>)");
  // Replacing the map entry leaves group 5's own text alone, which still lists channel 100 with
  // address a.
  EXPECT_NE(list_->GroupXml(5), "");
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(5,14)", "channel5.Reload()", "reader.Done(6,14)"))
      << "group 6 has no dialog on the bus";
}

TEST_F(ChannelListTest, AGroupThatDoesNotParseIsKeptAsFarAsItParsed) {
  // The completed group stays; an element still open at the error goes.
  list_->StoreGroup(5, R"(<group id="5"><channel id="1"/></group><group id="9"><channel id="2"/><x <)");
  EXPECT_EQ(list_->GroupXml(5), R"(<group id="5"><channel id="1"/></group>)");
  EXPECT_EQ(list_->ChannelXml("1"), R"(<channel id="1"/>)");
  // Channel 2 was complete, but its group 9 was still open at the error and went with it.
  EXPECT_EQ(list_->ChannelXml("2"), "");
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(5,14)", "channel5.Reload()"));
}

TEST_F(ChannelListTest, ClearForgetsGroupsAndChannelsButKeepsTheIds) {
  list_->SetGroupIds("5,6");
  list_->StoreGroup(5, R"(<group id="5"><channel id="1"/></group>)");
  list_->Clear();
  EXPECT_EQ(list_->GroupXml(5), "");
  EXPECT_EQ(list_->ChannelXml("1"), "");
  EXPECT_EQ(Ids(), (std::set<uint16_t>{5, 6}));
  // Clear empties only the two maps, so the file written by StoreGroup remains on disk.
  EXPECT_TRUE(UserFileExists("\\tempxml\\channel_5.xml"));
}

TEST_F(ChannelListTest, RefreshQueuesEveryGroupOnceTheIntervalHasPassed) {
  struct Case {
    const char* section;  // "" leaves local.cfg without the section
    uint32_t interval_s;
  } cases[] = {
      {R"(<channel rf="60"/>)", 180},
      {R"(<channel rf="500"/>)", 500},
      {R"(<channel/>)", 3600},
      {"", 3600},
  };
  list_->SetGroupIds("7,3");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    std::filesystem::remove(AppPath("\\local.cfg"));
    if (*c.section != '\0') {
      ASSERT_TRUE(LocalStore::WriteSection(c.section));
    }
    // Storing sets the start time for this case's interval; clearing the log then drops the Done
    // call that the store made.
    list_->StoreGroup(3, R"(<group id="3"/>)");
    log_.Clear();
    // For rf="60", raised to 180, the three checks fall 179, 180 and 181 seconds after the store,
    // and only the last exceeds the interval.
    clock_.AdvanceMs((c.interval_s - 1) * 1000);
    list_->Refresh();
    clock_.AdvanceMs(1000);
    list_->Refresh();
    EXPECT_THAT(log_.Take(), IsEmpty()) << "exactly the interval is not more than it";
    clock_.AdvanceMs(1000);
    list_->Refresh();
    // The ids were given as 7,3 but are queued in the ascending order of std::set.
    EXPECT_THAT(log_.Take(), ElementsAre("reader.Queue(3,14,10)", "reader.Queue(7,14,10)"));
    // Two seconds more would still be past the old interval, so silence here shows that the
    // refresh itself moved the start time.
    clock_.AdvanceMs(2000);
    list_->Refresh();
    EXPECT_THAT(log_.Take(), IsEmpty()) << "the interval starts again";
  }
}

TEST_F(ChannelListTest, RefreshDoesNothingBeforeTheFirstStore) {
  list_->SetGroupIds("1");
  // This is 100000 seconds, far beyond the 3600 default, so only the absence of a store keeps
  // Refresh quiet.
  clock_.AdvanceMs(100000000);
  list_->Refresh();
  EXPECT_THAT(log_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace miravo
