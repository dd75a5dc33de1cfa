// Opening URLs and starting programs the way the shell would: a URL goes to the program
// registered for its scheme, with the whole URL as ONE argument; a program is started by
// its path. Programs are started with posix_spawn and never through a shell, so nothing in
// a URL (blanks, quotes, ';', '$(...)') is ever interpreted.
//
//   vlx:...            -> <program folder>/dandry  <url>
//   velto:...          -> <program folder>/wardle  <url>
//   http:..., https:.. -> xdg-open <url>           (only when xdg-open is on the PATH)
//
// The table and the spawner are injected, so tests record what would run or run a small
// program of their own.
//
// Threading: SchemeTable is a value; ShellOpener and PosixSpawner may be used from any
// thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace miravo {

// The scheme of a URL in lower case ("vlx" of "VLX://x"), or "" when the text has none. A
// scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'; a single
// letter is a drive ("c:\x"), not a scheme.
std::string UrlScheme(std::string_view text);

// The full path of an executable `name` found in the ':'-separated `path_list` (the
// PATH), or "" when there is none. A name with a '/' is not searched.
std::string FindInPath(std::string_view name, std::string_view path_list);

struct SchemeHandler {
  std::string program;                    // path of the program to start
  std::vector<std::string> leading_args;  // placed before the URL
};

class SchemeTable {
 public:
  // Replaces the handler of `scheme` (compared in lower case).
  void Set(std::string_view scheme, SchemeHandler handler);
  // Null when the scheme has no handler.
  const SchemeHandler* Find(std::string_view scheme) const;

  // The suite's table: the launcher and the streaming shell from `program_folder`, web
  // URLs through xdg-open when `path_list` holds one.
  static SchemeTable Default(const std::string& program_folder, std::string_view path_list);

 private:
  std::map<std::string, SchemeHandler> handlers_;
};

class Spawner {
 public:
  virtual ~Spawner() = default;
  // Starts argv[0] with the arguments; stores the child's id in `pid` when given, and the
  // caller then waits for it. False when the program could not be started.
  [[nodiscard]] virtual bool Spawn(const std::vector<std::string>& argv, pid_t* pid) = 0;
};

// posix_spawn of the program path (no PATH search, no shell), with the process's
// environment, default signal handlers and an empty signal mask. Children whose id nobody
// asked for are reaped by Reap (a program calls it when SIGCHLD comes), at later spawns and
// when the spawner goes.
class PosixSpawner final : public Spawner {
 public:
  PosixSpawner() = default;
  ~PosixSpawner() override;
  bool Spawn(const std::vector<std::string>& argv, pid_t* pid) override;
  // The process-wide spawner; never destroyed.
  static PosixSpawner* Default();
  // Reaps the finished children nobody waits for, so that none stays a zombie. Not for a
  // signal handler (it takes a lock): the handler wakes a loop that calls this.
  void Reap();

 private:
  void ReapFinished() REQUIRES(mu_);
  Mutex mu_;
  std::vector<pid_t> unwaited_ GUARDED_BY(mu_);
};

class ShellOpener {
 public:
  // `spawner` is borrowed and must outlive the opener.
  ShellOpener(SchemeTable table, Spawner* spawner) : table_(std::move(table)), spawner_(spawner) {}

  // A URL (a text with a scheme) goes to its scheme's program as one argument; any other
  // text is taken as a program path (it must hold a '/') and started without arguments.
  // False when the scheme has no handler or nothing could be started.
  [[nodiscard]] bool Open(std::string_view target, pid_t* pid = nullptr);
  // Starts the program at `path` with `args`, each one argument as it stands.
  [[nodiscard]] bool Run(const std::string& path, const std::vector<std::string>& args,
                         pid_t* pid = nullptr);

 private:
  SchemeTable table_;
  Spawner* const spawner_;
};

}  // namespace miravo
