// dandry: the URL launcher of the "vlx:" scheme. It hands its command line (the text
// after the program path, leading blanks removed) with its terminating zero to the main
// client's view manager window "ViewMgr_0101" as copy-data with tag 0x41, waits for the
// answer and exits 0. Like a sent window message it waits for as long as the client is
// there: a client that is busy (a login, a large window, a loaded machine) or stopped for
// a while still gets the URL. It gives up when no main client of this user runs, when
// the client closes on it before answering (it ended, or did not get the message to its
// window), or when no answer came within kAnswerBoundMs; each says so in one line on
// stderr and exits 1: the URL went nowhere.
//
// What the main client would refuse is not sent: a command line that is no stream URL the
// view manager takes (an empty one among them) gets one line on stderr that says what was
// expected, and an option ("--help" among them; a stream URL never begins with "-") gets
// the usage line; both exit 2.
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/win/copy_data.h"
#include "shell/commands/stream_command.h"

namespace {

constexpr char kViewManagerCaption[] = "ViewMgr_0101";
constexpr uint32_t kLauncherTag = 0x41;  // wire format: do not renumber
// Bound of the whole send (ms) while the client keeps the connection open: far above any
// busy spell of a client that will answer, so that only a client that hangs for good
// holds us this long. (It was 3000, which a busy client on a loaded machine exceeds.)
constexpr uint32_t kAnswerBoundMs = 60000;
// Exit status of a command line that is not used.
constexpr int kBadArguments = 2;
// Exit status when no main client took the URL.
constexpr int kNotTaken = 1;
constexpr char kExpected[] = "vlx://stream/<name>?tip=<host>[:<port>][&type=<type>][&ptl=<protocol>][&id=<channel>]";

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: dandry %s\n", kExpected);
      return kBadArguments;
    }
    if (i > 1) text += ' ';
    text += argv[i];
  }
  const size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  if (text.empty()) {
    std::fprintf(stderr, "dandry: no stream URL; expected %s\n", kExpected);
    return kBadArguments;
  }
  miravo::StreamCommand command;
  const miravo::StreamCommandResult checked = miravo::ParseStreamCommand(text, &command);
  if (checked != miravo::StreamCommandResult::kOk) {
    std::fprintf(stderr, "dandry: %s; expected %s\n", miravo::StreamCommandProblem(checked), kExpected);
    return kBadArguments;
  }
  uint32_t result = 0;
  switch (miravo::DeliverCopyData(kViewManagerCaption, kLauncherTag, text.c_str(),
                                  static_cast<uint32_t>(text.size() + 1), &result, miravo::DefaultUserFolder(),
                                  kAnswerBoundMs)) {
    case miravo::CopyDataOutcome::kAnswered:
      return 0;  // the answer itself is not looked at
    case miravo::CopyDataOutcome::kHungUp:
      std::fprintf(stderr, "dandry: lumobin hung up before it took %s (it ended, or its window stayed busy too long)\n",
                   text.c_str());
      return kNotTaken;
    case miravo::CopyDataOutcome::kNoAnswer:
      std::fprintf(stderr, "dandry: lumobin did not take %s within %u s; given up\n", text.c_str(),
                   kAnswerBoundMs / 1000);
      return kNotTaken;
    case miravo::CopyDataOutcome::kNotSent:
    case miravo::CopyDataOutcome::kNoReceiver:
      break;
  }
  std::fprintf(stderr, "dandry: no lumobin of this user took %s (is it running?)\n", text.c_str());
  return kNotTaken;
}
