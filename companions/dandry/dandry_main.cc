// dandry: the URL launcher of the "vlx:" scheme. It hands its command line (the text
// after the program path, leading blanks removed) with its terminating zero to the main
// client's view manager window "ViewMgr_0101" as copy-data with tag 0x41, waits (bounded)
// for the answer and exits 0, also when no main client runs.
#include <cstdint>
#include <string>

#include "platform/win/copy_data.h"

namespace {

constexpr char kViewManagerCaption[] = "ViewMgr_0101";
constexpr uint32_t kLauncherTag = 0x41;  // wire format: do not renumber
// Bound of the whole send (ms): a main client that does not answer does not hold us.
constexpr uint32_t kSendTimeoutMs = 3000;

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) text += ' ';
    text += argv[i];
  }
  const size_t first = text.find_first_not_of(' ');
  text.erase(0, first == std::string::npos ? text.size() : first);
  uint32_t result = 0;
  (void)miravo::SendCopyData(kViewManagerCaption, kLauncherTag, text.c_str(), static_cast<uint32_t>(text.size() + 1),
                             &result, miravo::DefaultUserFolder(), kSendTimeoutMs);
  return 0;
}
