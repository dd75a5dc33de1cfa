/*
 * Runs file operations through the *at system calls, relative to one folder descriptor that the
 * constructor opens and the destructor closes. Each name handed to those calls passes Plain first,
 * so it cannot lead into another folder. A refused name gives -1 with EINVAL from the two open
 * calls and false from the others.
 */
#include "core/install/install_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace miravo {

namespace {

// A plain name: not empty, no '/', no NUL, not "." or "..".
bool Plain(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// Trailing slashes go, but a lone "/" stays: "/opt/app//" becomes "/opt/app". A failed open leaves
// fd_ negative, which ok() reports.
InstallFolder::InstallFolder(std::string path) : path_(std::move(path)) {
  while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  fd_ = open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

InstallFolder::~InstallFolder() {
  if (fd_ >= 0) close(fd_);
}

std::string InstallFolder::PathOf(std::string_view name) const { return path_ + "/" + std::string(name); }

int InstallFolder::CreateExclusive(std::string_view name) {
  if (!Plain(name)) {
    errno = EINVAL;
    return -1;
  }
  return openat(fd_, std::string(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int InstallFolder::OpenForRead(std::string_view name) {
  if (!Plain(name)) {
    errno = EINVAL;
    return -1;
  }
  return openat(fd_, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

bool InstallFolder::Stat(std::string_view name, struct stat* st) {
  return Plain(name) && fstatat(fd_, std::string(name).c_str(), st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool InstallFolder::Link(std::string_view from, std::string_view to) {
  // Fails when `to` already exists, unlike Rename, which replaces it in one step.
  return Plain(from) && Plain(to) && linkat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str(), 0) == 0;
}

bool InstallFolder::Rename(std::string_view from, std::string_view to) {
  return Plain(from) && Plain(to) && renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) == 0;
}

bool InstallFolder::Unlink(std::string_view name) {
  if (!Plain(name)) return false;
  // ENOENT counts as success, so a repeated removal also succeeds.
  return unlinkat(fd_, std::string(name).c_str(), 0) == 0 || errno == ENOENT;
}

bool InstallFolder::Sync() { return fsync(fd_) == 0; }

}  // namespace miravo
