/*
 * Builds folder names from environment variables and the password database, without creating
 * anything. A relative value counts as unset at each step, and an empty result is passed on as "no
 * folder", so callers must test for it before appending to it.
 */
#include "base/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace miravo {
namespace {

bool IsAbsolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

}  // namespace

std::string AbsolutePathFromEnv(const char* name) {
  const char* value = std::getenv(name);
  // Null is tested first because a string_view cannot be built from it.
  return value != nullptr && IsAbsolute(value) ? value : "";
}

std::string UserHomeFolder() {
  std::string home = AbsolutePathFromEnv("HOME");
  if (!home.empty()) return home;
  // Holds the strings that the entry points to, so it must live until `pw_dir` is copied into the
  // result.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null.
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && IsAbsolute(found->pw_dir)) {
    return found->pw_dir;
  }
  return "";
}

std::string UserConfigFolderIn(std::string_view config_home, std::string_view home) {
  std::string root;
  if (IsAbsolute(config_home)) {
    root = config_home;
  } else if (IsAbsolute(home)) {
    root = std::string(home) + "/.config";
  } else {
    return "";
  }
  return root + "/" + kUserConfigFolderName;
}

std::string UserConfigFolder() { return UserConfigFolderIn(AbsolutePathFromEnv("XDG_CONFIG_HOME"), UserHomeFolder()); }

std::string UserStateFolder() {
  std::string root = AbsolutePathFromEnv("XDG_STATE_HOME");
  if (root.empty()) {
    const std::string home = UserHomeFolder();
    if (home.empty()) return "";
    root = home + "/.local/state";
  }
  return root + "/" + kUserConfigFolderName;
}

}  // namespace miravo
