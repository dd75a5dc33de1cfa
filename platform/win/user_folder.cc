/*
 * Finds or makes one private folder by trying candidate places in a fixed order and answering the
 * first that passes its checks. The environment is read into a plain struct first, so the search
 * itself runs on given values. Each candidate goes through a length limit and then
 * CheckPrivateFolder, which creates and inspects it. EscapeFileName stands apart and turns names
 * into single path components.
 */
#include "platform/win/user_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/user_dirs.h"

namespace miravo {

namespace {

// A socket's path must fit sockaddr_un (108 bytes) with the longest name put in the folder
// ("/cd-" + an escaped caption + ".sock").
constexpr size_t kMaxFolderPath = 64;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The length is tested first, so a path that is too long is refused without being created.
bool Usable(const std::string& path) { return path.size() <= kMaxFolderPath && CheckPrivateFolder(path, true); }

}  // namespace

UserFolderPlaces UserFolderPlaces::FromEnvironment() {
  UserFolderPlaces places;
  places.runtime_dir = Env("XDG_RUNTIME_DIR");
  places.temp_dir = Env("TMPDIR");
  places.config_home = Env("XDG_CONFIG_HOME");
  places.home = Env("HOME");
  places.uid = geteuid();
  return places;
}

std::string UserFolderIn(const UserFolderPlaces& places) {
  if (IsDirectory(places.runtime_dir)) {
    const std::string path = places.runtime_dir + "/miravo";
    if (Usable(path)) return path;
  }
  // An unset, relative or missing TMPDIR falls back to /tmp.
  const std::string temp = IsDirectory(places.temp_dir) ? places.temp_dir : "/tmp";
  const std::string in_temp = temp + "/miravo-" + std::to_string(places.uid);
  if (Usable(in_temp)) return in_temp;
  // The data folder, which holds it: the user's, and no one else may change its entries.
  const std::string ours = UserConfigFolderIn(places.config_home, places.home);
  if (ours.empty()) return "";
  // A fresh account may have no config folder yet.
  (void)mkdir(ours.substr(0, ours.rfind('/')).c_str(), 0700);
  if (mkdir(ours.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st;
  // Only writing by others is refused here: 0755 passes, 0775 fails on 020. The stricter rule
  // applies to "run" below.
  if (lstat(ours.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    return "";
  }
  const std::string in_config = ours + "/run";
  return Usable(in_config) ? in_config : "";
}

std::string DefaultUserFolder() { return UserFolderIn(UserFolderPlaces::FromEnvironment()); }

bool CheckPrivateFolder(const std::string& path, bool create) {
  if (path.empty()) return false;
  // EEXIST covers a link or plain file too; lstat, which does not follow links, then rejects it.
  if (create && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0077) == 0;
}

// "a b/c" becomes "a%20b%2Fc". '%' is itself escaped, as "%25", so different names cannot give the
// same result.
std::string EscapeFileName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace miravo
