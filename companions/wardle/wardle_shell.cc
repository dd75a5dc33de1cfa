#include "companions/wardle/wardle_shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/user_dirs.h"
#include "mediaserver/tessaro/tessaro_api.h"
#include "platform/com/com_runtime.h"
#include "platform/text/utf16.h"

namespace miravo {
namespace {

// Pause between two attempts to reach a starting instance (ms).
constexpr uint32_t kForwardPauseMs = 50;
// Bound of one send to a running instance (ms): as long as its receiver waits for its
// window, so that a busy instance is waited for while it keeps the connection. (It was
// 3000, which a busy instance outlasted; the text was then sent again or dropped.)
constexpr uint32_t kForwardSendBoundMs = kCopyDataHandOverMs + kCopyDataTimeoutMs;

}  // namespace

std::string WardleCommandLine(int argc, const char* const* argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  return line;
}

bool IsStopCommand(std::string_view text) {
  return text.find(" cmd kill") != std::string_view::npos || text.find("cmdkill") != std::string_view::npos;
}

std::optional<std::string> ForwardedText(const CopyDataStruct& copy) {
  if (copy.tag != kWardleForwardTag || copy.data == nullptr || copy.size == 0 || copy.size >= kMaxForwardBytes) {
    return std::nullopt;
  }
  // The last byte is the sender's terminator; the text ends there or at an earlier zero.
  std::string text(static_cast<const char*>(copy.data), copy.size - 1);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

bool ForwardToRunning(const std::string& command_line, uint32_t retry_ms, const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(retry_ms);
  while (true) {
    uint32_t result = 0;
    const CopyDataOutcome outcome =
        DeliverCopyData(kWardleWindowCaption, kWardleForwardTag, command_line.c_str(),
                        static_cast<uint32_t>(command_line.size() + 1), &result, folder, kForwardSendBoundMs);
    if (outcome == CopyDataOutcome::kAnswered) return true;
    // An instance that is not listening yet, or that closed on us (still starting, or
    // gone), is tried again; one that kept the text past the whole bound without answering
    // is not: it may still act on it, and must not get it twice.
    if (outcome != CopyDataOutcome::kNoReceiver && outcome != CopyDataOutcome::kHungUp) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kForwardPauseMs));
  }
}

std::string WardleConfig::DefaultPath() {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? "" : folder + "/wardle.cfg";
}

WardleConfig WardleConfig::Parse(std::string_view text) {
  WardleConfig c;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (value.empty()) continue;
    if (key == "server") c.servers.push_back(value);
    if (key == "channel") c.channels.push_back(value);
  }
  if (c.servers.empty()) c.servers.push_back("127.0.0.1");
  return c;
}

WardleConfig WardleConfig::Load(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return Parse(text.str());
}

std::string SelectChannelUrl(std::string_view channel, std::string_view server, std::string_view port) {
  return "velto://stream/" + std::string(channel) + "?tip=" + std::string(server) + ":" + std::string(port);
}

com::HResult RegisterShippedControl(const std::string& program_dir, bool unregister) {
  const std::string library = com::FindShippedLibrary(program_dir, kTessaroIdentity.library_file);
  if (library.empty()) return com::kLibraryNotLoaded;
  return com::RegisterServer(library, unregister);
}

bool ControlHost::Create(const std::string& program_dir, std::string* error) {
  com::HResult r = com::CreateInstance(kTessaroIdentity.clsid, com::kIidDispatch, control_.OutVoid());
  if (r == com::kClassNotRegistered || r == com::kLibraryNotLoaded) {
    const com::HResult reg = RegisterShippedControl(program_dir, false);
    if (com::Failed(reg)) {
      *error = "the streaming control is not registered and " + std::string(kTessaroIdentity.library_file) +
               " cannot be registered from " + program_dir;
      return false;
    }
    r = com::CreateInstance(kTessaroIdentity.clsid, com::kIidDispatch, control_.OutVoid());
  }
  if (com::Failed(r) || !control_) {
    char code[16];
    std::snprintf(code, sizeof(code), "%08X", static_cast<uint32_t>(r));
    *error = std::string("the streaming control cannot be created (") + code + ")";
    return false;
  }
  return true;
}

std::string ControlHost::Call(int32_t dispid, const std::vector<com::Variant>& args) {
  if (!control_) return "";
  com::Variant result;
  if (com::Failed(control_->Invoke(dispid, args, &result))) return "";
  return Utf16ToUtf8(result.text);
}

std::string ControlHost::SimpleSelectByURL(const std::string& url) {
  return Call(tessaro_dispid::kSimpleSelectByURL, {com::Variant::Text(Utf8ToUtf16(url))});
}

std::string ControlHost::GetLogFile() { return Call(tessaro_dispid::kGetLogFile, {}); }

void ControlHost::Release() { control_.Reset(); }

std::string ProgramDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace miravo
