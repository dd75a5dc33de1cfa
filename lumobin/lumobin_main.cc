// lumobin, the main client.
//
// One copy per user: a second copy finds the single-instance lock taken and ends at once
// with -1, leaving the running copy untouched. The client exits through its exit sequence
// (logout, the streaming shell stopped) when the user chooses "exit", and also on SIGTERM
// or SIGINT (the session ending).
//
// Folders: the companion programs beside this one; the shipped files (bin.skn, sounds, the
// default local.cfg) beside it too, or under <prefix>/share/miravo when installed; what it
// writes under $XDG_CONFIG_HOME/miravo (else ~/.config/miravo), never beside the program.
//
// Environment: XDG_CONFIG_HOME (data folder), XDG_RUNTIME_DIR (skin folder, copy-data and
// lock folder; without it, see platform/win/user_folder.h), MIRAVO_INSTALL_DIR (programs
// and shipped files in one folder, for tests).
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QSocketNotifier>

#include "lumobin/client_app.h"
#include "lumobin/qt_tray_area.h"
#include "platform/ui/display_check.h"
#include "platform/ui/x11_hot_keys.h"
#include "platform/win/instance_lock.h"
#include "platform/win/shell_open.h"

namespace {

int g_signal_pipe[2] = {-1, -1};
// The bytes the handlers write: the session ends, or a child (a companion program) ended.
constexpr char kEndByte = 1;
constexpr char kChildByte = 2;

void OnSignal(int) { (void)!::write(g_signal_pipe[1], &kEndByte, 1); }
void OnChild(int) { (void)!::write(g_signal_pipe[1], &kChildByte, 1); }

}  // namespace

int main(int argc, char** argv) {
  if (!miravo::QtHasAPlatform()) {
    std::fprintf(stderr, "lumobin: no display to show its windows on (DISPLAY is not set)\n");
    return 1;
  }
  // The folder where this user's programs meet (copy-data sockets, the lock).
  const std::string folder = miravo::DefaultUserFolder();
  if (folder.empty()) {
    std::fprintf(stderr,
                 "lumobin: no private folder for this user's programs to meet in: $XDG_RUNTIME_DIR is unset or "
                 "missing, the temporary folder's is taken by another user, and none can be made in the "
                 "configuration folder\n");
    return 1;
  }
  auto lock = miravo::InstanceLock::Acquire("Global\\ruvivudod", folder);
  if (lock == nullptr) return -1;  // another copy runs

  // The signals are caught from the start: one that comes while the client starts waits in
  // the pipe and runs the exit sequence once the loop runs.
  const bool catching = ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (catching) {
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGCHLD, OnChild);
  }

  // The web panels' browser shares its GL contexts with the application's; Qt wants to
  // know before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication application(argc, argv);
  miravo::QtTrayArea tray(miravo::WindowSystem::Default());
  // The boss key on an X server; none offscreen or on Wayland.
  std::unique_ptr<miravo::X11HotKeys> hot_keys = miravo::X11HotKeys::Create(miravo::WindowSystem::Default());
  miravo::ClientOptions options;
  options.install_folder = miravo::ClientApp::DefaultInstallFolder();
  options.shipped_folder = miravo::ClientApp::DefaultShippedFolder();
  options.tray = &tray;
  options.hot_keys = hot_keys.get();
  miravo::ClientApp client(std::move(options));
  if (!client.Start()) {
    std::fprintf(stderr, "lumobin: %s\n", client.error().c_str());
    return 1;
  }

  if (catching) {
    auto* notifier = new QSocketNotifier(g_signal_pipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, [&client] {
      char byte;
      bool end = false;
      while (::read(g_signal_pipe[0], &byte, 1) > 0) end = end || byte == kEndByte;
      // A finished wardle (or any program the client started) leaves no zombie behind.
      miravo::PosixSpawner::Default()->Reap();
      if (end) client.view_manager().Exit();
    });
  }
  return client.Run();
}
