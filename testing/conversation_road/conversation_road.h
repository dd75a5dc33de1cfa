// Two users talking through the real client, for tests and the demo: one client of the
// road is the program's assembly (ClientApp, what lumobin runs) on the real clock, in
// folders of its own, logged in to its line of the conference fixture and driven through
// the UI driver as its user would. The second user runs as a second process of the same
// program (RunAnsweringPeer): it waits for the conversation window to open by itself,
// answers with Alt+S and waits until the other side has left.
//
// Threading: the user-interface thread of the process (the QApplication's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/services/conference_session.h"
#include "lumobin/client_app.h"
#include "platform/ui/ui_driver.h"
#include "testing/client/client_test_env.h"
#include "testing/fake_spawner/recording_spawner.h"

namespace miravo {

inline constexpr int kRoadWaitSeconds = 40;
// The channel both users play on the room road, as the launcher hands it over; its stream
// name "demo" keys the room.
inline constexpr const char* kRoadChannelCommand =
    "vlx://stream/demo?tip=127.0.0.1:9906&type=asf&ptl=http&typeid=1&id=demo&ptlimpl=wmp";

class RoadClient {
 public:
  RoadClient();
  ~RoadClient();

  // Starts the client against the directory at 127.0.0.1:`directory_port` up to its login
  // face. False when it cannot start.
  bool Start(uint16_t directory_port);
  // Types the account and clicks login; true once the working face shows for `uid`.
  bool LogIn(const char* user, const char* password, uint32_t uid);
  // Runs the UI until `done` holds; false after the deadline (real time).
  bool WaitFor(const std::function<bool()>& done, int seconds = kRoadWaitSeconds);
  // The plain text of a transcript control; "" when absent.
  std::string Shown(const char* path);
  bool Shows(const std::string& text, const char* path = "conf_dlg/conf_edit_out");
  // The transcript file of the user `own` with `peer`.
  std::string LogFile(uint32_t own, uint32_t peer);
  // A picture of the window at `path` into $MIRAVO_BINARY_DIR/artefacts/conversation.
  bool Screenshot(const char* path, const std::string& name);
  // The core's conference session of an instance, or null.
  ConferenceSession* Session(uint32_t instance);

  ClientApp& app() { return *app_; }
  UiDriver& driver() { return *driver_; }
  ClientContext& context() { return context_; }

 private:
  ClientTestEnv env_;
  WindowSystem windows_;
  ClientContext context_;
  RecordingSpawner spawner_;
  std::unique_ptr<ClientApp> app_;
  std::unique_ptr<UiDriver> driver_;
};

// The answering user: logs in and writes "<meeting>/<user>-online". In a conversation it
// waits for the conversation window, checks the caller's header ("<caller name>  说:") and
// `expect`, answers `answer` with Alt+S and waits for "用户离开:<caller uid>". In the room
// it plays kRoadChannelCommand, waits until the player's member list shows both users and
// `expect` arrives in the room, answers with Enter and waits until the caller's row goes.
// Then it checks its transcript file with the caller. Prints what it saw and "<user> ok",
// or "<user> failed: <why>"; the exit code.
struct AnsweringPeer {
  bool room = false;
  uint16_t directory_port = 0;
  std::string meeting;
  const char* user = "li";
  const char* password = "li-pass";
  uint32_t uid = 78;
  uint32_t caller_uid = 77;
  std::string caller_name = "Wang Wei";
  std::string expect = "hello li";
  std::string answer = "got it wang";
};
int RunAnsweringPeer(const AnsweringPeer& peer);

// Starts this program again as the answering peer (environment MIRAVO_ROAD_ROLE=peer or
// room, MIRAVO_ROAD_PORT, MIRAVO_ROAD_MEETING), its output to `out`; the process id, -1 on
// failure.
pid_t SpawnAnsweringPeer(uint16_t directory_port, const std::string& meeting, const std::string& out,
                         bool room = false);
// The rows of the player window's member list, as "<shown name>=<uid>".
std::vector<std::string> RoomMembers(RoadClient* client);
// In main(): when this process is the peer, runs it and answers true with its exit code.
bool RunAsPeerIfAsked(int* exit_code);
// The peer's exit code, or -1000 when it did not end within `seconds`; `serve` runs while
// waiting (the caller's UI).
int WaitForPeer(pid_t pid, int seconds, const std::function<void()>& serve);

}  // namespace miravo
