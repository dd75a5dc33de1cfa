/*
 * Holds the shared ids, log output and local address source of one engine. Plain log calls are
 * formatted once in Write and go straight to the output; calls about a peer go through PeerWrite,
 * which first asks the limiter whether that address may still log. The ids and the address source
 * are guarded by `mu_`.
 */
#include "engine/net/engine_context.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

// The view need not end in a zero byte, and Print takes a C string, hence the copy.
void EngineLogOutput::Log(std::string_view line) { EngineLog::Print(std::string(line).c_str()); }

void EngineLogOutput::Debug(std::string_view line) {
  // The precision bounds the read to the view, and passing the text as an argument keeps any
  // percent sign in it from being taken as a format.
  EngineLog::DebugPrintf("%.*s", static_cast<int>(line.size()), line.data());
}

EngineLogOutput* EngineLogOutput::Default() {
  static auto* output = new EngineLogOutput();
  return output;
}

bool ReadLocalAddresses(std::vector<uint32_t>* out) {
  uint32_t list[kMaxLocalAddresses] = {};
  if (!ZqGetLocalIPs(list, static_cast<int>(kMaxLocalAddresses))) return false;
  // Collected apart from `out`, which therefore stays untouched when the list cannot be read.
  std::vector<uint32_t> addresses;
  for (uint32_t addr : list) {
    if (addr == 0) break;
    // Engine form: the first octet is the lowest byte. Loopback addresses tell other
    // nodes nothing.
    if ((addr & 0xFF) == 127) continue;
    addresses.push_back(addr);
  }
  *out = std::move(addresses);
  return true;
}

// Members are initialised in the order of their declaration, so `clock_` has to stay declared
// before `temp_server_id_`, which is made from it.
EngineContext::EngineContext(Clock* clock, EngineOutput* output)
    : clock_(clock != nullptr ? clock : SystemClock::Default()),
      output_(output != nullptr ? output : EngineLogOutput::Default()),
      temp_server_id_(Id16::New(clock_)),
      address_source_(&ReadLocalAddresses) {}

Id16 EngineContext::LocalNodeId() const {
  // The id is returned by value, so the copy is complete before the lock is released and no caller
  // sees a half-written one.
  MutexLock lock(&mu_);
  return local_node_id_;
}

void EngineContext::SetLocalNodeId(const Id16& id) {
  MutexLock lock(&mu_);
  local_node_id_ = id;
}

Id16 EngineContext::CurrentChannelId() const {
  MutexLock lock(&mu_);
  return current_channel_id_;
}

void EngineContext::SetCurrentChannelId(const Id16& id) {
  MutexLock lock(&mu_);
  current_channel_id_ = id;
}

namespace {

// Formats one log line into `line` (`size` bytes; longer texts are cut); false on a format
// error.
bool FormatLine(char* line, size_t size, const char* format, va_list args, std::string_view* text) {
  if (format == nullptr) return false;
  // The return value is the length the whole text would have had. For 9000 characters and a buffer
  // of 8192 the view is cut to 8191, leaving out the closing zero. The view points into `line` and
  // is valid only as long as that buffer.
  const int n = std::vsnprintf(line, size, format, args);
  if (n < 0) return false;
  *text = std::string_view(line, std::min<size_t>(static_cast<size_t>(n), size - 1));
  return true;
}

}  // namespace

void EngineContext::Write(int outputs, const char* format, va_list args) {
  char line[kLineBuffer];
  std::string_view text;
  // `args` may be read only once, so the text is formatted here and shared by both outputs.
  if (!FormatLine(line, sizeof(line), format, args, &text)) return;
  if ((outputs & kToLog) != 0) output_->Log(text);
  if ((outputs & kToDebug) != 0) output_->Debug(text);
}

void EngineContext::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(kToLog, format, args);
  va_end(args);
}

void EngineContext::DebugPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(kToDebug, format, args);
  va_end(args);
}

void EngineContext::PrintfBoth(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(kToLog | kToDebug, format, args);
  va_end(args);
}

void EngineContext::PeerWrite(uint32_t addr, int outputs, const char* format, va_list args) {
  char line[kLineBuffer];
  std::string_view text;
  if (!FormatLine(line, sizeof(line), format, args, &text)) return;
  // A line of 100 characters sent to both outputs is charged as 200.
  const size_t copies = ((outputs & kToLog) != 0 ? 1 : 0) + ((outputs & kToDebug) != 0 ? 1 : 0);
  std::vector<std::string> summaries;
  const bool admitted = peer_log_.Admit(addr, text.size() * copies, NowSeconds(), &summaries);
  // Summaries are written before the verdict is looked at, so they come out even when this line is
  // refused.
  for (const std::string& summary : summaries) output_->Log(summary);
  if (!admitted) return;
  if ((outputs & kToLog) != 0) output_->Log(text);
  if ((outputs & kToDebug) != 0) output_->Debug(text);
}

void EngineContext::PeerPrintf(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kToLog, format, args);
  va_end(args);
}

void EngineContext::PeerDebugPrintf(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kToDebug, format, args);
  va_end(args);
}

void EngineContext::PeerLog(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kToLog | kToDebug, format, args);
  va_end(args);
}

// Reports ended windows without waiting for another message from the peer.
void EngineContext::FlushPeerLog() {
  std::vector<std::string> summaries;
  peer_log_.TakeEnded(NowSeconds(), &summaries);
  for (const std::string& summary : summaries) output_->Log(summary);
}

bool EngineContext::LocalAddresses(std::vector<uint32_t>* out) const {
  LocalAddressSource source;
  {
    // Only the copy is made under the lock. The source runs outside it, so it may be slow or call
    // back into this context without blocking on `mu_`.
    MutexLock lock(&mu_);
    source = address_source_;
  }
  std::vector<uint32_t> list;
  // An empty source counts as a failure, and `out` is left as it was.
  if (!source || !source(&list)) return false;
  if (list.size() > kMaxLocalAddresses) list.resize(kMaxLocalAddresses);
  *out = std::move(list);
  return true;
}

void EngineContext::SetLocalAddresses(std::vector<uint32_t> addresses) {
  // The list lives inside the source itself, so every call answers a fresh copy and a later
  // SetLocalAddressSource replaces it.
  SetLocalAddressSource([addresses = std::move(addresses)](std::vector<uint32_t>* out) {
    *out = addresses;
    return true;
  });
}

void EngineContext::SetLocalAddressSource(LocalAddressSource source) {
  MutexLock lock(&mu_);
  address_source_ = std::move(source);
}

}  // namespace miravo
