#include "engine/net/engine_context.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/log/engine_log.h"
#include "platform/net/zq_net.h"

namespace miravo {

void EngineLogOutput::Log(std::string_view line) { EngineLog::Print(std::string(line).c_str()); }

void EngineLogOutput::Debug(std::string_view line) {
  EngineLog::DebugPrintf("%.*s", static_cast<int>(line.size()), line.data());
}

EngineLogOutput* EngineLogOutput::Default() {
  static auto* output = new EngineLogOutput();
  return output;
}

bool ReadLocalAddresses(std::vector<uint32_t>* out) {
  uint32_t list[kMaxLocalAddresses] = {};
  if (!ZqGetLocalIPs(list, static_cast<int>(kMaxLocalAddresses))) return false;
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

EngineContext::EngineContext(Clock* clock, EngineOutput* output)
    : clock_(clock != nullptr ? clock : SystemClock::Default()),
      output_(output != nullptr ? output : EngineLogOutput::Default()),
      temp_server_id_(Id16::New(clock_)),
      address_source_(&ReadLocalAddresses) {}

Id16 EngineContext::LocalNodeId() const {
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

void EngineContext::Printf(const char* format, ...) {
  if (format == nullptr) return;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  output_->Log(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1)));
}

void EngineContext::DebugPrintf(const char* format, ...) {
  if (format == nullptr) return;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  output_->Debug(std::string_view(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1)));
}

void EngineContext::PrintfBoth(const char* format, ...) {
  if (format == nullptr) return;
  char line[kLineBuffer];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (n < 0) return;
  const std::string_view text(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  output_->Log(text);
  output_->Debug(text);
}

void EngineContext::PeerWrite(uint32_t addr, int outputs, const char* format, va_list args) {
  if (format == nullptr) return;
  char line[kLineBuffer];
  const int n = std::vsnprintf(line, sizeof(line), format, args);
  if (n < 0) return;
  const std::string_view text(line, std::min<size_t>(static_cast<size_t>(n), sizeof(line) - 1));
  const size_t copies = ((outputs & kPeerToLog) != 0 ? 1 : 0) + ((outputs & kPeerToDebug) != 0 ? 1 : 0);
  std::vector<std::string> summaries;
  const bool admitted = peer_log_.Admit(addr, text.size() * copies, NowSeconds(), &summaries);
  for (const std::string& summary : summaries) output_->Log(summary);
  if (!admitted) return;
  if ((outputs & kPeerToLog) != 0) output_->Log(text);
  if ((outputs & kPeerToDebug) != 0) output_->Debug(text);
}

void EngineContext::PeerPrintf(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kPeerToLog, format, args);
  va_end(args);
}

void EngineContext::PeerDebugPrintf(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kPeerToDebug, format, args);
  va_end(args);
}

void EngineContext::PeerLog(uint32_t addr, const char* format, ...) {
  va_list args;
  va_start(args, format);
  PeerWrite(addr, kPeerToLog | kPeerToDebug, format, args);
  va_end(args);
}

void EngineContext::FlushPeerLog() {
  std::vector<std::string> summaries;
  peer_log_.TakeEnded(NowSeconds(), &summaries);
  for (const std::string& summary : summaries) output_->Log(summary);
}

bool EngineContext::LocalAddresses(std::vector<uint32_t>* out) const {
  LocalAddressSource source;
  {
    MutexLock lock(&mu_);
    source = address_source_;
  }
  std::vector<uint32_t> list;
  if (!source || !source(&list)) return false;
  if (list.size() > kMaxLocalAddresses) list.resize(kMaxLocalAddresses);
  *out = std::move(list);
  return true;
}

void EngineContext::SetLocalAddresses(std::vector<uint32_t> addresses) {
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
