/*
 * Lets one control per process initialise a streaming engine, and turns calls and stream URLs into
 * engine operations. FinalConstruct claims a process-wide flag before it initialises the engine;
 * FinalRelease uninitialises the engine before it gives the flag back. The plain calls pass
 * straight through and return the engine's result word, while the one-call forms chain stop,
 * server, run and channel and end at the first failure.
 */
#include "engine/control/streaming_control.h"

#include <cstdio>
#include <vector>

#include "core/util/tokens.h"
#include "engine/util/string_tools.h"
#include "platform/net/zq_net.h"

namespace miravo {
namespace {

// One engine per process: set by the owning control, cleared when it is released.
std::atomic<bool> g_engine_owned{false};

}  // namespace

StreamUrl ReadStreamUrl(std::string_view url) {
  using engine::StringTools;
  // Blanks go first so that the quotes are outermost, then the quotes, then blanks that stood
  // inside them.
  std::string_view text = StringTools::Trim(url, ' ');
  text = StringTools::Trim(text, '"');
  text = StringTools::Trim(text, ' ');
  StreamUrl out;
  std::string query;
  (void)NthToken(text, 1, "?", &query);
  std::map<std::string, std::string> pairs;
  (void)StringTools::ParseKeyValues(query, "&", '=', &pairs);
  auto tip = pairs.find("tip");
  if (tip != pairs.end()) {
    std::vector<std::string> pieces;
    (void)SplitString(tip->second, ":", &pieces);
    out.port = kDefaultTrackerPort;
    // The split drops empty pieces, so ":7000" yields only "7000", which becomes the host while
    // the port stays 9906.
    if (!pieces.empty()) out.host = pieces[0];
    if (pieces.size() >= 2) {
      // A decimal number cut to 16 bits; 0 or no digits is the default port.
      uint32_t n = 0;
      for (char c : pieces[1]) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint32_t>(c - '0');
      }
      // 70000 becomes 70000 - 65536 = 4464; 65536 becomes 0 and so keeps the default.
      const auto port = static_cast<uint16_t>(n);
      if (port != 0) out.port = port;
    }
  }
  std::string path;
  (void)NthToken(text, 0, "?", &path);
  std::vector<std::string> pieces;
  if (SplitString(path, "\\/", &pieces)) (void)NthToken(pieces.back(), 0, ".", &out.channel);
  return out;
}

StreamingControl::StreamingControl(StreamingControlOptions options)
    : options_(std::move(options)), engine_(options_.engine) {}

StreamingControl::~StreamingControl() { FinalRelease(); }

bool StreamingControl::FinalConstruct() {
  bool expected = false;
  if (!g_engine_owned.compare_exchange_strong(expected, true)) {
    if (options_.notice) {
      options_.notice(kSecondControlText, kSecondControlCaption);
    } else {
      std::fprintf(stderr, "%s: %s\n", kSecondControlCaption, kSecondControlText);
    }
    return false;
  }
  owner_ = true;
  (void)ZqInitSocket();
  engine_.Init(options_.install_dir);
  return true;
}

void StreamingControl::FinalRelease() {
  if (released_) return;
  released_ = true;
  if (!owner_) return;  // a refused control leaves the process's engine and log alone
  engine_.Uninit();
  owner_ = false;
  // Given back only after Uninit, so a new control cannot initialise its engine while this one is
  // still shutting down.
  g_engine_owned = false;
}

std::string StreamingControl::SetP2PServer(std::string_view server, uint16_t port) {
  return engine_.SetServer(server, port);
}

std::string StreamingControl::SelectChannel(std::string_view channel) { return engine_.SelectChannel(channel); }

std::string StreamingControl::Run() { return engine_.Run(); }

std::string StreamingControl::Stop() { return engine_.Stop(); }

std::string StreamingControl::GetLogFile() const { return engine_.LogFileName(); }

std::string StreamingControl::SimpleSelectChannel(std::string_view server, uint16_t port, std::string_view channel) {
  (void)engine_.Stop();
  std::string result = engine_.SetServer(server, port);
  if (result == kResultSuccess) result = engine_.Run();
  if (result == kResultSuccess) result = engine_.SelectChannel(channel);
  return result;
}

std::string StreamingControl::SimpleSelectByURL(std::string_view url) {
  const StreamUrl target = ReadStreamUrl(url);
  // Checked before anything is stopped, so a URL without host or channel leaves a running session
  // as it was.
  if (target.host.empty() || target.channel.empty()) return kResultFailArg;
  std::string result = kResultSuccess;
  // An online session with the same server is kept: only the channel changes, without a new
  // log-in.
  if (!engine_.IsSameServer(target.host, target.port)) {
    (void)engine_.Stop();
    result = engine_.SetServer(target.host, target.port);
    if (result == kResultSuccess) result = engine_.Run();
  }
  if (result == kResultSuccess) result = engine_.SelectChannel(target.channel);
  return result;
}

}  // namespace miravo
