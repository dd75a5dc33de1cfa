/*
 * Runs a real ContactsModel on a bus with a fake user information cache and a fake data reader,
 * then checks the tree as text, the user's cache files, the uid sets and the recorded calls. Both
 * fakes write to one log, so the order of calls across them is checked too. The load cases cover
 * filtering, caching and cut texts; the editing cases start from one fixed tree and compare tree
 * and file after a single operation.
 */
#include "core/data/contacts_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_windows/fake_data_stores.h"

namespace miravo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// kOwnUid (77) is the logged-in user.
class ContactsModelTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    model_ = std::make_unique<ContactsModel>(ContactsModel::Deps{&context_});
    model_->AttachTo(&bus_);
    users_.AttachTo(&bus_);
    reader_.AttachTo(&bus_);
  }

  std::unique_ptr<ContactsModel> model_;
  FakeUserInfoCache users_{&log_};
  FakeDataReader reader_{&log_};
};

// The entries stand for one rule each: 77 is the own uid, one user has no uid, one has 0, group b
// nests inside a, and the element named buddy still counts as a user.
TEST_F(ContactsModelTest, FriendListFromTheServerIsCleanedRegisteredAndCached) {
  model_->LoadFriends(
      R"(<friends ver="4">)"
      R"(<user uid="77" name="me"/>)"
      R"(<user name="no uid"/>)"
      R"(<user uid="0" name="zero"/>)"
      R"(<group id="a" name="A"><user uid="12" name="twelve"/><group id="b"><buddy uid="5" name="five"/></group></group>)"
      R"(<group id="" name="gone"><user uid="40"/></group>)"
      R"(<group id="c"><user uid="12" name="again"/></group>)"
      R"(</friends>)");
  // Group c stays although its sole user went as a repeat of 12: an emptied group is kept, while
  // the group with an empty id vanishes along with uid 40.
  const std::string cleaned =
      R"(<friends ver="4">)"
      R"(<group id="a" name="A"><user uid="12" name="twelve"/><group id="b"><buddy uid="5" name="five"/></group></group>)"
      R"(<group id="c"/>)"
      R"(</friends>)";
  EXPECT_EQ(model_->FriendsXml(), cleaned);
  EXPECT_EQ(UserFile("\\friends.cfg"), cleaned);
  EXPECT_EQ(LocalStore::FriendsVersion(kOwnUid), 4u);
  // The read is marked done first, names follow in document order (12, 5), and the record requests
  // come last in ascending uid order (5, 12). The trailing 2 is the flag that limits them to
  // records not cached.
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(0,13)", "users.SetName(12,twelve,true)",
                                       "users.SetName(5,five,true)", "users.RequestUserInfo(5,2)",
                                       "users.RequestUserInfo(12,2)"));
  struct Case {
    uint32_t uid;
    bool is_friend;
  } cases[] = {{12, true}, {5, true}, {77, false}, {0, false}, {40, false}};
  for (const Case& c : cases) EXPECT_EQ(model_->IsFriend(c.uid), c.is_friend) << c.uid;
}

// The file holds uid 8 twice. The tree in memory loses the repeat, yet the file must stay exactly
// as it was, since a local load does not save.
TEST_F(ContactsModelTest, FriendListFromTheCacheIsCleanedButNotWrittenBack) {
  const std::string cached = R"(<friends ver="3"><user uid="8" name="e"/><user uid="8" name="dup"/></friends>)";
  WriteUserFile("\\friends.cfg", cached);
  model_->LoadFriends(kLoadFromLocal);
  EXPECT_EQ(model_->FriendsXml(), R"(<friends ver="3"><user uid="8" name="e"/></friends>)");
  EXPECT_TRUE(model_->IsFriend(8));
  EXPECT_EQ(UserFile("\\friends.cfg"), cached);

  // A later load replaces the whole tree and set; a missing file gives empty ones.
  std::filesystem::remove(LocalStore::UserPath("\\friends.cfg"));
  model_->LoadFriends(kLoadFromLocal);
  EXPECT_EQ(model_->FriendsXml(), "");
  EXPECT_FALSE(model_->IsFriend(8));
  EXPECT_FALSE(UserFileExists("\\friends.cfg"));
}

