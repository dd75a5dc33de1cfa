#include "companions/update/update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/user_dirs.h"

namespace miravo {

namespace {

// Makes `folder` and its missing parents, private to the user.
bool MakeFolders(const std::string& folder) {
  for (size_t slash = folder.find('/', 1); ; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

}  // namespace

UpdateLog::UpdateLog(std::string path, std::FILE* err, Clock* clock)
    : path_(std::move(path)), err_(err), clock_(clock != nullptr ? clock : SystemClock::Default()) {}

std::string UpdateLog::DefaultPath() {
  std::string state = AbsolutePathFromEnv("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = UserHomeFolder();
    if (home.empty()) return "";
    state = home + "/.local/state";
  }
  const std::string folder = state + "/" + kUserConfigFolderName + "/logs";
  return MakeFolders(folder) ? folder + "/update.log" : std::string();
}

void UpdateLog::Write(std::string_view reason) {
  std::string line(reason);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (err_ != nullptr) {
    std::fprintf(err_, "update: %s\n", line.c_str());
    std::fflush(err_);
  }
  if (path_.empty()) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxUpdateLogBytes) (void)::ftruncate(fd, 0);
  const time_t seconds = static_cast<time_t>(clock_->NowSeconds());
  struct tm local {};
  char stamp[32] = "";
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  const std::string text = std::string(stamp) + " " + line + "\n";
  // One write of a short line: appended whole.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace miravo
