// Finding and closing running programs by their executable, on /proc.
//
// Only processes of the same user are ever seen: a process counts when /proc/<pid> belongs
// to our effective user id, its executable lies in the given folder (compared after
// resolving links) and its file name equals the given name without regard to case (a
// trailing ".exe" of the wanted name may be left out by the executable).
//
// Closing is SIGTERM, a wait of `grace_ms` for the process to end, then SIGKILL. The
// process is held by a pidfd from before the executable is checked again until it is
// signalled, so a process id that was freed and reused meanwhile is never signalled.
//
// Threading: any; no state besides the options.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace miravo {

struct ProcessEntry {
  pid_t pid = 0;
  uid_t uid = 0;
  std::string exe;  // absolute path of the executable, "" when unreadable
};

// Whether `entry` is a process of `uid` running `name` from `folder` (an absolute path,
// already resolved). Pure: the rules of the header paragraph.
bool ProcessMatches(const ProcessEntry& entry, uid_t uid, std::string_view folder, std::string_view name);

struct ProcessTableOptions {
  // Time a closed process gets to end after SIGTERM before SIGKILL (ms).
  int grace_ms = 5000;
  // Time to wait for the end after SIGKILL (ms).
  int kill_wait_ms = 5000;
};

class ProcessTable {
 public:
  explicit ProcessTable(ProcessTableOptions options = {}) : options_(options) {}

  // Every process of this user, with the executables that can be read.
  static std::vector<ProcessEntry> List();

  // The processes of this user running `name` from `folder`.
  std::vector<pid_t> Find(const std::string& folder, std::string_view name) const;

  // Closes `pid` when it still matches; true when it has ended (or was already gone).
  [[nodiscard]] bool Close(pid_t pid, const std::string& folder, std::string_view name) const;

 private:
  ProcessTableOptions options_;
};

}  // namespace miravo
