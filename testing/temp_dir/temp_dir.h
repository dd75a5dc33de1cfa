// A private temporary folder for tests, fuzz targets and benchmarks: made fresh under the
// system's temporary folder ($TMPDIR, else /tmp) with a unique name and mode 0700, and
// removed with everything in it when the object goes. Read-only files and folders left
// inside do not stop the removal.
//
//   TempDir dir("scrivo_test");          // /tmp/scrivo_test.Ab3xYz, 0700
//   WriteFile(dir / "day.log", ...);     // dir.path() + "/day.log"
//
// A folder that cannot be made is a broken test machine, not a test result: the constructor
// says so on stderr and aborts, so no test ever runs against an empty path.
//
// Threading: one thread owns the object; the folder itself may be used from any thread
// while the object lives.
#pragma once

#include <string>
#include <string_view>

namespace miravo {

class TempDir {
 public:
  // `prefix` starts the folder's name (letters, digits, '_' and '-'), so a folder left
  // behind by a crashed run tells which test made it.
  explicit TempDir(std::string_view prefix = "miravo");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path, without a trailing '/'.
  const std::string& path() const { return path_; }
  // `path() + "/" + name`; `name` may hold further '/'.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace miravo
