/*
 * Turns the arguments and the caller's settings into one modal update dialog and maps the way it
 * ends to an exit code. Nothing is shown before the arguments pass, except the box for a bad list
 * URL.
 */
#include "companions/update/update_app.h"

#include <limits.h>
#include <unistd.h>

namespace miravo {

int RunUpdaterProgram(const std::vector<std::string>& args, const UpdaterProgramSettings& settings) {
  UpdaterCommandLine command_line;
  const UpdaterArgumentCheck check = CheckUpdaterArguments(args, &command_line);
  if (check.status == kUpdaterBadListUrl) settings.prompts->ShowError(nullptr, "版本文件URL应一http://开头!");
  if (check.status != 0) return check.status;
  UpdaterOptions options;
  options.command_line = command_line;
  options.program_folder = settings.program_folder;
  options.has_public_key = settings.has_public_key;
  options.public_key = settings.public_key;
  options.http = settings.http;
  options.processes = settings.processes;
  // The lambda holds its own copy of the pointer, so the log has to outlive the dialog.
  if (UpdateLog* log = settings.log) options.report = [log](const std::string& reason) { log->Write(reason); };
  UpdateDialog dialog(std::move(options), settings.prompts, settings.spawner);
  if (!dialog.Init()) {
    settings.prompts->ShowError(nullptr, "Windows 通信端口初始化失败。");
    return 1;
  }
  // The dialog's result is dropped: a failed or cancelled update also exits 0.
  dialog.exec();
  return 0;
}

std::string RunningProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  // readlink writes no terminating zero, so the count gives the string its length.
  if (n <= 0) return {};
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace miravo