// Both texts end inside a tag, so Parse reports failure and the save is skipped: the friend file
// keeps version 3, not 9, and no organisation file appears.
TEST_F(ContactsModelTest, ServerTextThatDoesNotParseIsNotCached) {
  const std::string cached = R"(<friends ver="3"><user uid="8"/><user uid="9"/></friends>)";
  WriteUserFile("\\friends.cfg", cached);
  // Cut in the middle: the list is open at the end of the bytes that came.
  model_->LoadFriends(R"(<friends ver="9"><user uid="8"/><user uid=")");
  EXPECT_EQ(UserFile("\\friends.cfg"), cached) << "a cut list must not be cached with the new version";
  EXPECT_EQ(LocalStore::FriendsVersion(kOwnUid), 3u);
  model_->LoadOrganization("<organization><inneraccount ver=\"2\"><user uid=\"3\"/></inneraccount><oops");
  EXPECT_FALSE(UserFileExists("\\org.cfg"));
}

// Uid 77 survives here because the own entry is dropped from the friend tree alone. Uid 3 is in
// both accounts and stays in the inner one, which is filtered first; group id d1 may repeat, as
// group ids are not compared.
TEST_F(ContactsModelTest, OrganizationKeepsTheOwnEntryAndTheFirstOfEachUid) {
  const std::string org =
      R"(<organization>)"
      R"(<inneraccount ver="5"><group id="d1" name="Dept"><user uid="77" name="me"/><user uid="3" name="x"/>)"
      R"(<group id="d2" name="Sub"/></group></inneraccount>)"
      R"(<outeraccount ver="6"><user uid="3" name="x again"/><user uid="4" name="y"/>)"
      R"(<group id="d1" name="Outer dept"/></outeraccount>)"
      R"(</organization>)";
  model_->LoadOrganization(org);
  const std::string cleaned =
      R"(<organization>)"
      R"(<inneraccount ver="5"><group id="d1" name="Dept"><user uid="77" name="me"/><user uid="3" name="x"/>)"
      R"(<group id="d2" name="Sub"/></group></inneraccount>)"
      R"(<outeraccount ver="6"><user uid="4" name="y"/><group id="d1" name="Outer dept"/></outeraccount>)"
      R"(</organization>)";
  EXPECT_EQ(model_->OrganizationXml(), cleaned);
  EXPECT_EQ(UserFile("\\org.cfg"), cleaned);
  EXPECT_EQ(LocalStore::OrgInnerVersion(kOwnUid), 5u);
  EXPECT_EQ(LocalStore::OrgOuterVersion(kOwnUid), 6u);
  // Names arrive as 77, 3, 4 in document order, the requests as 3, 4, 77 because they come from a
  // sorted set.
  EXPECT_THAT(log_.Take(), ElementsAre("reader.Done(0,12)", "users.SetName(77,me,true)", "users.SetName(3,x,true)",
                                       "users.SetName(4,y,true)", "users.RequestUserInfo(3,2)",
                                       "users.RequestUserInfo(4,2)", "users.RequestUserInfo(77,2)"));
  EXPECT_TRUE(model_->IsOrgMember(77));
  EXPECT_TRUE(model_->IsOrgMember(4));
  EXPECT_FALSE(model_->IsOrgMember(5));

  // Kind 0 reads the outer account, where d2 does not exist; d1 gives a different name for each
  // account; an empty id finds nothing.
  struct Case {
    uint16_t kind;
    const char* id;
    std::string name;
  } cases[] = {{1, "d1", "Dept"}, {1, "d2", "Sub"}, {2, "d1", "Outer dept"}, {0, "d2", ""}, {1, "", ""},
               {1, "zz", ""}};
  for (const Case& c : cases) EXPECT_EQ(model_->OrgEntryName(c.kind, c.id), c.name) << c.kind << "/" << c.id;

  // From the cache: the same tree, nothing written.
  model_->LoadOrganization(kLoadFromLocal);
  EXPECT_EQ(model_->OrganizationXml(), cleaned);
  EXPECT_TRUE(model_->IsOrgMember(3));
}

