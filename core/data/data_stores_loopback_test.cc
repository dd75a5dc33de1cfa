// The login road over loopback with the real stores: the real directory client and clock
// service (ticked by hand on a fake clock) and the data container on one bus, against the
// fake directory server, on a temporary application folder. After the login the contact
// trees, the user records and the channel groups are in the stores and in the user's
// folder, and no read is left in the data reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/data/data_container.h"
#include "core/services/clock_service.h"
#include "core/services/local_store_files.h"
#include "core/services/main_server_client.h"
#include "platform/win/window_system.h"
#include "testing/data_store_fixture/data_store_fixture.h"
#include "testing/fake_directory_peer/fake_directory_peer.h"

namespace miravo {
namespace {

constexpr uint32_t kSid = 0x5151;

class DataStoresLoopbackTest : public DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    LocalStore::ClearUser();  // the login reply selects the user's folder
    peer_ = FakeDirectoryPeer::Start();
    ASSERT_NE(peer_, nullptr);
    peer_->SetHandler([this](const SeenMessage& m) { return Answer(m); });

    DataContainer::Deps data_deps;
    data_deps.clock = &clock_;
    data_deps.context = &context_;
    data_deps.trace = [](std::string_view) {};
    data_ = std::make_unique<DataContainer>(std::move(data_deps));

    MainServerClient::Deps client_deps;
    client_deps.clock = &clock_;
    client_deps.context = &context_;
    client_deps.files = &files_;
    client_deps.windows = &windows_;
    client_deps.local_macs = [](uint8_t*, int) { return 0; };
    client_ = std::make_unique<MainServerClient>(std::move(client_deps));
    ClockService::Deps clock_deps;
    clock_deps.clock = &clock_;
    clock_deps.context = &context_;
    clock_deps.files = &files_;
    clock_deps.start_thread = false;
    clock_service_ = std::make_unique<ClockService>(std::move(clock_deps));

    client_->AttachTo(&bus_);
    clock_service_->AttachTo(&bus_);
    data_->AttachTo(&bus_);
    data_->AttachMembers();
    ASSERT_TRUE(client_->Connect(FakeDirectoryPeer::kHost, peer_->port()));
  }
  void TearDown() override {
    // The client goes first: its socket thread calls the clock service and the stores.
    client_.reset();
    clock_service_.reset();
    data_.reset();
    DataStoreTest::TearDown();
  }

  // The server's answers, written byte by byte from the message layouts.
  std::vector<PeerBytes> Answer(const SeenMessage& m) {
    PeerReader in(m.body);
    switch (m.header.command) {
      case 1: {  // login reply, then the organisation tree unasked (reply 12) when it has one
        PeerBytes login = PeerMessage(2, kOwnUid, kSid,
                                      PeerWriter().U16(0).U32(12).U32(3).U32(5).U32(6).U32(2).Str16("1011").Str16("")
                                          .Str16("1,2"));
        if (!send_organization_) return {login};
        return {login,
                PeerMessage(12, kOwnUid, kSid,
                            PeerWriter().U16(0).U16(0).Str16(
                                R"(<organization><inneraccount ver="5"><group id="d" name="Dept">)"
                                R"(<user uid="77" name="me"/><user uid="5" name="Five"/></group></inneraccount>)"
                                R"(<outeraccount ver="6"><user uid="5"/><user uid="8" name="Eight"/>)"
                                R"(</outeraccount></organization>)"))};
      }
      case 9:
        return {PeerMessage(10, kOwnUid, kSid,
                            PeerWriter().U16(0).U16(0).Str16(
                                R"(<friends ver="2"><user uid="77"/><group id="g" name="G">)"
                                R"(<user uid="5" name="Five"/><user uid="6" name="Six"/></group></friends>)"))};
      case 49: {
        const uint32_t uid = in.U32();
        const std::string account = uid == kOwnUid ? R"( UserName="wang" UserIndex="3" SubUserIndex="5")" : "";
        return {PeerMessage(50, kOwnUid, kSid,
                            PeerWriter().U16(0).U16(0).Str16("<user uid=\"" + std::to_string(uid) +
                                                             "\" TrueName=\"User " + std::to_string(uid) +
                                                             "\"" + account + "/>"))};
      }
      case 23: {
        const uint16_t group = in.U16();
        const std::string id = std::to_string(group);
        return {PeerMessage(24, kOwnUid, kSid,
                            PeerWriter().U16(0).U16(group).U16(0).Str32(
                                "<group id=\"" + id + "\" P2PServerIP=\"10.0.0." + id + "\"><channel id=\"c" + id +
                                "\"/></group>"))};
      }
      default:
        return {};
    }
  }

