// The application folder and the skin folder, and the one function that joins a folder
// with the relative names the client writes with backslashes ("\local.cfg",
// "\snd\user.wav", "\usershow\%u.bmp").
//
// The application folder is the folder of the running program. The skin folder is a
// private folder of the current user, `<root>/miravo/quibskin`, where root is
// `$XDG_RUNTIME_DIR`, else `$XDG_CACHE_HOME`, else `~/.cache`: the skin's scripts run in
// the client, so the folder must be one that no other user can create, replace or write
// into. A folder that is a symbolic link, not owned by this user, open to group or others,
// or inside a parent that others may rename entries in is refused. The skin package
// ("\bin.skn" in the application folder) is unpacked into it once per process, on the
// first use.
//
// Threading: any. `AppPath`, `SkinPath` and `InitPaths` run under `GlobalFileLock`
// (file_locks.h), so the folders are computed once even when several threads ask at once;
// the skin is unpacked while the lock is held.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace miravo {

// Unpacks the cabinet at `cabinet_path` into `folder`, leaving files that are already
// there unchanged; answers whether it succeeded (a failure is ignored by the caller).
using SkinUnpacker = std::function<bool(const std::string& cabinet_path, const std::string& folder)>;

struct PathOptions {
  // The application folder; empty: the folder of the running program.
  std::string app_folder;
  // The root under which "miravo/quibskin" is made; empty: $XDG_RUNTIME_DIR, else the
  // user's cache folder ($XDG_CACHE_HOME or ~/.cache).
  std::string skin_root;
  // Unpacks the skin package; null: nothing is unpacked. The program that assembles the
  // client passes the cabinet unpacker (`UnpackSkinPackage`, core/skin), so that this
  // light library never links the decompressor.
  SkinUnpacker unpack;
};

// `folder` followed by `relative`, with every backslash of `relative` turned into "/" and
// exactly one "/" between the two. An empty `relative` gives `folder` itself (without a
// trailing separator); an empty `folder` gives the mapped relative name alone.
std::string JoinPath(std::string_view folder, std::string_view relative);

// Sets where the folders come from, forgets the folders computed before and computes both
// again (which unpacks the skin). Called once at start-up, before any component exists;
// tests call it to point the folders at their own temporary folders.
void InitPaths(const PathOptions& options = {});

// The application folder joined with `relative` ("\local.cfg"); "" gives the folder.
// When the program's own file name cannot be read the folder stays unknown (tried again
// next time) and the answer is the mapped relative name alone.
std::string AppPath(std::string_view relative);

// The skin folder joined with `relative` ("\lmskin.xml"); "" gives the folder. The first
// call makes the folder and unpacks the skin package into it. When no private folder can
// be had (every candidate refused) the answer is "" (tried again next time), so the
// caller's file operation fails rather than reading files that someone else placed.
std::string SkinPath(std::string_view relative);

// Opens, or creates with mode 0700, the folder `name` inside `parent` and checks that it
// is this user's private folder: a real folder (a symbolic link is not followed), owned by
// the effective user, with no permission for group or others, inside a parent that only
// its owner (this user or root) can change, or that has the sticky bit. On success writes
// the joined path to `*path`; on failure leaves it unchanged.
[[nodiscard]] bool MakePrivateFolder(const std::string& parent, const std::string& name, std::string* path);

}  // namespace miravo
