/*
 * Drives the cache through its public operations and checks both its answers and the calls it
 * makes on its neighbours. The cache, a fake clock service and a fake data reader share one bus,
 * and both fakes write to the same log_. Taking the log also empties it, so each comparison covers
 * only the calls since the last take. The last test swaps in the real clock service to exercise
 * its calls back into the cache.
 */
#include "core/data/user_info_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services/clock_service.h"
#include "core/services/local_store_files.h"
#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_windows.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UserInfoCacheTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    cache_.AttachTo(&bus_);
    clock_service_.AttachTo(&bus_);
    reader_.AttachTo(&bus_);
  }

  UserInfoCache cache_;
  FakeClockService clock_service_{&log_};
  FakeDataReader reader_{&log_};
};

// Takes uid 5 through first sight, a repeat and two changes. The logged arguments are uid, new
// status, old status and notify, so the step from 2 to 3 gives (5,3,2,false): notify is passed on
// and does not suppress the call.
TEST_F(UserInfoCacheTest, StatusChangesOfKnownUsersReachTheClockService) {
  struct Step {
    uint32_t uid;
    uint16_t status;
    bool notify;
    uint16_t status_after;
    std::vector<std::string> calls;
  } steps[] = {
      {5, 1, true, 1, {}},                                   // first sight: stored, no change
      {5, 1, true, 1, {}},                                   // same status: nothing
      {5, 2, true, 2, {"clock.OnUserStatus(5,2,1,true)"}},   // a change, old and new values
      {5, 3, false, 3, {"clock.OnUserStatus(5,3,2,false)"}},
  };
  // Asking for a status must not create an entry. If it did, uid 5 would start at 3 and the first
  // step would log a change from 3 to 1 instead of nothing.
  EXPECT_EQ(cache_.Status(5), 3) << "a uid never seen is offline";
  for (const Step& s : steps) {
    cache_.SetStatus(s.uid, s.status, s.notify);
    EXPECT_EQ(cache_.Status(s.uid), s.status_after);
    EXPECT_EQ(log_.Take(), s.calls);
  }
  // SetName makes the entry here, so the status set next is a change from 3 to 1 and not a first
  // sight.
  cache_.SetName(6, "six", true);
  EXPECT_EQ(cache_.Status(6), 3) << "an entry made by SetName starts offline";
  cache_.SetStatus(6, 1, true);
  EXPECT_THAT(log_.Take(), ElementsAre("clock.OnUserStatus(6,1,3,true)"));
}

TEST_F(UserInfoCacheTest, NameChangesAreForwardedUnlessSilent) {
  cache_.SetName(5, "anna", false);  // first sight
  cache_.SetName(5, "anna", false);  // same
  cache_.SetName(5, "berta", true);  // silent change
  EXPECT_THAT(log_.Take(), IsEmpty());
  EXPECT_EQ(cache_.DisplayName(5), "berta");
  // The stored name is berta by now: the silent call held back only the forwarding, not the write.
  cache_.SetName(5, "carla", false);
  EXPECT_THAT(log_.Take(), ElementsAre("clock.OnUserName(5,carla)"));
}

// uid 8 has only a record, 9 a record without TrueName, 10 an empty name, which counts as none,
// and 42 nothing at all. uid 11 shows that a name wins even over a record stored after it.
TEST_F(UserInfoCacheTest, DisplayNameFallsBackToTrueNameThenTheUid) {
  cache_.StoreUserInfo(R"(<user uid="8" TrueName="Eight Full"/>)");
  cache_.StoreUserInfo(R"(<user uid="9"/>)");
  cache_.SetName(10, "", true);
  cache_.SetName(11, "named", true);
  cache_.StoreUserInfo(R"(<user uid="11" TrueName="ignored"/>)");
  struct Case {
    uint32_t uid;
    std::string name;
  } cases[] = {{8, "Eight Full"}, {9, "[9]"}, {10, "[10]"}, {11, "named"}, {42, "[42]"}};
  for (const Case& c : cases) EXPECT_EQ(cache_.DisplayName(c.uid), c.name) << c.uid;
}

TEST_F(UserInfoCacheTest, StoredRecordsAreAnsweredWrittenAndMarkDone) {
  const std::string record = R"(<user uid="12" UserShow="3" Wealth="100"/>)";
  cache_.StoreUserInfo(record);
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(12,22)", "clock.OnOwnUserInfo(12)"))
      << "a first record is a change";
  EXPECT_EQ(cache_.UserXml(12), record);
  EXPECT_EQ(cache_.UserXml(13), "");
  EXPECT_EQ(UserFile("\\tempxml\\u_12.xml"), record);

  struct Case {
    uint32_t uid;
    const char* attribute;
    std::string value;
  } cases[] = {{12, "UserShow", "3"}, {12, "Wealth", "100"}, {12, "Missing", ""}, {13, "UserShow", ""}};
  for (const Case& c : cases) EXPECT_EQ(cache_.UserAttribute(c.uid, c.attribute), c.value) << c.attribute;

  // The same text again: written again, nothing notified.
  std::filesystem::remove(LocalStore::UserPath("\\tempxml\\u_12.xml"));
  // The file was removed just before, so finding it afterwards proves a second write; the file
  // left by the first store would otherwise pass the check.
  cache_.StoreUserInfo(record);
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(12,22)"));
  EXPECT_EQ(UserFile("\\tempxml\\u_12.xml"), record);

  const std::string changed = R"(<user uid="12" UserShow="4"/>)";
  cache_.StoreUserInfo(changed);
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(12,22)", "clock.OnOwnUserInfo(12)"));
  EXPECT_EQ(UserFile("\\tempxml\\u_12.xml"), changed);
}

