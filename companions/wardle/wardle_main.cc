// wardle: the streaming shell. It hosts the streaming control (created by class id from
// libtessaro.so) in a hidden dialog and feeds it stream URLs: its own command line, and
// those that later starts forward to it. One instance runs at a time:
//
//   wardle velto://stream/<channel>.wmv?tip=<host>:<port>   first start: selects the
//                                                           channel; later starts forward
//                                                           their command line and exit
//   wardle velto://cmdkill   (or "velto:// cmd kill")       stops the running instance;
//                                                           with none running, exits
//   wardle --register | --unregister                        (un)registers the control
//                                                           shipped with the program
//   wardle                                                  waits for forwarded URLs
//
// A first start whose URL the control refuses (it names no stream, or no server that
// resolves) says so in one line on stderr and exits 2; so does any other option
// ("--help" among them), with the usage line. A forwarded URL that is refused is told on
// the running instance's stderr; it goes on waiting.
//
// The engine serves the channel to players on 127.0.0.1:9906 (or the next free port,
// which its log names as "Local Stream Port:%d"); the port is published in the user's
// private folder (platform/win/stream_port.h) for the user's own player while this runs.
#include <QApplication>
#include <QMetaObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "companions/wardle/copy_data_listener.h"
#include "companions/wardle/wardle_dialog.h"
#include "companions/wardle/wardle_shell.h"
#include "base/file_ops.h"
#include "platform/ui/display_check.h"
#include "platform/win/instance_lock.h"
#include "platform/win/shell_open.h"
#include "platform/win/stream_port.h"

namespace {

// Exit status of a command line that is not used.
constexpr int kBadArguments = 2;
constexpr char kExpectedUrl[] = "velto://stream/<name>?tip=<host>[:<port>]";

// Tells on stderr why the control refused `url`; true when it took it.
bool Selected(const std::string& answer, const std::string& url) {
  if (answer == miravo::kSelectTaken) return true;
  if (answer == miravo::kSelectRefusedUrl) {
    std::fprintf(stderr, "wardle: %s names no stream or no server that resolves; expected %s\n", url.c_str(),
                 kExpectedUrl);
  } else {
    std::fprintf(stderr, "wardle: the streaming control could not take %s (%s)\n", url.c_str(), answer.c_str());
  }
  return false;
}

// Without a display the hidden dialog still needs a platform: the offscreen one.
void ChooseQtPlatform() {
  if (!miravo::QtHasAPlatform()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The last "Local Stream Port:%d" of the engine's log; 0 when there is none yet.
uint16_t LoggedStreamPort(const std::string& log_file) {
  std::string text;
  if (log_file.empty() || !miravo::ReadFileToString(log_file, &text)) return 0;
  static constexpr char kMark[] = "Local Stream Port:";
  const size_t at = text.rfind(kMark);
  if (at == std::string::npos) return 0;
  const long port = std::strtol(text.c_str() + at + sizeof(kMark) - 1, nullptr, 10);
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

void OpenFile(const std::string& path) {
  const char* path_list = std::getenv("PATH");
  const std::string opener = miravo::FindInPath("xdg-open", path_list != nullptr ? path_list : "");
  if (opener.empty()) {
    std::fprintf(stderr, "wardle: log file %s\n", path.c_str());
    return;
  }
  (void)miravo::PosixSpawner::Default()->Spawn({opener, path}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace miravo;
  const std::string program_dir = ProgramDir();
  if (argc == 2 && (std::strcmp(argv[1], "--register") == 0 || std::strcmp(argv[1], "--unregister") == 0)) {
    const bool unregister = std::strcmp(argv[1], "--unregister") == 0;
    const com::HResult r = RegisterShippedControl(program_dir, unregister);
    if (com::Failed(r)) {
      std::fprintf(stderr, "wardle: %s failed (%08X)\n", argv[1], static_cast<uint32_t>(r));
      return 1;
    }
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: wardle [%s | velto://cmdkill | --register | --unregister]  (none: waits for URLs "
                           "forwarded by later starts)\n",
                   kExpectedUrl);
      return kBadArguments;
    }
  }

  const std::string command_line = WardleCommandLine(argc, argv);
  // What the user gave, for the messages: the command line less the program path.
  const std::string given = WardleCommandLine(argc - 1, argv + 1);
  std::unique_ptr<InstanceLock> lock = InstanceLock::Acquire(kWardleLockName);
  if (lock == nullptr) {
    // Another instance runs: it takes the command line (stop words included). One that is
    // still starting is given a moment to publish its window; one that ended meanwhile
    // leaves the lock to this start.
    if (ForwardToRunning(command_line)) return 0;
    lock = InstanceLock::Acquire(kWardleLockName);
    if (lock == nullptr) {
      std::fprintf(stderr, "wardle: the running instance does not answer; the command line is dropped\n");
      return 0;
    }
  }
  if (IsStopCommand(command_line)) return 0;

  ChooseQtPlatform();
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);

  ControlHost control;
  std::string error;
  if (!control.Create(program_dir, &error)) {
    std::fprintf(stderr, "wardle: %s\n", error.c_str());
    return 1;
  }
  WardleDialogActions actions;
  actions.select_url = [&control](const std::string& url) { (void)control.SimpleSelectByURL(url); };
  actions.log_file = [&control] { return control.GetLogFile(); };
  actions.open_file = OpenFile;
  WardleDialog dialog(WardleConfig::Load(), actions);
  QObject::connect(&dialog, &QDialog::finished, &app, &QApplication::quit);

  // Forwarded texts arrive on the listener's thread and are handled on this one.
  CopyDataListener listener(kWardleWindowCaption, [&](const std::string& text) {
    QMetaObject::invokeMethod(&dialog, [&, text] {
      if (IsStopCommand(text)) {
        app.quit();
      } else {
        (void)Selected(control.SimpleSelectByURL(text), text);
      }
    }, Qt::QueuedConnection);
  }, DefaultUserFolder());
  if (!listener.Start()) {
    std::fprintf(stderr, "wardle: the window \"%s\" cannot be published\n", kWardleWindowCaption);
    return 1;
  }
  // Without arguments the shell waits for forwarded URLs; so it does when the control
  // could not take a URL for another reason than the URL itself. A command line too short
  // to be selected (a short word after a short program name) names no stream either.
  if (argc > 1) {
    const std::string answer =
        command_line.size() > kMinUrlCommandLine ? control.SimpleSelectByURL(command_line) : kSelectRefusedUrl;
    if (!Selected(answer, given) && answer == kSelectRefusedUrl) {
      listener.Stop();
      control.Release();
      return kBadArguments;
    }
  }
  // The engine's port, once its log names it, for this user's own player.
  const std::string folder = DefaultUserFolder();
  QTimer port_watch;
  QObject::connect(&port_watch, &QTimer::timeout, [&] {
    const uint16_t port = LoggedStreamPort(control.GetLogFile());
    if (port != 0 && PublishStreamPort(folder, port)) port_watch.stop();
  });
  port_watch.start(200);
  const char* show = std::getenv("MIRAVO_WARDLE_SHOW_DIALOG");
  if (show != nullptr && std::strcmp(show, "1") == 0) dialog.show();

  const int code = app.exec();
  port_watch.stop();
  WithdrawStreamPort(folder);
  listener.Stop();   // no forwarded text reaches a control that is going
  control.Release();  // the engine stops: media server first
  return code;
}
