// Shared fixture of the data stores' tests: a temporary application folder that the local
// store points at (with a current user, so the per-user caches have a folder), a bus, a
// fake clock, a private client context and one call log for the recording fakes.
//
// Threading: built and destroyed on the test's thread.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/file_ops.h"
#include "core/api/client_state.h"
#include "core/bus/component_bus.h"
#include "core/store/local_store.h"
#include "core/util/paths.h"
#include "testing/fake_windows/call_log.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {

class DataStoreTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kOwnUid = 77;

  void SetUp() override {
    PathOptions options;
    options.app_folder = dir_ + "/app";
    options.skin_root = dir_;
    options.unpack = [](const std::string&, const std::string&) { return false; };
    std::filesystem::create_directory(options.app_folder);
    InitPaths(options);
    LocalStore::SetSecretKeyPath(dir_ + "/key/secret.key");
    LocalStore::SetUser(kOwnUid);
    context_.session.user_id.store(kOwnUid);
  }
  void TearDown() override {
    LocalStore::ClearUser();
    LocalStore::SetSecretKeyPath("");
  }

  // A file of the current user's folder ("\friends.cfg"); "" when missing.
  static std::string UserFile(std::string_view relative) {
    std::string text;
    if (!ReadFileToString(LocalStore::UserPath(relative), &text)) return std::string();
    return text;
  }
  static void WriteUserFile(std::string_view relative, std::string_view text) {
    ASSERT_TRUE(WriteFileAtomic(LocalStore::UserPath(relative), text, 0600));
  }
  static bool UserFileExists(std::string_view relative) {
    return std::filesystem::exists(LocalStore::UserPath(relative));
  }

  TempDir temp_{"data_store"};
  std::string dir_ = temp_.path();
  ComponentBus bus_;
  FakeClock clock_{1000000};
  ClientContext context_;
  CallLog log_;
};

}  // namespace miravo
