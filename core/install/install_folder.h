// InstallFolder: the program folder as the updater and its swap journal touch it, the only
// way they do: every operation takes a plain file name (no '/', checked) and works relative
// to a descriptor of the folder opened once, so nothing is ever written outside it; files are
// created exclusively and links are never followed (a link is handled as the link itself).
//
// Virtual so that tests can make one step fail (a rename halfway through a swap).
//
// Threading: one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace miravo {

class InstallFolder {
 public:
  // Opens `path`; check ok() before use.
  explicit InstallFolder(std::string path);
  virtual ~InstallFolder();
  InstallFolder(const InstallFolder&) = delete;
  InstallFolder& operator=(const InstallFolder&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string PathOf(std::string_view name) const;

  // A new file, write-only, mode 0600 (the caller sets the final mode once it is whole);
  // -1 with errno set when the name exists in any form.
  virtual int CreateExclusive(std::string_view name);
  // Opens a file read-only, never through a link; -1 with errno set on failure.
  virtual int OpenForRead(std::string_view name);
  // fstatat without following a link; false when the name does not exist.
  virtual bool Stat(std::string_view name, struct stat* st);
  // A hard link of the entry `from` itself (never a link's target) as the new name `to`.
  virtual bool Link(std::string_view from, std::string_view to);
  virtual bool Rename(std::string_view from, std::string_view to);
  // Removes a name that is not a folder; true when it is gone (also when it never was).
  virtual bool Unlink(std::string_view name);
  // fsync of the folder, so that renames survive a crash.
  virtual bool Sync();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace miravo