TEST_F(ContactsModelTest, PrivilegeFlagIsOneBased) {
  model_->SetPrivilege("1011");
  model_->SetPassword("secret");
  EXPECT_EQ(model_->Privilege(), "1011");
  EXPECT_EQ(model_->Password(), "secret");
  // Position 4 is the last character of 1011; 0, 5 and the largest unsigned value lie outside and
  // must give the character 0 without reading the text.
  struct Case {
    uint32_t position;
    char flag;
  } cases[] = {{0, '0'}, {1, '1'}, {2, '0'}, {4, '1'}, {5, '0'}, {0xFFFFFFFF, '0'}};
  for (const Case& c : cases) EXPECT_EQ(model_->PrivilegeFlag(c.position), c.flag) << c.position;
}

// Editing: a loaded friend tree, one operation, the tree and the cached file after it.
constexpr char kTree[] =
    R"(<friends ver="1">)"
    R"(<group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2"><user uid="20"/></group></group>)"
    R"(<user uid="30" name="thirty"/>)"
    R"(<group id="g3" name="G3"/>)"
    R"(</friends>)";

// Covers the editing operations with cases that change the tree and cases that must not. In the
// changed trees the version goes from 1 to 2; in the others tree, version and file stay as they
// were. Removing g1 puts its content behind g3, so the order becomes 30, g3, 10, g2. RenameGroup
// and RemoveGroup miss the nested g2, while MoveFriend and AddFriend reach it.
TEST_F(ContactsModelTest, EditingOperationsChangeTheTreeAndTheCache) {
  struct Case {
    const char* name;
    std::function<void(ContactsModel*)> edit;
    std::string tree;  // "" = unchanged (and the file is not written)
  } cases[] = {
      {"add group", [](ContactsModel* m) { m->AddGroup("New", "g4", 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2">)"
       R"(<user uid="20"/></group></group><user uid="30" name="thirty"/><group id="g3" name="G3"/>)"
       R"(<group name="New" id="g4"/></friends>)"},
      {"rename top-level group", [](ContactsModel* m) { m->RenameGroup("Three", "g3", 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2">)"
       R"(<user uid="20"/></group></group><user uid="30" name="thirty"/><group id="g3" name="Three"/></friends>)"},
      {"rename nested group", [](ContactsModel* m) { m->RenameGroup("x", "g2", 2); }, ""},
      {"remove group", [](ContactsModel* m) { m->RemoveGroup("g1", 2); },
       R"(<friends ver="2"><user uid="30" name="thirty"/><group id="g3" name="G3"/><user uid="10" name="ten"/>)"
       R"(<group id="g2" name="G2"><user uid="20"/></group></friends>)"},
      {"remove nested group", [](ContactsModel* m) { m->RemoveGroup("g2", 2); }, ""},
      {"remove friend", [](ContactsModel* m) { m->RemoveFriend(20, 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2"/>)"
       R"(</group><user uid="30" name="thirty"/><group id="g3" name="G3"/></friends>)"},
      {"remove unknown friend", [](ContactsModel* m) { m->RemoveFriend(99, 2); }, ""},
      {"move into nested group", [](ContactsModel* m) { m->MoveFriend(30, "g2", 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2">)"
       R"(<user uid="20"/><user uid="30" name="thirty"/></group></group><group id="g3" name="G3"/></friends>)"},
      {"move into missing group", [](ContactsModel* m) { m->MoveFriend(30, "nope", 2); }, ""},
      {"move unknown friend", [](ContactsModel* m) { m->MoveFriend(99, "g3", 2); }, ""},
      {"add friend to nested group", [](ContactsModel* m) { m->AddFriend(50, "g2", 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2">)"
       R"(<user uid="20"/><user uid="50" name="Fifty"/></group></group><user uid="30" name="thirty"/>)"
       R"(<group id="g3" name="G3"/></friends>)"},
      {"add friend to missing group", [](ContactsModel* m) { m->AddFriend(50, "nope", 2); },
       R"(<friends ver="2"><group id="g1" name="G1"><user uid="10" name="ten"/><group id="g2" name="G2">)"
       R"(<user uid="20"/></group></group><user uid="30" name="thirty"/><group id="g3" name="G3"/>)"
       R"(<user uid="50" name="Fifty"/></friends>)"},
      {"add present friend", [](ContactsModel* m) { m->AddFriend(20, "g3", 2); }, ""},
      {"add own uid", [](ContactsModel* m) { m->AddFriend(kOwnUid, "g3", 2); }, ""},
  };
  users_.SetDisplayName(50, "Fifty");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(LocalStore::UserPath("\\friends.cfg"));
    model_->LoadFriends(kTree);
    const std::string loaded = model_->FriendsXml();
    // LoadFriends treats kTree as server text and writes the file itself. Removing that copy means
    // a file found afterwards can only come from the edit.
    std::filesystem::remove(LocalStore::UserPath("\\friends.cfg"));
    c.edit(model_.get());
    if (c.tree.empty()) {
      EXPECT_EQ(model_->FriendsXml(), loaded);
      EXPECT_FALSE(UserFileExists("\\friends.cfg"));
    } else {
      EXPECT_EQ(model_->FriendsXml(), c.tree);
      EXPECT_EQ(UserFile("\\friends.cfg"), c.tree);
    }
  }
}

// The set is updated apart from the tree, so this checks that the two stay in step across several
// edits of one tree.
TEST_F(ContactsModelTest, FriendSetFollowsAddAndRemove) {
  model_->LoadFriends(kTree);
  model_->AddFriend(50, "", 2);
  EXPECT_TRUE(model_->IsFriend(50));
  model_->RemoveFriend(10, 3);
  EXPECT_FALSE(model_->IsFriend(10));
  model_->RemoveGroup("g1", 4);  // its members stay friends
  EXPECT_TRUE(model_->IsFriend(20));
  // g2 moved up with the content of g1 and still holds 20.
  EXPECT_EQ(model_->GroupOfFriend(20), "g2");
}

TEST_F(ContactsModelTest, QueriesOfTheFriendTree) {
  model_->LoadFriends(kTree);
  // 30 has no group and 99 is no friend; both give an empty string, so the result alone does not
  // tell them apart.
  struct Case {
    uint32_t uid;
    std::string group;
  } groups[] = {{10, "g1"}, {20, "g2"}, {30, ""}, {99, ""}};
  for (const Case& c : groups) EXPECT_EQ(model_->GroupOfFriend(c.uid), c.group) << c.uid;
  // g2 gives no name because GroupName looks at top-level groups, although GroupOfFriend reports
  // g2 for uid 20.
  struct NameCase {
    const char* id;
    std::string name;
  } names[] = {{"g1", "G1"}, {"g3", "G3"}, {"g2", ""}, {"zz", ""}};
  for (const NameCase& c : names) EXPECT_EQ(model_->GroupName(c.id), c.name) << c.id;
}

// Without a friends element neither edit may create one, extend the set or write a file.
TEST_F(ContactsModelTest, EditsDoNothingBeforeAFriendTreeIsLoaded) {
  model_->AddGroup("x", "g", 2);
  model_->AddFriend(5, "", 2);
  EXPECT_EQ(model_->FriendsXml(), "");
  EXPECT_FALSE(model_->IsFriend(5));
  EXPECT_FALSE(UserFileExists("\\friends.cfg"));
}

// Both lookups on the bus fail here, and loading and adding must still work without the names, the
// record requests and the done mark.
TEST_F(ContactsModelTest, LoadsWithoutCacheOrReaderOnTheBus) {
  users_.Detach();
  reader_.Detach();
  model_->LoadFriends(R"(<friends ver="1"><user uid="5" name="n"/></friends>)");
  model_->AddFriend(6, "", 2);
  EXPECT_TRUE(model_->IsFriend(5));
  // Uid 6 has no name attribute, since that would come from the cache.
  EXPECT_EQ(model_->FriendsXml(), R"(<friends ver="2"><user uid="5" name="n"/><user uid="6"/></friends>)");
  EXPECT_THAT(log_.Calls(), IsEmpty());
}

}  // namespace
}  // namespace miravo
