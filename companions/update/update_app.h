// The updater program from its arguments to its end: split the command line, check the
// list URL, run the dialog.
//
//   fewer than four values, or  ─▶ ends at once with status 2, no window
//   an option ("--help")
//   list URL not http or https  ─▶ error box "版本文件URL应一http://开头!", ends with 1
//   HTTP or folder set-up fails ─▶ error box, ends
//   otherwise                   ─▶ the dialog, modal, until it closes; every reason an
//                                  update fails goes to the log (update_log.h)
//
// Threading: the UI thread, with a QApplication.
#pragma once

#include <string>
#include <vector>

#include "companions/update/update_dialog.h"
#include "companions/update/update_log.h"

namespace miravo {

struct UpdaterProgramSettings {
  // The folder the files go to: the folder of the running program.
  std::string program_folder;
  bool has_public_key = false;
  UpdatePublicKey public_key{};
  HttpOptions http;
  ProcessTableOptions processes;
  UpdatePrompts* prompts = nullptr;  // borrowed
  Spawner* spawner = nullptr;        // borrowed
  UpdateLog* log = nullptr;          // borrowed; why an update failed; null: not told
};

// The program's arguments without the program name. Answers the exit code. The line that
// tells a bad argument on stderr is the caller's (CheckUpdaterArguments, before any window).
int RunUpdaterProgram(const std::vector<std::string>& args, const UpdaterProgramSettings& settings);

// The folder of the running program ("/opt/miravo" for /opt/miravo/update), "" when
// /proc/self/exe cannot be read.
std::string RunningProgramFolder();

}  // namespace miravo
