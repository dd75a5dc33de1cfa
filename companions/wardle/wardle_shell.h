// The streaming shell's own rules, apart from its window: the command line it passes on,
// the stop words, which forwarded texts it takes, forwarding to the running instance,
// its configuration (the lists of its dialog), and the streaming control it hosts by
// class id.
//
// Threading: the functions are pure or touch only their arguments; ControlHost belongs
// to the program's main (UI) thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com_base.h"
#include "platform/win/copy_data.h"

namespace miravo {

// The caption under which the running instance is found, and the single-instance lock.
inline constexpr char kWardleWindowCaption[] = "wardle_media";
inline constexpr char kWardleLockName[] = "Wardle";
// Tag of a forwarded command line ('WDRL'). wire format: do not renumber
inline constexpr uint32_t kWardleForwardTag = 0x5744524C;
// Forwarded texts must be shorter than this many bytes, terminator included.
inline constexpr uint32_t kMaxForwardBytes = 1024;
// Answers of the control's SimpleSelectByURL that the shell tells apart: taken, and a URL
// that names no stream or no server that resolves. wire format: do not change
inline constexpr char kSelectTaken[] = "SUCCESS";
inline constexpr char kSelectRefusedUrl[] = "FAIL_ARG";
// Command lines of at most this many characters select nothing.
inline constexpr size_t kMinUrlCommandLine = 10;
// How long a second instance keeps trying to reach a first one that may still be
// starting (ms).
inline constexpr uint32_t kForwardRetryMs = 2000;

// The whole command line as the process received it: the arguments, program path
// included, joined by single blanks.
std::string WardleCommandLine(int argc, const char* const* argv);

// Whether the text asks the running shell to stop (" cmd kill" or "cmdkill" in it).
bool IsStopCommand(std::string_view text);

// The text of a forwarded copy-data message, or nothing when the shell ignores it
// (another tag, no data, empty, or kMaxForwardBytes bytes or more). The text ends at the
// sender's terminator (the last byte) or at an earlier zero byte.
std::optional<std::string> ForwardedText(const CopyDataStruct& copy);

// Sends the command line (with its terminator) to the running instance's window, trying
// again for up to `retry_ms` while no receiver listens yet or one closes on it, and waiting
// for the answer while the receiver keeps the connection (a busy instance). True once it
// was answered.
bool ForwardToRunning(const std::string& command_line, uint32_t retry_ms = kForwardRetryMs,
                      const std::string& folder = DefaultUserFolder());

// The dialog's lists: tracking servers and channel numbers, from
// "wardle.cfg" in the user's config folder (base/user_dirs.h; lines "server=<host>" and "channel=<id>", '#'
// comments). The built-in default is the loopback address and no channel.
struct WardleConfig {
  std::vector<std::string> servers;
  std::vector<std::string> channels;

  static std::string DefaultPath();
  // Missing or unreadable file: the defaults.
  static WardleConfig Load(const std::string& path = DefaultPath());
  static WardleConfig Parse(std::string_view text);
};

// The URL the dialog's "Select Channel" builds.
std::string SelectChannelUrl(std::string_view channel, std::string_view server, std::string_view port);

// The streaming control, created by its class id and called by dispatch id.
class ControlHost {
 public:
  ControlHost() = default;
  ControlHost(const ControlHost&) = delete;
  ControlHost& operator=(const ControlHost&) = delete;

  // Creates the control. When its class is not registered for this user, or the library
  // registered for it cannot be loaded, the libtessaro.so shipped with the program (in
  // `program_dir` or `program_dir`/../lib) is registered first, as an installation would.
  [[nodiscard]] bool Create(const std::string& program_dir, std::string* error);
  // Dispatch id 8; the answer (the shell does not look at it).
  std::string SimpleSelectByURL(const std::string& url);
  // Dispatch id 6.
  std::string GetLogFile();
  // Releases the control: its engine stops.
  void Release();

 private:
  std::string Call(int32_t dispid, const std::vector<com::Variant>& args);
  com::ComPtr<com::Dispatch> control_;
};

// Registers (or unregisters) the libtessaro.so shipped with the program.
com::HResult RegisterShippedControl(const std::string& program_dir, bool unregister);

// The folder of the running program.
std::string ProgramDir();

}  // namespace miravo
