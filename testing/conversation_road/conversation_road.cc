/*
 * Drives a real client through its windows and runs the second user of a conversation as another
 * process of the same program. SpawnAnsweringPeer hands the role, port and meeting folder over in
 * the environment; in the new process RunAsPeerIfAsked reads them back and RunAnsweringPeer plays
 * the script. The two processes meet through a marker file in the meeting folder, and the peer
 * reports through its output file and exit code. Every wait on the client goes through WaitFor,
 * which also keeps its user interface running, so Start must have succeeded before the other
 * RoadClient steps are used.
 */
#include "testing/conversation_road/conversation_road.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <QImage>

#include "base/file_ops.h"
#include "core/store/xml_log_writer.h"
#include "core/windows/window_ids.h"

// POSIX leaves this declaration to the program; SpawnAnsweringPeer copies the list from it.
extern char** environ;

namespace miravo {

RoadClient::RoadClient() : windows_(SystemClock::Default()) {}

RoadClient::~RoadClient() {
  // The driver was made from the app's user interface, so it goes first. The app goes next, while
  // the windows, context and spawner it holds by pointer still exist.
  driver_.reset();
  app_.reset();
}

bool RoadClient::Start(uint16_t directory_port) {
  if (!env_.ok()) return false;
  // The directory's address must be on disk before the app starts, because this is the only place
  // where the port is handed to the client.
  if (!WriteFileAtomic(env_.data() + "/local.cfg",
                       "<cfg><login/><cs ip=\"127.0.0.1\" port=\"" + std::to_string(directory_port) + "\"/></cfg>",
                       0600)) {
    return false;
  }
  ClientOptions options;
  options.windows = &windows_;
  options.context = &context_;
  options.install_folder = env_.install();
  options.data_folder = env_.data();
  options.skin_root = env_.root();
  options.rendezvous_folder = env_.rendezvous();
  options.spawner = &spawner_;
  // Pauses the client asks for through this option take no time.
  options.sleep = [](uint32_t) {};
  // No web pages on this road: the panels stay empty.
  options.browsers = [](Hwnd) { return std::unique_ptr<PanelBrowser>(); };
  app_ = std::make_unique<ClientApp>(std::move(options));
  if (!app_->Start()) return false;
  // Made only after the app has started; when Start fails earlier, driver_ stays null and driver()
  // must not be used.
  driver_ = std::make_unique<UiDriver>(app_->ui());
  return WaitFor([&] { return driver_->Find("login_dlg/username") != nullptr; });
}

bool RoadClient::LogIn(const char* user, const char* password, uint32_t uid) {
  return driver_->Type("login_dlg/username", user) && driver_->Type("login_dlg/userpwd", password) &&
         driver_->Click("login_dlg/login") && WaitFor([&] {
           // The user id alone is not enough: the main window must also have the width of 892 by
           // which the working face is recognised here.
           UiEngineWindow* main = driver_->Find("main_dlg");
           return context_.session.user_id.load() == uid && main != nullptr && main->Width() == 892;
         });
}

// The condition is tested before the deadline, so one that already holds returns true at once,
// even with 0 seconds. It may be called many times and should have no side effects that matter.
bool RoadClient::WaitFor(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The client's window work happens on this same thread; without this call a condition that
    // depends on it would never come true.
    driver_->ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string RoadClient::Shown(const char* path) {
  UiEngineWindow* w = driver_->Find(path);
  TranscriptView* t = w != nullptr ? ControlCast<TranscriptView>(w->ControlInterface()) : nullptr;
  return t != nullptr ? t->PlainText() : std::string();
}

// Finds the text anywhere in the transcript, also when it was there before the call. Waiting for a
// second copy of the same text therefore returns at once.
bool RoadClient::Shows(const std::string& text, const char* path) {
  return WaitFor([&] { return Shown(path).find(text) != std::string::npos; });
}

// For own 78 and peer 77 this reads "78/conflog/77.xml" in the client's data.
std::string RoadClient::LogFile(uint32_t own, uint32_t peer) {
  XmlLogWriter::Process()->Flush();  // what this process's windows stored so far
  return env_.Read(std::to_string(own) + "/conflog/" + std::to_string(peer) + ".xml");
}

bool RoadClient::Screenshot(const char* path, const std::string& name) {
  const char* build = std::getenv("MIRAVO_BINARY_DIR");
  if (build == nullptr) return false;
  const std::string folder = std::string(build) + "/artefacts/conversation";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string png = folder + "/" + name;
  // The picture is loaded again, so a file that was written but cannot be decoded counts as a
  // failure.
  return driver_->Screenshot(path, png) && !QImage(QString::fromStdString(png)).isNull();
}

ConferenceSession* RoadClient::Session(uint32_t instance) {
  ConferenceSessionApi* api = nullptr;
  const InterfaceId id = ConferenceSessionId(instance);
  // The bus hands out the interface only; the downcast holds as long as the object registered
  // under this id is a ConferenceSession.
  return app_->bus().Query(&id, reinterpret_cast<void**>(&api)) && api != nullptr ? static_cast<ConferenceSession*>(api)
                                                                                  : nullptr;
}

namespace {

// Returns 1 so that a step can report and leave in one statement. The flush puts the reason into
// the output file before the process ends.
int PeerFailed(const AnsweringPeer& peer, const std::string& why) {
  std::printf("%s failed: %s\n", peer.user, why.c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

// A row looks like "Wang Wei=77". A missing window or control gives an empty list, so waiting for
// a size also waits for the window.
std::vector<std::string> RoomMembers(RoadClient* client) {
  std::vector<std::string> rows;
  UiEngineWindow* w = client->driver().Find("conf2_dlg/userlist");
  ListControl* list = w != nullptr ? ControlCast<ListControl>(w->ControlInterface()) : nullptr;
  for (int r = 0; list != nullptr && r < list->GetItemCount(); ++r) {
    rows.push_back(list->ItemText(r, 0) + "=" + std::to_string(list->GetItemData(r)));
  }
  return rows;
}

namespace {

// Each step waits for what the caller does next, so their order is the order of the conversation.
// The answer must come before the wait for the leave, since the demo's caller logs out only after
// seeing it.
int RunInConversation(const AnsweringPeer& peer, RoadClient& client) {
  const char* transcript = "conf_dlg/conf_edit_out";
  if (!client.WaitFor([&] { return client.driver().Find("conf_dlg") != nullptr; })) {
    return PeerFailed(peer, "no conversation window opened");
  }
  if (!client.Shows(peer.caller_name + "  说:")) return PeerFailed(peer, "no header: " + client.Shown(transcript));
  if (!client.Shows(peer.expect)) return PeerFailed(peer, "no text: " + client.Shown(transcript));
  (void)client.Screenshot("conf_dlg", std::string(peer.user) + "_conference_window.png");
  if (!client.driver().Type("conf_dlg/conf_edit_in", peer.answer) ||
      !client.driver().PressKey("conf_dlg/conf_edit_in", Qt::Key_S, false, true)) {
    return PeerFailed(peer, "cannot answer");
  }
  if (!client.Shows(peer.answer)) return PeerFailed(peer, "the answer is not shown");
  // With the default peer the line awaited is "用户离开:77".
  if (!client.Shows("用户离开:" + std::to_string(peer.caller_uid))) {
    return PeerFailed(peer, "the caller's leave is not shown: " + client.Shown(transcript));
  }
  std::printf("%s saw: %s\n", peer.user, client.Shown(transcript).c_str());
  return 0;
}

int RunInRoom(const AnsweringPeer& peer, RoadClient& client) {
  const char* transcript = "conf2_dlg/conf_edit_out";
  client.app().view_manager().RunCommand("excmd", kRoadChannelCommand);
  // Two rows mean that both users are in the room. After the answer the same list is awaited at
  // one row, which is this peer alone.
  if (!client.WaitFor([&] { return RoomMembers(&client).size() == 2; })) {
    return PeerFailed(peer, "the room does not list both users");
  }
  if (!client.Shows(peer.expect, transcript)) return PeerFailed(peer, "no text: " + client.Shown(transcript));
  if (!client.Shows(peer.caller_name + "  说:", transcript)) return PeerFailed(peer, "no header");
  (void)client.Screenshot("player_wap_dlg", std::string(peer.user) + "_channel_room.png");
  if (!client.driver().Type("conf2_dlg/conf_edit_in", peer.answer) ||
      !client.driver().PressKey("conf2_dlg/conf_edit_in", Qt::Key_Return)) {
    return PeerFailed(peer, "cannot answer");
  }
  if (!client.Shows(peer.answer, transcript)) return PeerFailed(peer, "the answer is not shown");
  if (!client.WaitFor([&] { return RoomMembers(&client).size() == 1; })) {
    return PeerFailed(peer, "the caller's row stays");
  }
  std::string rows;
  for (const std::string& r : RoomMembers(&client)) rows += r + " ";
  std::printf("%s saw: %s\n%s room: %s\n", peer.user, client.Shown(transcript).c_str(), peer.user, rows.c_str());
  return 0;
}

}  // namespace

int RunAnsweringPeer(const AnsweringPeer& peer) {
  RoadClient client;
  if (!client.Start(peer.directory_port)) return PeerFailed(peer, "the client did not start");
  if (!client.LogIn(peer.user, peer.password, peer.uid)) return PeerFailed(peer, "no login");
  // Written only after the login has succeeded: the demo's caller waits for this file before
  // opening the conversation, so that it does not call a user who is offline.
  if (!WriteFileAtomic(peer.meeting + "/" + peer.user + "-online", "1")) return PeerFailed(peer, "no marker");
  const int code = peer.room ? RunInRoom(peer, client) : RunInConversation(peer, client);
  if (code != 0) return code;
  const std::string file = client.LogFile(peer.uid, peer.caller_uid);
  const std::string caller = "uid=\"" + std::to_string(peer.caller_uid) + "\"";
  const std::string own = "uid=\"" + std::to_string(peer.uid) + "\"";
  // Both uids and both texts must be in the file, so a transcript holding only one side of the
  // talk fails.
  if (file.find(caller) == std::string::npos || file.find(peer.expect) == std::string::npos ||
      file.find(own) == std::string::npos || file.find(peer.answer) == std::string::npos) {
    return PeerFailed(peer, "transcript file: " + file);
  }
  std::printf("%s transcript: %s\n%s ok\n", peer.user, file.c_str(), peer.user);
  std::fflush(stdout);
  return 0;
}

pid_t SpawnAnsweringPeer(uint16_t directory_port, const std::string& meeting, const std::string& out, bool room) {
  std::vector<std::string> env;
  // The child gets the whole environment of this process, display settings included, with the
  // three road variables added at the end.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(room ? "MIRAVO_ROAD_ROLE=room" : "MIRAVO_ROAD_ROLE=peer");
  env.push_back("MIRAVO_ROAD_PORT=" + std::to_string(directory_port));
  env.push_back("MIRAVO_ROAD_MEETING=" + meeting);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to the file, emptied first; standard error stays that of the parent.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  std::vector<char*> argv = {self.data(), nullptr};
  std::vector<char*> envp;
  // The pointers lead into the strings of `env`, so nothing may be added to it from here until the
  // spawn is done.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // An unreadable program link skips the spawn, and both kinds of failure end as -1.
  if (ec || posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool RunAsPeerIfAsked(int* exit_code) {
  const char* role = std::getenv("MIRAVO_ROAD_ROLE");
  // Any other role means an ordinary start: the exit code stays untouched and main() goes on. A
  // proper role without port or meeting ends the process with 2 instead.
  if (role == nullptr || (std::string(role) != "peer" && std::string(role) != "room")) return false;
  const char* port = std::getenv("MIRAVO_ROAD_PORT");
  const char* meeting = std::getenv("MIRAVO_ROAD_MEETING");
  if (port == nullptr || meeting == nullptr) {
    *exit_code = 2;
    return true;
  }
  AnsweringPeer peer;
  // The defaults of AnsweringPeer describe the conversation; the room road differs in the flag and
  // in the two texts.
  if (std::string(role) == "room") {
    peer.room = true;
    peer.expect = "hello room";
    peer.answer = "room answer";
  }
  peer.directory_port = static_cast<uint16_t>(std::atoi(port));
  peer.meeting = meeting;
  *exit_code = RunAnsweringPeer(peer);
  return true;
}

int WaitForPeer(pid_t pid, int seconds, const std::function<void()>& serve) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // A peer ended by a signal gives -1. Exit codes lie in 0 to 255, so neither -1 nor the -1000
    // of the timeout can be mistaken for one.
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The peer may be waiting for something this process's client has still to do, such as
    // finishing its logout, so its events must run meanwhile.
    if (serve) serve();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1000;
}

}  // namespace miravo
