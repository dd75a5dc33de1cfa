// lumobin, the main client.
//
// It takes no arguments (any, --help among them, gets the usage line on stderr and exit
// status 2): the directory server and the other settings come from local.cfg.
//
// One copy per user: a second copy finds the single-instance lock taken, brings the
// running copy's main window forward, says so on stderr and ends with -1, leaving the
// running copy otherwise untouched. A skin package that cannot be used ends the start with
// one line on stderr and status 1. The client exits through its exit sequence (logout, the
// streaming shell stopped) when the user chooses "exit", and also on SIGTERM or SIGINT
// (the session ending), whenever it comes: one that comes while the client starts waits
// until the loop runs; the loop then runs the exit sequence, or ends at once when there is
// no view manager window to run it on. A second one, while the start or the exit sequence
// still runs, ends the process as if it were not caught.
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

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include "lumobin/client_app.h"
#include "lumobin/qt_tray_area.h"
#include "platform/ui/display_check.h"
#include "platform/ui/x11_hot_keys.h"
#include "platform/win/instance_lock.h"
#include "platform/win/shell_open.h"

namespace {

constexpr const char kUsage[] =
    "usage: lumobin (no arguments: the directory server is the \"cs\" setting of local.cfg in "
    "$XDG_CONFIG_HOME/miravo)\n";

int g_signal_pipe[2] = {-1, -1};
// The bytes the handlers write: the session ends, or a child (a companion program) ended.
constexpr char kEndByte = 1;
constexpr char kChildByte = 2;
// Set once an end was asked for: a second SIGTERM or SIGINT ends the process at once, as if
// it were not caught (an exit sequence that hangs does not keep the program alive).
std::atomic<bool> g_end_asked{false};

void OnSignal(int signal_number) {
  if (g_end_asked.exchange(true)) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
    return;
  }
  (void)!::write(g_signal_pipe[1], &kEndByte, 1);
}
void OnChild(int) { (void)!::write(g_signal_pipe[1], &kChildByte, 1); }

// The running copy was found by its lock: its main window is brought forward.
int BringForwardTheRunningCopy(const std::string& folder) {
  uint32_t shown = 0;
  const bool reached = miravo::SendCopyData(miravo::kViewManagerCaption, miravo::kBringForwardCopyDataTag, nullptr, 0,
                                            &shown, folder);
  if (reached && shown == 1) {
    std::fprintf(stderr, "lumobin: already running for this user; its window was brought forward\n");
  } else {
    std::fprintf(stderr, "lumobin: already running for this user (it has no window to bring forward yet)\n");
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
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
  if (lock == nullptr) return BringForwardTheRunningCopy(folder);

  // The signals are caught from the start: one that comes while the client starts waits in
  // the pipe until the loop reads it.
  const bool catching = ::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (catching) {
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGCHLD, OnChild);
  }

  // The web panels' browser shares its GL contexts with the application's; Qt wants to
  // know before the application exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The browser engine describes its GL set-up (some twenty lines) on stderr at every start;
  // that is noise in the terminal a user starts the client from. QT_LOGGING_RULES still
  // brings it back ("qt.webenginecontext.info=true").
  QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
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
      if (!end) return;
      // Without its window the view manager cannot run the exit sequence: the loop ends.
      if (client.view_manager().window() == miravo::kNoWindow) {
        client.windows().PostQuitMessage(0);
      } else {
        client.view_manager().Exit();
      }
    });
  }
  return client.Run();
}
