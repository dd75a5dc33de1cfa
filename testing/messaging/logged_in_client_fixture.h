// Fixtures of the messaging windows' tests, over the client fixture (a ClientApp on a fake
// clock, the UI driver, the directory server fixture):
//
//   LoggedInClientTest   the client started over the built skin and logged in as wang
//                        (77); screenshots kept as artefacts under <build>/screenshots
//   ConferenceClientTest that, plus a conference session of the core on the client's bus,
//                        which the test feeds with the server's messages and which sends
//                        into a recording UDP object; Stored reads a transcript once the
//                        log writer wrote what it holds
//
// Threading: the test's thread (the UI thread).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/net/udp_transport.h"
#include "core/services/conference_session.h"
#include "core/store/xml_log_writer.h"
#include "testing/client/client_app_fixture.h"
#include "testing/fake_directory_server/fake_directory_server.h"
#include "testing/fake_udp/fake_udp_client.h"

namespace miravo {

class LoggedInClientTest : public ClientAppFixture {
 protected:
  static constexpr uint32_t kWang = kDemoWang;  // the user logged in

  void SetUp() override {
    ClientAppFixture::SetUp();
    ASSERT_TRUE(env_.WriteLocalCfg());
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_NO_FATAL_FAILURE(LogInAsWang());
  }

  // Where a screenshot named `name` is kept: <build>/screenshots (made when missing).
  static std::string Artefact(const std::string& name) {
    const char* build = std::getenv("MIRAVO_BINARY_DIR");
    const std::string folder = std::string(build != nullptr ? build : "/tmp") + "/screenshots";
    std::filesystem::create_directories(folder);
    return folder + "/" + name;
  }
};

class ConferenceClientTest : public LoggedInClientTest {
 protected:
  void TearDown() override {
    if (session_ != nullptr) session_->Detach();
    LoggedInClientTest::TearDown();
    session_.reset();
  }

  // A session numbered `instance` described by `info`, on the client's bus; its transport,
  // made at a connect (the create result, a join), sends into `udp_`.
  void StartSession(uint32_t instance, const ConferenceSessionInfo& info) {
    ConferenceSession::Deps deps;
    deps.clock = &clock_;
    deps.context = &context_;
    deps.make_transport = [this] {
      UdpTransport::Deps t;
      t.clock = &clock_;
      t.udp = &udp_;
      t.resolve = [](const std::string&) { return uint32_t{0x7F000001}; };
      return std::make_unique<UdpTransport>(std::move(t));
    };
    session_ = std::make_unique<ConferenceSession>(std::move(deps));
    session_->SetInstance(instance);
    session_->SetInfo(info);
    session_->AttachTo(&app_->bus());
  }

  // The transcript file of `peer` in wang's folder, with every message stored so far.
  std::string Stored(uint32_t peer) {
    XmlLogWriter::Process()->Flush();
    return env_.Read(std::to_string(kWang) + "/conflog/" + std::to_string(peer) + ".xml");
  }

  FakeUdpClient udp_;  // what the session sent, before the session (it sends into it)
  std::unique_ptr<ConferenceSession> session_;
};

}  // namespace miravo
