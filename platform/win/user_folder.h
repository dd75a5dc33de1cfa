// The per-user folder that holds this user's rendezvous files: the sockets under which
// windows are found by caption from other processes, and the single-instance lock files.
//
// The folder is the first usable of, in order:
//   1. "$XDG_RUNTIME_DIR/miravo", when XDG_RUNTIME_DIR is an absolute path to a directory;
//   2. "${TMPDIR:-/tmp}/miravo-<uid>";
//   3. "run" in the user's config folder (base/user_dirs.h), from the places given.
// Usable means a real directory (not a symbolic link) owned by the effective user with no
// access for group or others, made (0700) when missing, so that no other user can plant or
// reach a socket or lock in it. A folder in the shared temporary folder that another user
// made first (or left open) is passed over, not used: it could keep the programs from
// meeting. Every program of the user walks the same list and meets in the same folder.
//
// Threading: any; the functions hold no state.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

// The places the folder may be, as the environment gives them.
struct UserFolderPlaces {
  std::string runtime_dir;  // $XDG_RUNTIME_DIR
  std::string temp_dir;     // $TMPDIR, "" for /tmp
  std::string config_home;  // $XDG_CONFIG_HOME
  std::string home;         // $HOME
  unsigned uid = 0;         // the effective user
  static UserFolderPlaces FromEnvironment();
};

// The first usable folder of the list above, made when missing; "" when none is.
std::string UserFolderIn(const UserFolderPlaces& places);
// UserFolderIn(UserFolderPlaces::FromEnvironment()).
std::string DefaultUserFolder();

// Checks `path` as above; with `create`, makes it first (mode 0700) when it is missing
// (its parent must exist).
[[nodiscard]] bool CheckPrivateFolder(const std::string& path, bool create);

// A file-name form of any name: ASCII letters, digits, '.', '_' and '-' stay, every other
// byte becomes "%XX". Callers add a prefix, so "." and ".." never stand alone.
std::string EscapeFileName(std::string_view name);

}  // namespace miravo
