// The control's stream URL rules and result texts as tables, and one engine per process:
// a second control is refused, stays usable, and touches neither the owner's session nor
// the process's log.
#include "engine/control/streaming_control.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/log/engine_log.h"
#include "gtest/gtest.h"
#include "testing/fake_tracking_server/fake_tracking_server.h"
#include "testing/temp_dir/temp_dir.h"
#include "testing/wait/wait_until.h"

namespace miravo {
namespace {

namespace cmd = tracker_cmd;
using testing::WaitUntil;

TEST(StreamUrlTest, HostPortAndChannelComeFromTheUrl) {
  struct Case {
    const char* url;
    const char* host;
    uint16_t port;
    const char* channel;
  } cases[] = {
      {"velto://stream/abcdef.asf?tip=host:7000", "host", 7000, "abcdef"},
      {"  \"velto://stream/abcdef.asf?tip=host:7000\"  ", "host", 7000, "abcdef"},
      {"velto://stream/abcdef.asf?tip=host", "host", 9906, "abcdef"},
      {"velto://stream/abcdef.asf?tip=host:0", "host", 9906, "abcdef"},
      {"velto://stream/abcdef.asf?tip=host:", "host", 9906, "abcdef"},
      {"velto://stream/abcdef.asf?tip=:7000", "7000", 9906, "abcdef"},
      {"velto://stream/abcdef/?tip=host:1", "host", 1, "abcdef"},
      {"velto://stream/abcdef.asf", "", 0, "abcdef"},  // no '?': no server
      {"velto://stream/x.wmv?type=1&tip=10.0.0.1:70000&id=3", "10.0.0.1", 4464, "x"},  // cut to 16 bits
      {"/opt/miravo/bin/wardle velto://stream/c0ffee.wmv?tip=127.0.0.1:5000", "127.0.0.1", 5000, "c0ffee"},
      {"velto://stream/..hidden.asf?tip=h", "h", 9906, "hidden"},
      {"velto:\\\\stream\\abc.rm?tip=h:2", "h", 2, "abc"},
      {"velto://cmdkill", "", 0, "cmdkill"},
      {"?tip=h:1", "", 0, "tip=h:1"},  // no text before '?': the query is token 0
  };
  for (const Case& c : cases) {
    const StreamUrl u = ReadStreamUrl(c.url);
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.channel, c.channel) << c.url;
  }
}

class StreamingControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = FakeTrackingServer::Start("127.0.0.1");
    ASSERT_NE(server_, nullptr);
    EngineLog::SetFolder(log_folder_);
  }
  void TearDown() override {
    EngineLog::SetFolder("");
  }
  std::unique_ptr<StreamingControl> MakeControl() {
    StreamingControlOptions o;
    o.engine.bind_address = "127.0.0.1";
    o.engine.local_addresses = {0x0100007F};
    o.notice = [this](std::string_view text, std::string_view caption) {
      notices_.push_back(std::string(caption) + ": " + std::string(text));
    };
    return std::make_unique<StreamingControl>(std::move(o));
  }
  std::string Url(const std::string& channel, const std::string& tip) const {
    return "velto://stream/" + channel + ".wmv?tip=" + tip;
  }
  std::string Tip() const { return server_->address() + ":" + std::to_string(server_->port()); }
  static std::string ReadLog() {
    std::ifstream in(EngineLog::FileName());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::unique_ptr<FakeTrackingServer> server_;
  TempDir log_dir_{"control-log"};
  std::string log_folder_ = log_dir_.path();
  std::vector<std::string> notices_;
};

