/*
 * Turns a reason into one line of text, reports it on stderr and then appends it, stamped with
 * local time, to a log file. The file is opened and closed again within a single Write, so no
 * descriptor is kept between calls. A file that cannot be opened ends the call quietly, after
 * stderr has had its line.
 */
#include "companions/update/update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "base/file_ops.h"
#include "base/user_dirs.h"

namespace miravo {

UpdateLog::UpdateLog(std::string path, std::FILE* err, Clock* clock)
    : path_(std::move(path)), err_(err), clock_(clock != nullptr ? clock : SystemClock::Default()) {}

std::string UpdateLog::DefaultPath() {
  const std::string state = UserStateFolder();
  if (state.empty()) return "";
  const std::string folder = state + "/logs";
  return MakePrivateFolders(folder) ? folder + "/update.log" : std::string();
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
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. The mode
  // 0600 counts only when this call creates the file.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  struct stat st {};
  // A file of exactly 262144 bytes is still appended to; one byte more empties it. O_APPEND puts
  // the next write at the new end, offset 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kMaxUpdateLogBytes) (void)::ftruncate(fd, 0);
  const time_t seconds = static_cast<time_t>(clock_->NowSeconds());
  struct tm local {};
  char stamp[32] = "";
  // If the time cannot be converted, the stamp stays empty and the line starts with the blank.
  if (::localtime_r(&seconds, &local) != nullptr) std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local);
  const std::string text = std::string(stamp) + " " + line + "\n";
  // One write of a short line: appended whole.
  [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace miravo
