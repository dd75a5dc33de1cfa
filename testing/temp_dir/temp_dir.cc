#include "testing/temp_dir/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace miravo {
namespace {

namespace fs = std::filesystem;

std::string SystemTempFolder() {
  std::error_code ec;
  std::string path = fs::temp_directory_path(ec).string();  // $TMPDIR when it names a folder
  if (ec || path.empty()) return "/tmp";
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Gives the owner write and search rights on everything below `root`, so that remove_all
// can unlink what a test left read-only.
void MakeWritable(const std::string& root) {
  ::chmod(root.c_str(), 0700);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec)) continue;
    ::chmod(it->path().c_str(), it->is_directory(ec) ? 0700 : 0600);
  }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  std::string templ = SystemTempFolder() + "/" + std::string(prefix) + ".XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {  // unique name, mode 0700
    std::fprintf(stderr, "TempDir: cannot make %s: %s\n", templ.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  MakeWritable(path_);
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

}  // namespace miravo