TEST_F(StreamingControlTest, MethodsAnswerTheirResultTexts) {
  auto control = MakeControl();
  ASSERT_TRUE(control->FinalConstruct());
  EXPECT_EQ(control->GetVersion(), "1.0.00");
  EXPECT_EQ(control->GetLogFile().rfind(log_folder_, 0), 0u);
  struct Case {
    std::string url;
    const char* result;
  } cases[] = {
      {"velto://stream/abc.wmv", "FAIL_ARG"},                // no "tip"
      {Url("abc", ":7000"), "FAIL_ARG"},                     // "7000" is no host
      {Url("abc", "no-such-host.invalid:7000"), "FAIL_ARG"},
      {"  \"\"  ", "FAIL_ARG"},                               // nothing at all
      {Url("abc", Tip()), "SUCCESS"},
      {Url("def", Tip()), "SUCCESS"},                        // same server: only a new channel
  };
  for (const Case& c : cases) EXPECT_EQ(control->SimpleSelectByURL(c.url), c.result) << c.url;
  ASSERT_TRUE(WaitUntil([&] { return control->engine().context().CurrentChannelId() == Id16::FromString("def"); }));
  // Online and registered now: the same server again selects without logging off or in again.
  // The new channel's info query is the select's last word to the server; a log-off or log-in
  // it made would have arrived before it, so the counts are read once that query is in.
  const auto info_queries_for = [&](std::string_view channel) {
    size_t n = 0;
    for (const TrackerSeen& seen : server_->Received(cmd::kReadInfo)) {
      TrackerReader r(seen.bytes.data() + kTrackerHeaderSize, seen.bytes.size() - kTrackerHeaderSize);
      if (r.Id() == TrackerIdFromHex(channel)) ++n;
    }
    return n;
  };
  const size_t logins = server_->Count(cmd::kLogin);
  const size_t abc_queries = info_queries_for("abc");
  EXPECT_EQ(control->SimpleSelectByURL(Url("abc", Tip())), "SUCCESS");
  ASSERT_TRUE(WaitUntil([&] { return info_queries_for("abc") > abc_queries; }));
  EXPECT_EQ(server_->Count(cmd::kLogoff), 0u);
  EXPECT_EQ(server_->Count(cmd::kLogin), logins);
  EXPECT_TRUE(WaitUntil([&] { return control->engine().context().CurrentChannelId() == Id16::FromString("abc"); }));

  EXPECT_EQ(control->SetP2PServer("", 7000), "FAIL_ARG");
  EXPECT_EQ(control->SetP2PServer("127.0.0.1", 0), "FAIL_ARG");
  EXPECT_EQ(control->SimpleSelectChannel("127.0.0.1", 0, "abc"), "FAIL_ARG");  // and stopped
  EXPECT_FALSE(control->engine().context().HasStatus(kStatusOnline));
  EXPECT_EQ(control->SimpleSelectChannel(server_->address(), server_->port(), "abc"), "SUCCESS");
  EXPECT_EQ(control->Stop(), "SUCCESS");
  EXPECT_EQ(control->SelectChannel("abc"), "SUCCESS");
  EXPECT_EQ(control->Run(), "SUCCESS");
  EXPECT_TRUE(notices_.empty());
}

TEST_F(StreamingControlTest, ASecondControlIsRefusedButLeavesTheOwnerAlone) {
  auto owner = MakeControl();
  ASSERT_TRUE(owner->FinalConstruct());
  ASSERT_EQ(owner->SimpleSelectByURL(Url("abc", Tip())), "SUCCESS");
  ASSERT_TRUE(WaitUntil([&] { return owner->engine().context().HasStatus(kStatusOnline); }));

  auto second = MakeControl();
  EXPECT_FALSE(second->FinalConstruct());
  EXPECT_EQ(notices_, std::vector<std::string>{"Error: Every Process Can Owner One Ctrl"});
  EXPECT_EQ(second->Run(), "FAIL_INITNET_SERVER");
  EXPECT_EQ(second->SetP2PServer("127.0.0.1", 7000), "SUCCESS");
  EXPECT_EQ(second->SelectChannel("abc"), "SUCCESS");
  EXPECT_EQ(second->GetLogFile(), owner->GetLogFile());
  // Its Stop (also inside the one-call form) is its own: the owner stays online.
  EXPECT_EQ(second->Stop(), "SUCCESS");
  EXPECT_EQ(second->SimpleSelectByURL(Url("abc", "127.0.0.1:7000")), "FAIL_INITNET_SERVER");
  EXPECT_TRUE(owner->engine().context().HasStatus(kStatusOnline));
  EXPECT_NE(owner->engine().context().SessionFlags().load() | owner->engine().context().SelfStatus().load(), 0u);
  // Its release leaves the process's log open: the owner still writes to it.
  second.reset();
  EXPECT_EQ(owner->Stop(), "SUCCESS");
  EXPECT_NE(ReadLog().find("Logoff Success"), std::string::npos);
  // Once the owner is released, a new control owns the engine again.
  owner.reset();
  auto next = MakeControl();
  EXPECT_TRUE(next->FinalConstruct());
  EXPECT_EQ(notices_.size(), 1u);
}

}  // namespace
}  // namespace miravo