  // Waits (bounded) until `pred` holds, ticking the clock service 100 ms at a time so that
  // the reader's scheduled reads go out one per tick.
  bool TickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 100; ++i) {
      if (peer_->WaitUntil(pred, std::chrono::milliseconds(100))) return true;
      clock_.AdvanceMs(100);
      (void)clock_service_->Tick();
    }
    return pred();
  }

  std::string Dump() {
    std::string out = "commands:";
    for (const SeenMessage& m : peer_->Messages()) out += " " + std::to_string(m.header.command);
    out += "\nreader:";
    for (const DataRequest& r : data_->reader().Entries()) {
      out += " {" + std::to_string(r.type) + "," + std::to_string(r.id) + ",tries " + std::to_string(r.tries) + "}";
    }
    out += "\nfriends: " + data_->contacts().FriendsXml() + "\norg: " + data_->contacts().OrganizationXml();
    for (uint32_t uid : {kOwnUid, 5u, 6u, 8u}) out += "\nuser " + std::to_string(uid) + ": " + data_->users().UserXml(uid);
    out += "\ngroup 1: " + data_->channels().GroupXml(1) + "\ngroup 2: " + data_->channels().GroupXml(2);
    return out;
  }

  bool send_organization_ = true;
  LocalStoreFiles files_;
  WindowSystem windows_{&clock_};
  std::unique_ptr<FakeDirectoryPeer> peer_;
  std::unique_ptr<DataContainer> data_;
  std::unique_ptr<MainServerClient> client_;
  std::unique_ptr<ClockService> clock_service_;
};

TEST_F(DataStoresLoopbackTest, LoginFillsTheStoresAndTheUserFolder) {
  context_.session.user_id.store(0);
  context_.flags.Set(kFlagLoginInProgress);  // the login window's part
  ASSERT_NE(client_->Login("wang", "pw", kLoginByUserName, 0, 0, 0, 1, 0), 0);

  UserInfoCache& users = data_->users();
  ChannelList& channels = data_->channels();
  ContactsModel& contacts = data_->contacts();
  ASSERT_TRUE(TickUntil([&] {
    return !users.UserXml(kOwnUid).empty() && !users.UserXml(5).empty() && !users.UserXml(6).empty() &&
           !users.UserXml(8).empty() && !channels.GroupXml(1).empty() && !channels.GroupXml(2).empty() &&
           data_->reader().Entries().empty();
  })) << Dump();

  EXPECT_EQ(contacts.Privilege(), "1011");
  EXPECT_EQ(contacts.Password(), "pw");
  EXPECT_TRUE(contacts.IsFriend(5));
  EXPECT_TRUE(contacts.IsFriend(6));
  EXPECT_FALSE(contacts.IsFriend(kOwnUid));
  EXPECT_TRUE(contacts.IsOrgMember(kOwnUid));
  EXPECT_TRUE(contacts.IsOrgMember(8));
  EXPECT_EQ(contacts.OrgEntryName(1, "d"), "Dept");
  EXPECT_EQ(users.DisplayName(5), "Five");
  EXPECT_EQ(users.DisplayName(kOwnUid), "me");
  EXPECT_EQ(users.UserAttribute(6, "TrueName"), "User 6");
  EXPECT_EQ(channels.ChannelXml("c2"), R"(<channel id="c2" P2PServerIP="10.0.0.2"/>)");

  // The user's folder holds the caches, and the next login trusts them.
  EXPECT_EQ(LocalStore::FriendsVersion(kOwnUid), 2u);
  EXPECT_EQ(LocalStore::OrgInnerVersion(kOwnUid), 5u);
  EXPECT_EQ(LocalStore::OrgOuterVersion(kOwnUid), 6u);
  EXPECT_EQ(UserFile("\\tempxml\\u_5.xml"), R"(<user uid="5" TrueName="User 5"/>)");
  EXPECT_EQ(UserFile("\\tempxml\\channel_1.xml"), R"(<group id="1" P2PServerIP="10.0.0.1"><channel id="c1" P2PServerIP="10.0.0.1"/></group>)");
  EXPECT_EQ(LocalStore::FindUid("UserName", "wang"), kOwnUid);
}

// No organisation list: the user's own record is the first thing that makes the own entry,
// and the account is remembered all the same.
TEST_F(DataStoresLoopbackTest, ALoginWithoutAnOrganisationListStillRemembersTheAccount) {
  send_organization_ = false;
  context_.session.user_id.store(0);
  context_.flags.Set(kFlagLoginInProgress);
  ASSERT_NE(client_->Login("wang", "pw", kLoginByUserName, 0, 0, 0, 1, 0), 0);
  ASSERT_TRUE(TickUntil([&] { return !data_->users().UserXml(kOwnUid).empty(); })) << Dump();
  ASSERT_TRUE(TickUntil([&] { return LocalStore::FindUid("UserName", "wang") == kOwnUid; })) << Dump();
}

}  // namespace
}  // namespace miravo
