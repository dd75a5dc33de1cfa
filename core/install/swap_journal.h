// SwapJournal: the updater's record of the files it is about to replace in the program
// folder, so that an update killed at any point is made whole at the next start of the
// updater or the client: either every listed file is the old one or every one is new.
//
// The journal "update.journal" is written whole (a temporary name, fsync, rename) before
// the first download and grows by one fsynced line per phase; its lock (flock) is held
// by the updater for the whole run, so a start that finds it locked leaves it alone.
//
//   "miravo update journal 1"
//   "file 1 lumobin"            one line per file: 1 when an old file was there
//   "file 0 new.dat"
//   "swap"                      appended before the first backup link or rename
//   "committed"                 appended once every file is in place and synced
//
//   Recover at a start, by the last line:
//     (files only)  downloads only: every "<name>.upg" is removed
//     "swap"        rolled back: "<name>.bak" renamed over "<name>" where it exists
//                   (the old file), a file that was not there before is removed, and
//                   every ".upg" and ".bak" is removed
//     "committed"   finished: every ".upg" and ".bak" is removed
//   then the journal is removed. Each step can be repeated, so a recovery that is
//   itself killed is taken up again by the next start.
//
// A file's state during the swap, and what recovery sees (old file kept: link first):
//   not reached        name=old, name.upg=new             -> rename .bak (if any) back
//   linked             name=old=name.bak, name.upg=new    -> same inode: old stays
//   renamed            name=new, name.bak=old             -> old back
//   rolled back        name=old                           -> nothing to do
//
// Threading: one thread at a time; processes are kept apart by the journal's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/install_folder.h"

namespace miravo {

// The journal's names in the program folder; no listed file may take them.
inline constexpr char kSwapJournalName[] = "update.journal";
inline constexpr char kSwapJournalTempName[] = "update.journal.new";
// Suffixes of the downloaded copy and of the kept old file.
inline constexpr char kSwapTempSuffix[] = ".upg";
inline constexpr char kSwapBackupSuffix[] = ".bak";

struct SwapJournalFile {
  std::string name;       // a plain name in the program folder
  bool had_old = false;  // a regular file of that name was there before the update
};

class SwapJournal {
 public:
  // Writes and locks the journal for `files` (`folder` is borrowed for the journal's
  // life). Null when a journal is there already, or it cannot be written and synced.
  static std::unique_ptr<SwapJournal> Begin(InstallFolder* folder, const std::vector<SwapJournalFile>& files);
  // Unlocks without removing: a journal left so is recovered at the next start.
  ~SwapJournal();
  SwapJournal(const SwapJournal&) = delete;
  SwapJournal& operator=(const SwapJournal&) = delete;

  // Appends "swap", synced: from here on a crash rolls back.
  [[nodiscard]] bool MarkSwapping();
  // Appends "committed", synced: from here on a crash finishes.
  [[nodiscard]] bool MarkCommitted();
  // Removes the journal once the folder is clean (and synced by the caller).
  [[nodiscard]] bool Remove();

 private:
  SwapJournal(InstallFolder* folder, int fd) : folder_(folder), fd_(fd) {}
  bool Append(std::string_view line);

  InstallFolder* const folder_;
  int fd_ = -1;
};

enum class SwapRecovery {
  kNone,        // no journal
  kBusy,        // a running updater holds it
  kCleaned,     // downloads or a committed swap: temporaries removed
  kRolledBack,  // a swap undone: the old files are back
  kFailed,      // a journal that cannot be read or a step that failed; left for later
};

// Makes an interrupted update whole (see above). Thread: the caller's; at a start.
SwapRecovery RecoverInterruptedSwap(InstallFolder* folder);

}  // namespace miravo
