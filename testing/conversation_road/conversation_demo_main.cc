// conversation_demo: two users of the client talk, on the X display of the environment
// (MIRAVO_BINARY_DIR names the build whose skin package they use). The conference
// fixture serves both; wang (this process) opens a conversation with li (a second process
// of this program), sends a message and waits for li's answer, then logs out while the
// conversation is open, which li sees as wang leaving. Prints one result line:
//   conversation: PASS: a message from wang answered by li in <ms> ms (two logged-in clients)
// and ends with 0, or prints why it failed and ends with 1.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <QApplication>

#include "core/bus/component_bus.h"
#include "core/services/conference_api.h"
#include "core/services/conference_manager.h"
#include "testing/conversation_road/conversation_road.h"
#include "testing/fake_conference_server/fake_conference_server.h"
#include "testing/temp_dir/temp_dir.h"

namespace {

int Fail(const std::string& why, const std::string& peer_out) {
  std::string said;
  (void)miravo::ReadFileToString(peer_out, &said);
  std::printf("conversation: FAIL: %s\n%s", why.c_str(), said.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  int peer_code = 0;
  if (miravo::RunAsPeerIfAsked(&peer_code)) return peer_code;
  using namespace miravo;
  constexpr uint32_t kWang = 77;
  constexpr uint32_t kLi = 78;
  std::unique_ptr<FakeConferenceHub> hub = FakeConferenceHub::Start(MakeDemoDirectory(DemoOptions{}), {kWang, kLi});
  if (hub == nullptr) return Fail("the conference fixture did not start", "");
  const TempDir meeting_dir("conversation");
  const std::string& meeting = meeting_dir.path();
  const std::string peer_out = meeting + "/li.txt";
  const pid_t li = SpawnAnsweringPeer(hub->directory_port(kLi), meeting, peer_out);
  if (li <= 0) return Fail("li did not start", "");
  int code = 1;
  {
    RoadClient wang;
    if (!wang.Start(hub->directory_port(kWang)) || !wang.LogIn("wang", "wang-pass", kWang)) {
      return Fail("wang did not log in", peer_out);
    }
    if (!wang.WaitFor([&] { return std::filesystem::exists(meeting + "/li-online"); })) {
      return Fail("li did not log in", peer_out);
    }
    ConferenceManagerApi* conferences = nullptr;
    if (!wang.app().bus().Query(&kConferenceManagerId, reinterpret_cast<void**>(&conferences)) ||
        !conferences->StartConversation("", kLi, true) || !wang.Shows("收到ACK List:1")) {
      return Fail("no conversation with li", peer_out);
    }
    if (!wang.driver().Type("conf_dlg/conf_edit_in", "hello li")) return Fail("cannot type", peer_out);
    const auto sent = std::chrono::steady_clock::now();
    if (!wang.driver().PressKey("conf_dlg/conf_edit_in", Qt::Key_Return) || !wang.Shows("got it wang")) {
      return Fail("no answer from li", peer_out);
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
    wang.app().view_manager().RunCommand("logout", "");
    if (!wang.WaitFor([&] { return wang.context().state.Get() == kStatusOffline; })) {
      return Fail("wang did not log out", peer_out);
    }
    code = WaitForPeer(li, kRoadWaitSeconds, [&] { wang.driver().ProcessEvents(); });
    if (code != 0) return Fail("li saw something else (exit " + std::to_string(code) + ")", peer_out);
    std::printf("conversation: PASS: a message from wang answered by li in %.0f ms (two logged-in clients, "
                "each its own process; li saw wang leave at logout)\n", ms);
  }
  return code;
}
