/*
 * Finds running programs by folder and file name through /proc, and ends them. A process counts as
 * a match when the effective user owns it and its executable lies directly in the folder. Find
 * applies that test to the whole table; Close repeats it for one pid while holding a pidfd, then
 * sends SIGTERM and, after a grace time, SIGKILL. Both resolve symbolic links in the folder first,
 * because the kernel reports executables by their resolved path.
 */
#include "platform/proc/process_table.h"

#include <dirent.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>

namespace miravo {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts are needed: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A path that cannot be resolved is returned unchanged.
std::string Resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

// False means the process is gone. An unreadable exe link still gives true with an empty path,
// which ProcessMatches rejects.
bool ReadEntry(pid_t pid, ProcessEntry* entry) {
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return false;
  entry->pid = pid;
  entry->uid = st.st_uid;
  char buf[PATH_MAX];
  ssize_t n = readlink((dir + "/exe").c_str(), buf, sizeof(buf) - 1);
  entry->exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // A program whose file was replaced while it runs still counts as that program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (entry->exe.ends_with(kDeleted)) entry->exe.resize(entry->exe.size() - kDeleted.size());
  return true;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// True when the process behind `pidfd` ended within `ms`.
bool WaitEnd(int pidfd, int ms) {
  // A pidfd becomes readable when its process ends.
  pollfd p{pidfd, POLLIN, 0};
  while (true) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

// `folder` must already be resolved; it is compared exactly, while the file name ignores case.
bool ProcessMatches(const ProcessEntry& entry, uid_t uid, std::string_view folder, std::string_view name) {
  if (entry.uid != uid || entry.exe.empty() || name.empty()) return false;
  const size_t slash = entry.exe.rfind('/');
  if (slash == std::string::npos) return false;
  std::string_view dir = std::string_view(entry.exe).substr(0, slash);
  std::string_view base = std::string_view(entry.exe).substr(slash + 1);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  // "/init" leaves an empty directory part, which stands for the root.
  if (dir.empty()) dir = "/";
  if (dir != folder) return false;
  if (EqualNoCase(base, name)) return true;
  // "Tool.exe" also matches a file called "tool". The length check keeps a bare ".exe" from
  // matching an empty name.
  return name.size() > 4 && EqualNoCase(name.substr(name.size() - 4), ".exe") &&
         EqualNoCase(base, name.substr(0, name.size() - 4));
}

std::vector<ProcessEntry> ProcessTable::List() {
  std::vector<ProcessEntry> entries;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return entries;
  while (dirent* d = readdir(dir)) {
    char* end = nullptr;
    long pid = strtol(d->d_name, &end, 10);
    // Skips entries that are not wholly a number, such as "self".
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    ProcessEntry entry;
    if (ReadEntry(static_cast<pid_t>(pid), &entry)) entries.push_back(std::move(entry));
  }
  closedir(dir);
  return entries;
}

std::vector<pid_t> ProcessTable::Find(const std::string& folder, std::string_view name) const {
  const std::string resolved = Resolve(folder);
  const uid_t uid = geteuid();
  std::vector<pid_t> found;
  for (const ProcessEntry& entry : List()) {
    if (entry.pid != getpid() && ProcessMatches(entry, uid, resolved, name)) found.push_back(entry.pid);
  }
  return found;
}

// True when the process has ended or was already gone; one that no longer matches gets no signal
// and gives false.
bool ProcessTable::Close(pid_t pid, const std::string& folder, std::string_view name) const {
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return errno == ESRCH;
  // Checked again with the process held: the id can no longer pass to another process.
  ProcessEntry entry;
  bool ok = false;
  if (!ReadEntry(pid, &entry)) {
    ok = true;  // ended meanwhile
  } else if (ProcessMatches(entry, geteuid(), Resolve(folder), name)) {
    if (PidfdSignal(pidfd, SIGTERM) != 0) {
      ok = errno == ESRCH;
    } else if (WaitEnd(pidfd, options_.grace_ms)) {
      ok = true;
    } else {
      // SIGKILL cannot be caught, but the end still comes asynchronously, hence the second wait.
      ok = (PidfdSignal(pidfd, SIGKILL) == 0 || errno == ESRCH) && WaitEnd(pidfd, options_.kill_wait_ms);
    }
  }
  close(pidfd);
  return ok;
}

}  // namespace miravo
