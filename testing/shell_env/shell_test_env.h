// For the shell's tests: a temporary application folder with its own secret key, to which
// the paths and the local store point while it lives.
//
// Threading: the test's thread.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {

class TempAppFolder {
 public:
  TempAppFolder() {
    std::filesystem::create_directory(root_ + "/app");
    PathOptions options;
    options.app_folder = root_ + "/app";
    options.skin_root = root_;
    options.unpack = [](const std::string&, const std::string&) { return false; };
    InitPaths(options);
    LocalStore::SetSecretKeyPath(root_ + "/key/secret.key");
    LocalStore::ClearUser();
  }
  ~TempAppFolder() {
    LocalStore::ClearUser();
    LocalStore::SetSecretKeyPath("");
  }
  TempAppFolder(const TempAppFolder&) = delete;
  TempAppFolder& operator=(const TempAppFolder&) = delete;

  const std::string& root() const { return root_; }
  std::string app() const { return root_ + "/app"; }
  // The text of a file under the application folder; "" when it cannot be read.
  std::string Read(const std::string& relative) const {
    std::string text;
    return ReadFileToString(app() + "/" + relative, &text) ? text : std::string();
  }
  bool Write(const std::string& relative, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(app() + "/" + relative).parent_path());
    return WriteFileAtomic(app() + "/" + relative, text, 0600);
  }

 private:
  TempDir dir_{"shell_test"};
  std::string root_ = dir_.path();
};

}  // namespace miravo
