// For the client's tests: a temporary install folder (the built skin package), data
// folder, skin root and rendezvous folder, a directory server fixture with the demo
// directory on loopback, and a recording spawner in place of the programs the client
// starts.
//
// Threading: the test's thread.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/fake_spawner/recording_spawner.h"
#include "base/file_ops.h"
#include "base/mutex.h"
#include "core/store/local_store.h"
#include "platform/win/shell_open.h"
#include "platform/win/user_folder.h"
#include "shell/windows/tray_icon.h"
#include "shell/windows/working_dialog.h"
#include "testing/fake_directory_server/fake_directory_server.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {

// The notification area and the detail page panel, recorded.
class RecordingTray final : public TrayArea {
 public:
  bool Add(uint32_t id, Hwnd window, uint32_t) override {
    icons[id] = window;
    return true;
  }
  bool Remove(uint32_t id) override { return icons.erase(id) != 0; }
  bool SetIcon(uint32_t, const std::string&) override { return true; }
  bool SetTip(uint32_t, std::string_view text) override {
    tip = text;
    return true;
  }
  std::map<uint32_t, Hwnd> icons;
  std::string tip;
};

class ClientTestEnv {
 public:
  static constexpr const char* kAnonymousPassword = "4321";

  // `options` shape the directory fixture's demo (its channel, for one).
  explicit ClientTestEnv(DemoOptions options = {}) : options_(std::move(options)) {
    std::filesystem::create_directories(install());
    std::filesystem::create_directories(data());
    (void)CheckPrivateFolder(rendezvous(), true);
    const char* build = std::getenv("MIRAVO_BINARY_DIR");
    std::error_code ec;
    if (build != nullptr) {
      std::filesystem::create_symlink(std::string(build) + "/skin/bin.skn", install() + "/bin.skn", ec);
      std::filesystem::create_directory_symlink(std::string(build) + "/bin/snd", install() + "/snd", ec);
    }
    LocalStore::SetSecretKeyPath(root_ + "/secret.key");
    LocalStore::ClearUser();
    StartServer();
  }
  // A fresh directory server with the demo directory, in place of the running one.
  void StartServer() {
    server_.reset();
    Directory directory = MakeDemoDirectory(options_);
    directory.anonymous_password = kAnonymousPassword;
    directory.ad_xml = "<advertisement DownAD=\"\"/><links Search=\"http://s.example/find\" Detail=\"\"/>";
    server_ = FakeDirectoryServer::Start(std::move(directory));
  }
  ~ClientTestEnv() {
    server_.reset();
    LocalStore::ClearUser();
    LocalStore::SetSecretKeyPath("");
  }

  bool ok() const { return !root_.empty() && server_ != nullptr; }
  std::string install() const { return root_ + "/install"; }
  std::string data() const { return root_ + "/data"; }
  std::string rendezvous() const { return root_ + "/run"; }
  const std::string& root() const { return root_; }
  FakeDirectoryServer& server() { return *server_; }

  // local.cfg pointing at the fixture, with `login` as the login section's attributes.
  bool WriteLocalCfg(const std::string& login = "") {
    return WriteFileAtomic(data() + "/local.cfg",
                           "<cfg><login " + login + "/><cs ip=\"127.0.0.1\" port=\"" +
                               std::to_string(server_->port()) + "\" anonymous_pwd=\"" + kAnonymousPassword +
                               "\"/></cfg>",
                           0600);
  }
  std::string Read(const std::string& relative) const {
    std::string text;
    return ReadFileToString(data() + "/" + relative, &text) ? text : std::string();
  }

 private:
  const DemoOptions options_;
  TempDir dir_{"client"};
  std::string root_ = dir_.path();
  std::unique_ptr<FakeDirectoryServer> server_;
};

}  // namespace miravo
