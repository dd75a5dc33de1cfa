// The directory fixture against the real core (directory client, clock service and data
// stores) over loopback, on a fake clock: the logins it accepts and refuses, and the
// trees, channel groups and advertisements that a login brings in. The windows are
// recording fakes.
#include "testing/fake_directory_server/fake_directory_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/data/data_container.h"
#include "core/services/core_services.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "testing/fake_windows/call_log.h"
#include "testing/fake_windows/fake_data_stores.h"
#include "testing/fake_windows/fake_windows.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

class FakeDirectoryServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(root_ + "/app");
    PathOptions paths;
    paths.app_folder = root_ + "/app";
    paths.skin_root = root_;
    paths.unpack = [](const std::string&, const std::string&) { return false; };
    InitPaths(paths);
    LocalStore::SetSecretKeyPath(root_ + "/secret.key");
    LocalStore::ClearUser();

    DemoOptions demo;
    demo.contacts = 20;
    Directory directory = MakeDemoDirectory(demo);
    directory.anonymous_password = "4321";
    server_ = FakeDirectoryServer::Start(std::move(directory));
    ASSERT_NE(server_, nullptr);

    DataContainer::Deps data_deps;
    data_deps.clock = &clock_;
    data_deps.context = &context_;
    data_deps.trace = [](std::string_view) {};
    data_ = std::make_unique<DataContainer>(std::move(data_deps));
    MakeCore();
    data_->AttachTo(&bus_);
    data_->AttachMembers();
    for (BusClient* c : std::initializer_list<BusClient*>{&login_, &main_frame_, &working_}) c->AttachTo(&bus_);
    ASSERT_TRUE(core_->main_server_client().Connect(FakeDirectoryPeer::kHost, server_->port()));
  }
  // The client's core services, new (a restarted client: its own socket, its messages
  // numbered from the start again).
  void MakeCore() {
    core_.reset();
    CoreServices::Options options;
    options.clock = &clock_;
    options.context = &context_;
    options.windows = &windows_;
    options.start_clock_thread = false;
    options.local_macs = [](uint8_t*, int) { return 0; };
    core_ = std::make_unique<CoreServices>(std::move(options));
    core_->AttachTo(&bus_);
    core_->AttachMembers();
  }
  void TearDown() override {
    core_.reset();
    data_.reset();
    LocalStore::ClearUser();
    LocalStore::SetSecretKeyPath("");
  }

  void Login(const std::string& user, const std::string& password, uint32_t type) {
    context_.flags.Set(kFlagLoginInProgress);
    ASSERT_NE(core_->main_server_client().Login(user, password, type, 0, 0, 0, 2, 0), 0);
  }

  // Ticks the clock service (100 ms each; queued reads leave one per tick) until `pred`
  // holds, giving the answers to each tick a moment to arrive; false after 100 ticks.
  bool TickUntil(const std::function<bool()>& pred) {
    for (int i = 0; i < 100; ++i) {
      if (testing::WaitUntil(pred, std::chrono::milliseconds(20))) return true;
      clock_.AdvanceMs(100);
      (void)core_->clock_service().Tick();
    }
    return pred();
  }

  TempDir temp_{"directory"};
  std::string root_ = temp_.path();
  FakeClock clock_{100000};
  WindowSystem windows_{&clock_};
  ComponentBus bus_;
  ClientContext context_;
  CallLog log_;
  FakeLoginDialog login_{&log_};
  FakeMainFrame main_frame_{&log_};
  FakeWorkingDialog working_{&log_};
  std::unique_ptr<FakeDirectoryServer> server_;
  std::unique_ptr<DataContainer> data_;
  std::unique_ptr<CoreServices> core_;
};

TEST_F(FakeDirectoryServerTest, RefusesUnknownUsersWrongPasswordsAndUninitialisedAccounts) {
  Login("nobody", "x", kLoginByUserName);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(1,)", 1));
  Login("wang", "wrong", kLoginByUserName);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(2,)", 1));
  Login("zhao", "zhao-pass", kLoginByUserName);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(3,)", 1));
  Login("anything", "0000", kLoginAnonymous);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(2,)", 2));
  EXPECT_EQ(context_.state.Get(), kStatusOffline);
  ASSERT_EQ(server_->Logins().size(), 4u);
  EXPECT_EQ(server_->Logins()[1].password, "wrong");
  EXPECT_EQ(server_->Logins()[1].network_type, 2);
}

TEST_F(FakeDirectoryServerTest, ALoginFillsTheTreesAndTheChannelGroups) {
  Login("1001.1", "wang-pass", kLoginByEnterpriseIndex);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(0,)", 1));
  ASSERT_TRUE(TickUntil([&] { return log_.Contains("main_frame.SwitchMode(1)"); }));
  ASSERT_TRUE(TickUntil([&] {
    return !data_->channels().ChannelXml("0123456789abcdef0123456789abcdef").empty() &&
           !data_->channels().GroupXml(2).empty() && data_->contacts().IsFriend(1000) &&
           data_->contacts().IsOrgMember(1019);
  }));
  EXPECT_EQ(context_.session.user_id.load(), 77u);
  EXPECT_THAT(data_->channels().ChannelXml("0123456789abcdef0123456789abcdef"),
              ::testing::HasSubstr("iden=\"demo\""));
  EXPECT_FALSE(data_->contacts().IsFriend(1001));
  EXPECT_THAT(server_->Commands(), ::testing::IsSupersetOf({1, 9, 49, 19, 0xF05, 23}));
}

// A restarted client numbers its messages from the start again, from another port: the
// server takes them for a new client's, not for repeats of the first one's.
TEST_F(FakeDirectoryServerTest, ARestartedClientIsServedAgain) {
  for (int run = 1; run <= 2; ++run) {
    if (run == 2) {
      MakeCore();
      context_.state.Set(kStatusOffline);
      ASSERT_TRUE(core_->main_server_client().Connect(FakeDirectoryPeer::kHost, server_->port()));
    }
    Login("wang", "wang-pass", kLoginByUserName);
    ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(0,)", run)) << "run " << run;
  }
  EXPECT_EQ(server_->Logins().size(), 2u);
}

TEST_F(FakeDirectoryServerTest, AnonymousLoginsNeedTheConfiguredPasswordAndKeepTheirUid) {
  Login("{A-GUID}", "4321", kLoginAnonymous);
  ASSERT_TRUE(log_.WaitForCount("login.OnLoginReply(0,)", 1));
  EXPECT_EQ(context_.session.user_id.load(), 900000u);
}

}  // namespace
}  // namespace miravo
