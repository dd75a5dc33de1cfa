// StreamingControl: the streaming control's behaviour, without the COM dress (that lives
// in libtessaro.so): eight methods whose outcome is a text, the one-engine-per-process
// ownership, and the stream URL rules.
//
//   construct     : the engine is built (its clock runs)
//   FinalConstruct: the first control of the process owns the engine: the socket
//                   library, the log and the components start; a second one is refused
//                   (the notice is shown once) but stays usable
//   FinalRelease  : the owner gives the process up and stops its engine
//
// A refused control has its own engine whose components never attached: Run answers
// "FAIL_INITNET_SERVER", the others do nothing and answer "SUCCESS". It never touches
// the owner's engine: its Stop clears only its own status words and its release leaves
// the process's log open.
//
// Stream URL: "velto://stream/<channel>[.<ext>]?tip=<host>[:<port>]", possibly with blanks
// and double quotes around it and a program path before it; the channel is the last path
// piece before '?' up to its first dot, the port 9906 when missing or 0.
//
// Threading: the host's thread, one call at a time (an apartment-threaded control).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/facade/stream_engine.h"

namespace miravo {

inline constexpr char kControlVersion[] = "1.0.00";
inline constexpr uint16_t kDefaultTrackerPort = 9906;
// The notice a second control of a process shows (text, caption).
inline constexpr char kSecondControlText[] = "Every Process Can Owner One Ctrl";
inline constexpr char kSecondControlCaption[] = "Error";

// Where a stream URL points. Empty host or channel: the URL names no stream.
struct StreamUrl {
  std::string host;
  uint16_t port = 0;
  std::string channel;
};

// Reads a stream URL as the control does (see above).
StreamUrl ReadStreamUrl(std::string_view url);

struct StreamingControlOptions {
  StreamEngineOptions engine;
  // Where the engine's log-relative files live (the library's folder).
  std::string install_dir;
  // Shows the second-control notice; null: one line on standard error.
  std::function<void(std::string_view text, std::string_view caption)> notice;
};

class StreamingControl {
 public:
  explicit StreamingControl(StreamingControlOptions options);
  // FinalRelease when it was not called.
  ~StreamingControl();
  StreamingControl(const StreamingControl&) = delete;
  StreamingControl& operator=(const StreamingControl&) = delete;

  // True when this control now owns the process's engine; false when another does (the
  // control still works as a refused one).
  bool FinalConstruct();
  void FinalRelease();
  bool owner() const { return owner_; }

  // The methods, by dispatch id 1 to 8.
  std::string SetP2PServer(std::string_view server, uint16_t port);
  std::string SelectChannel(std::string_view channel);
  std::string Run();
  std::string Stop();
  std::string GetVersion() const { return kControlVersion; }
  std::string GetLogFile() const;
  std::string SimpleSelectChannel(std::string_view server, uint16_t port, std::string_view channel);
  std::string SimpleSelectByURL(std::string_view url);

  StreamEngine& engine() { return engine_; }

 private:
  const StreamingControlOptions options_;
  StreamEngine engine_;
  bool owner_ = false;
  bool released_ = false;
};

}  // namespace miravo