TEST_F(UserInfoCacheTest, RecordsWithoutAUidAreKeptUnderUidZero) {
  const char* records[] = {R"(<user name="x"/>)", R"(<other uid="5"/>)", "not xml", "<user uid=\"abc\"/>"};
  for (const char* record : records) {
    SCOPED_TRACE(record);
    // Forgets the previous record under uid 0, so each pass stores a first record. Even so only
    // Done is logged: unlike uid 12 above, uid 0 gets no OnOwnUserInfo.
    cache_.Clear();
    cache_.StoreUserInfo(record);
    EXPECT_EQ(cache_.UserXml(0), record);
    EXPECT_EQ(cache_.UserXml(5), "");
    EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(0,22)"));
  }
  EXPECT_EQ(UserFile("\\tempxml\\u_0.xml"), R"(<user uid="abc"/>)") << "the last text that parses";
}

// uid 20 has a record, 21 an entry without one and 22 no entry. Flags 2 queues a read for the last
// two only, while flags 4 queues one even for uid 20; the reader gets 2 as its last argument
// either way.
TEST_F(UserInfoCacheTest, RequestUserInfoAsksOnlyForMissingRecordsUnlessForced) {
  cache_.StoreUserInfo(R"(<user uid="20"/>)");
  cache_.SetName(21, "no record", true);
  log_.Clear();
  struct Case {
    uint32_t uid;
    uint32_t flags;
    std::vector<std::string> calls;
  } cases[] = {
      {20, 2, {}},
      {20, 4, {"reader.Queue(20,22,2)"}},
      {21, 2, {"reader.Queue(21,22,2)"}},
      {22, 2, {"reader.Queue(22,22,2)"}},
  };
  for (const Case& c : cases) {
    cache_.RequestUserInfo(c.uid, c.flags);
    EXPECT_EQ(log_.Take(), c.calls) << c.uid << "/" << c.flags;
  }
}

TEST_F(UserInfoCacheTest, ClearForgetsEveryEntryButNotTheFiles) {
  cache_.SetStatus(30, 1, false);
  cache_.StoreUserInfo(R"(<user uid="30" TrueName="T"/>)");
  cache_.Clear();
  EXPECT_EQ(cache_.Status(30), 3);
  EXPECT_EQ(cache_.UserXml(30), "");
  EXPECT_EQ(cache_.DisplayName(30), "[30]");
  EXPECT_TRUE(UserFileExists("\\tempxml\\u_30.xml"));
}

TEST_F(UserInfoCacheTest, WorksWithoutClockServiceOrReader) {
  clock_service_.Detach();
  reader_.Detach();
  // With both fakes off the bus, the change from 1 to 2 and the forced request find no receiver;
  // the cache must still keep its own state.
  cache_.SetStatus(1, 1, true);
  cache_.SetStatus(1, 2, true);
  cache_.RequestUserInfo(1, 4);
  cache_.StoreUserInfo(R"(<user uid="1"/>)");
  EXPECT_EQ(cache_.Status(1), 2);
  EXPECT_EQ(cache_.UserXml(1), R"(<user uid="1"/>)");
  EXPECT_THAT(log_.Calls(), IsEmpty());
}

// The real clock service reads the cache back while it handles a change, so the cache must
// have left its lock by then (a held lock would deadlock here).
TEST_F(UserInfoCacheTest, TheClockServiceMayReadTheCacheWhileHandlingAChange) {
  clock_service_.Detach();
  LocalStoreFiles files;
  ClockService::Deps deps;
  deps.clock = &clock_;
  deps.context = &context_;
  deps.files = &files;
  deps.start_thread = false;
  ClockService clock_service(std::move(deps));
  clock_service.AttachTo(&bus_);
  FakeViewManager view(&log_);
  view.AttachTo(&bus_);

  // Status 3 is a first sight here and is not forwarded, so the one popup expected belongs to the
  // change from 3 to 1, made after the name Anna is stored.
  cache_.SetStatus(5, 3, true);
  cache_.SetName(5, "Anna", false);
  cache_.SetStatus(5, 1, true);
  EXPECT_THAT(log_.With("view."), ElementsAre("view.ShowPopup(user_line,用户[Anna],上线了!)"));

  // The own record arriving before anything made the own entry is remembered at once.
  cache_.StoreUserInfo(R"(<user uid="77" UserName="wang" UserIndex="1" SubUserIndex="2"/>)");
  EXPECT_EQ(LocalStore::FindUid("UserName", "wang"), kOwnUid);
  // The different UserName makes this a changed record, so it is forwarded again and the new name
  // can be found too.
  cache_.StoreUserInfo(R"(<user uid="77" UserName="li" UserIndex="1" SubUserIndex="2"/>)");
  EXPECT_EQ(LocalStore::FindUid("UserName", "li"), kOwnUid);
}

}  // namespace
}  // namespace miravo
