/*
 * Turns a URL or a path into an argument vector and starts it as a child process. Open looks up a
 * text with a scheme in the table and appends it to the handler's leading arguments; a text
 * without one is run as a path. Both routes meet in Run, which puts the program first and calls
 * the spawner. PosixSpawner keeps the ids of children no caller waits for, under its mutex, and
 * collects them without blocking.
 */
#include "platform/win/shell_open.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>

extern char** environ;

namespace miravo {

std::string UrlScheme(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon < 2) return std::string();
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = std::isalpha(c) != 0 ||
                    (i > 0 && (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.'));
    // Some locales count bytes from 0x80 up as letters, so these are refused whatever isalpha
    // says.
    if (!ok || c >= 0x80) return std::string();
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  return scheme;
}

std::string FindInPath(std::string_view name, std::string_view path_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::string();
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string_view::npos) end = path_list.size();
    const std::string_view folder = path_list.substr(start, end - start);
    // Only absolute folders: an empty or relative entry would search the working folder.
    if (!folder.empty() && folder[0] == '/') {
      std::string candidate = std::string(folder) + "/" + std::string(name);
      struct stat st;
      // stat follows links, so a link to an executable counts; a folder, which may also have its
      // execute bit set, does not.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    // After the last entry this is one past the list's size, which ends the loop.
    start = end + 1;
  }
  return std::string();
}

void SchemeTable::Set(std::string_view scheme, SchemeHandler handler) {
  std::string key;
  for (char c : scheme) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  handlers_[key] = std::move(handler);
}

// The pointer leads into the map: it stays valid while the table lives, but a later Set of the
// same scheme changes what it points to.
const SchemeHandler* SchemeTable::Find(std::string_view scheme) const {
  std::string key;
  for (char c : scheme) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  auto it = handlers_.find(key);
  return it == handlers_.end() ? nullptr : &it->second;
}

SchemeTable SchemeTable::Default(const std::string& program_folder, std::string_view path_list) {
  SchemeTable table;
  table.Set("vlx", {program_folder + "/dandry", {}});
  table.Set("velto", {program_folder + "/wardle", {}});
  const std::string opener = FindInPath("xdg-open", path_list);
  if (!opener.empty()) {
    table.Set("http", {opener, {}});
    table.Set("https", {opener, {}});
  }
  return table;
}

PosixSpawner::~PosixSpawner() {
  MutexLock lock(&mu_);
  ReapFinished();
}

PosixSpawner* PosixSpawner::Default() {
  static PosixSpawner* spawner = new PosixSpawner;
  return spawner;
}

void PosixSpawner::Reap() {
  MutexLock lock(&mu_);
  ReapFinished();
}

void PosixSpawner::ReapFinished() {
  // With WNOHANG, 0 means the child still runs and its id stays. A reaped child gives its id and
  // one that can't be waited for gives -1; both leave the list, so no id is waited for again after
  // the system may have reused it.
  std::erase_if(unwaited_, [](pid_t child) { return waitpid(child, nullptr, WNOHANG) != 0; });
}

bool PosixSpawner::Spawn(const std::vector<std::string>& argv, pid_t* pid) {
  if (argv.empty() || argv[0].empty()) return false;
  // An argument cannot carry a zero byte; cutting it short would start something else.
  for (const std::string& arg : argv) {
    if (arg.find('\0') != std::string::npos) return false;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers borrow from argv, which outlives the spawn call; the closing null marks the end
  // of the list.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) return false;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked or ignored signal would otherwise carry over into the started program.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int rc = posix_spawn(&child, args[0], nullptr, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  // Taken only after the spawn, so starting a program does not hold up other threads; finished
  // children are reaped even when this start failed.
  MutexLock lock(&mu_);
  ReapFinished();
  if (rc != 0) return false;
  if (pid != nullptr) {
    *pid = child;
  } else {
    unwaited_.push_back(child);
  }
  return true;
}

bool ShellOpener::Open(std::string_view target, pid_t* pid) {
  const std::string scheme = UrlScheme(target);
  if (scheme.empty()) {
    const std::string path(target);
    if (path.find('/') == std::string::npos) return false;
    return Run(path, {}, pid);
  }
  const SchemeHandler* handler = table_.Find(scheme);
  if (handler == nullptr) return false;
  std::vector<std::string> args = handler->leading_args;
  args.emplace_back(target);
  return Run(handler->program, args, pid);
}

bool ShellOpener::Run(const std::string& path, const std::vector<std::string>& args, pid_t* pid) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  return spawner_->Spawn(argv, pid);
}

}  // namespace miravo
