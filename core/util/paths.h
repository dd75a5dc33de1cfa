// The folders of the client, and the one function that joins a folder with the relative
// names the client writes with backslashes ("\local.cfg", "\snd\user.wav",
// "\usershow\%u.bmp").
//
// Two folders stand for what the client knows as its application folder:
//   application folder  what the client writes (local.cfg, uid.cfg, the user folders with
//                       their day files and transcripts): the user's data folder,
//                       `$XDG_CONFIG_HOME/miravo`, else `~/.config/miravo`, a private
//                       folder (0700, owner checked: `MakeDataFolder`);
//   shipped folder      what the suite ships, read only (bin.skn, sounds, the default
//                       local.cfg): the running program's folder when it holds the skin
//                       package (a build tree, an unpacked archive), else
//                       `<program folder>/../share/miravo` (an install prefix).
// Nothing is ever written into the shipped folder, which may belong to root.
//
// The skin folder is a
// private folder of the current user, `<root>/miravo/quibskin`, where root is
// `$XDG_RUNTIME_DIR`, else `$XDG_CACHE_HOME`, else `~/.cache`: the skin's scripts run in
// the client, so the folder must be one that no other user can create, replace or write
// into. A folder that is a symbolic link, not owned by this user, open to group or others,
// or inside a parent that others may rename entries in is refused. The skin package
// ("\bin.skn" in the shipped folder) is unpacked into it once per process, on the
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
// there unchanged; answers whether it succeeded (see SkinPackageProblem for a failure).
using SkinUnpacker = std::function<bool(const std::string& cabinet_path, const std::string& folder)>;

struct PathOptions {
  // The application folder (what the client writes); empty: the user's data folder,
  // made private on first use (`MakeUserDataFolder`).
  std::string app_folder;
  // The root under which "miravo/quibskin" is made; empty: $XDG_RUNTIME_DIR, else the
  // user's cache folder ($XDG_CACHE_HOME or ~/.cache).
  std::string skin_root;
  // Unpacks the skin package; null: nothing is unpacked. The program that assembles the
  // client passes the cabinet unpacker (`UnpackSkinPackage`, core/skin), so that this
  // light library never links the decompressor.
  SkinUnpacker unpack;
  // The shipped folder (read only); empty: `FindShippedFolder(ProgramFolder())`.
  std::string shipped_folder;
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
// When the folder cannot be had (no home folder, or a data folder that is not this user's
// private folder) it stays unknown (tried again next time) and the answer is "", so the
// caller's file operation fails rather than writing somewhere else.
std::string AppPath(std::string_view relative);

// The shipped folder joined with `relative` ("\bin.skn", "\snd\user.wav").
std::string ShippedPath(std::string_view relative);

// The folder of the running program; "" when /proc/self/exe cannot be read.
std::string ProgramFolder();

// Where the suite's shipped files are for a program in `program_folder`: that folder when
// it holds "bin.skn", else "<program_folder>/../share/miravo" when that holds it, else
// `program_folder` (so that a missing file is reported under the program's own name).
std::string FindShippedFolder(const std::string& program_folder);

// Makes the data folder `folder` (an absolute path) as `MakePrivateFolder` does, with two
// differences: its parent is made 0700 first when missing (a fresh account has no config
// folder), and a folder of this user that is open to group or others (made under the
// umask by an older version) is narrowed to 0700 rather than refused. A symbolic link, a
// folder of another user or a parent that others can change is refused: false, with
// `*path` unchanged.
[[nodiscard]] bool MakeDataFolder(const std::string& folder, std::string* path);

// `MakeDataFolder(UserConfigFolder())`: the user's data folder is the config folder of
// base/user_dirs.h.
[[nodiscard]] bool MakeUserDataFolder(std::string* path);

// Copies the shipped file `relative` into the application folder when the application
// folder does not have it yet (first start), with `mode`; answers whether the application
// folder has the file afterwards. The copy is written to a temporary name and renamed, so
// a crash leaves no half file behind.
[[nodiscard]] bool CopyShippedDefault(std::string_view relative, unsigned mode);

// The skin folder joined with `relative` ("\lmskin.xml"); "" gives the folder. The first
// call makes the folder and unpacks the skin package into it. When no private folder can
// be had (every candidate refused) the answer is "" (tried again next time), so the
// caller's file operation fails rather than reading files that someone else placed.
std::string SkinPath(std::string_view relative);

// "" when the skin folder holds the shipped skin package: unpacked at this start, or
// unpacked whole from the same package file (same file, size and time) at an earlier start
// when this unpack failed. Otherwise one line naming the package and what is wrong with it
// (missing, not a cabinet, damaged or refused), or that no skin folder can be had: the
// program then ends rather than run an older skin left in the folder, or none. Without an
// unpack hook the folder is taken as it is ("").
std::string SkinPackageProblem();

// Opens, or creates with mode 0700, the folder `name` inside `parent` and checks that it
// is this user's private folder: a real folder (a symbolic link is not followed), owned by
// the effective user, with no permission for group or others, inside a parent that only
// its owner (this user or root) can change, or that has the sticky bit. On success writes
// the joined path to `*path`; on failure leaves it unchanged.
[[nodiscard]] bool MakePrivateFolder(const std::string& parent, const std::string& name, std::string* path);

}  // namespace miravo
