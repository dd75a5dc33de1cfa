// update: fetches a signed update list, closes the running client when the user agrees,
// installs the listed files into the program folder and starts the first one.
//
// The key that update lists must be signed with is a build setting
// (MIRAVO_UPDATE_PUBLIC_KEY, 64 hex digits); a build without one accepts no list.

#include <cstdio>

#include <QApplication>

#include "companions/update/update_app.h"
#include "platform/ui/display_check.h"

#ifndef MIRAVO_UPDATE_PUBLIC_KEY
#define MIRAVO_UPDATE_PUBLIC_KEY ""
#endif

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Arguments that cannot be used are told on stderr first, with or without a display;
  // a bad list URL also gets its error box below when there is one.
  miravo::UpdaterCommandLine command_line;
  const miravo::UpdaterArgumentCheck check = miravo::CheckUpdaterArguments(args, &command_line);
  if (check.status != 0) std::fprintf(stderr, "%s\n", check.line.c_str());
  if (check.status == miravo::kUpdaterUsage) return check.status;
  if (!miravo::QtHasAPlatform()) {
    if (check.status == 0) std::fprintf(stderr, "update: no display to show its dialog on (DISPLAY is not set)\n");
    return check.status != 0 ? check.status : 1;
  }
  QApplication app(argc, argv);
  miravo::MessageBoxPrompts prompts;
  miravo::UpdaterProgramSettings settings;
  settings.program_folder = miravo::RunningProgramFolder();
  settings.has_public_key = miravo::ParseUpdatePublicKey(MIRAVO_UPDATE_PUBLIC_KEY, &settings.public_key);
  settings.prompts = &prompts;
  settings.spawner = miravo::PosixSpawner::Default();
  // Why an update fails goes to stderr and the updater's log; the dialog keeps its texts.
  miravo::UpdateLog log(miravo::UpdateLog::DefaultPath(), stderr);
  settings.log = &log;
  return miravo::RunUpdaterProgram(args, settings);
}
