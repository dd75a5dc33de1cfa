/*
 * Keeps a tree of keys with named text values and moves it between memory and a text file. Parse
 * and Serialize translate between the two forms, Load reads the file, and Edit does a whole
 * read-change-write round under a lock file, with the change passed in as a callback.
 * RegisterClass and UnregisterClass supply such callbacks from a ClassRegistration, which
 * RegistrationOf can fill from a class's identity. Set and AddKey refuse separators that would
 * break the line format, and a refusal during registration ends the round before the registry file
 * is replaced.
 */
#include "platform/com/class_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/user_dirs.h"

namespace miravo::com {
namespace {

constexpr size_t kMaxCategoryName = 127;
// An empty name given to Set or Get is turned into this one, so the default value has a name to
// stand before the "=" in the file.
constexpr char kDefaultName[] = "@";

bool HasLineEnd(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Closes the descriptor (and so drops its lock) when it goes.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string ClsidKey(const Guid& clsid) { return "CLSID\\" + clsid.ToString(); }

}  // namespace

// A name may not hold "=" because Parse splits a line at its first one; a value may, since the
// rest of the line is taken whole. Brackets are refused in keys because they delimit the header
// line.
bool RegistryTree::Set(std::string_view key, std::string_view name, std::string_view value) {
  if (key.empty() || HasLineEnd(key) || key.find_first_of("[]") != std::string_view::npos ||
      name.find('=') != std::string_view::npos || HasLineEnd(name) || HasLineEnd(value)) {
    return false;
  }
  keys_[std::string(key)][name.empty() ? kDefaultName : std::string(name)] = std::string(value);
  return true;
}

bool RegistryTree::AddKey(std::string_view key) {
  if (key.empty() || HasLineEnd(key) || key.find_first_of("[]") != std::string_view::npos) return false;
  (void)keys_[std::string(key)];
  return true;
}

// The output is cleared first, so a failed lookup never leaves an earlier value in it.
bool RegistryTree::Get(std::string_view key, std::string_view name, std::string* out) const {
  out->clear();
  auto k = keys_.find(std::string(key));
  if (k == keys_.end()) return false;
  auto v = k->second.find(name.empty() ? kDefaultName : std::string(name));
  if (v == k->second.end()) return false;
  *out = v->second;
  return true;
}

void RegistryTree::DeleteTree(std::string_view key) {
  const std::string k(key);
  // The backslash keeps siblings apart: deleting "lib.Class" removes "lib.Class\CLSID" but not
  // "lib.Class.1".
  const std::string below = k + "\\";
  for (auto it = keys_.begin(); it != keys_.end();) {
    if (it->first == k || it->first.rfind(below, 0) == 0) {
      it = keys_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string RegistryTree::Serialize() const {
  std::string out = "; miravo class registry of this user: written by the libraries' registration\n";
  // The map gives the keys in sorted order, so equal trees make equal text. Comments and blank
  // lines of a parsed file are not in the tree and so are not written back.
  for (const auto& [key, values] : keys_) {
    out += "[" + key + "]\n";
    for (const auto& [name, value] : values) out += name + "=" + value + "\n";
  }
  return out;
}

bool RegistryTree::Parse(std::string_view text, int* error_line) {
  // Filled apart from keys_ and moved in at the end, so a malformed line leaves the present tree
  // as it was.
  std::map<std::string, Values> keys;
  std::string current;
  int line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // Three characters are the least a header can have, so "[]" is refused; an empty current can
      // then only mean that no header has come yet.
      if (line.size() < 3 || line.back() != ']') {
        if (error_line != nullptr) *error_line = line_number;
        return false;
      }
      current = std::string(line.substr(1, line.size() - 2));
      (void)keys[current];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0 || current.empty()) {
      if (error_line != nullptr) *error_line = line_number;
      return false;
    }
    // A repeated header adds to the same key, and of two lines with the same name the later one
    // wins.
    keys[current][std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  keys_ = std::move(keys);
  return true;
}

std::string ClassRegistry::DefaultPath() {
  const std::string folder = UserConfigFolder();
  return folder.empty() ? "" : folder + "/classes.reg";
}

bool ClassRegistry::Load(const std::string& path, RegistryTree* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // Failing to open a file that exists is an error. Taking it for an empty tree would let Edit
    // replace the registry with only the new entries.
    if (std::filesystem::exists(path, ec)) return false;
    *out = RegistryTree();
    return true;
  }
  std::stringstream text;
  text << in.rdbuf();
  RegistryTree tree;
  if (!tree.Parse(text.str())) return false;
  *out = std::move(tree);
  return true;
}

// The callback works on a tree read after the lock was taken, so changes by another editor are not
// lost. It must not call Edit for the same path: the inner call would wait for the lock held by
// the outer one.
HResult ClassRegistry::Edit(const std::string& path, const std::function<bool(RegistryTree*)>& edit) {
  const std::filesystem::path file(path);
  std::error_code ec;
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return kRegistryWrite;
    ::chmod(file.parent_path().c_str(), 0700);
  }
  // The lock sits on a file of its own because the rename below puts a new file in the registry's
  // place, and a lock on the old one would no longer keep others out. The guard holds it until
  // Edit returns.
  FdGuard lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0 || ::flock(lock.get(), LOCK_EX) != 0) return kRegistryWrite;
  RegistryTree tree;
  if (!Load(path, &tree)) return kRegistryWrite;
  if (!edit(&tree)) return kFail;
  const std::string temp = path + ".new";
  {
    FdGuard fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return kRegistryWrite;
    const std::string text = tree.Serialize();
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n <= 0) return kRegistryWrite;
      done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the registry's name
    // on an incomplete file.
    if (::fsync(fd.get()) != 0) return kRegistryWrite;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) return kRegistryWrite;
  return kOk;
}

ClassRegistration RegistrationOf(const ClassIdentity& id) {
  ClassRegistration r;
  r.clsid = id.clsid;
  r.friendly_name = id.friendly_name;
  r.version_independent_progid = id.version_independent_progid;
  r.progid = r.version_independent_progid + ".1";
  r.typelib = id.typelib;
  r.typelib_name = id.library;
  r.appid = id.appid;
  r.appid_name = id.library;
  return r;
}

HResult RegisterClass(const ClassRegistration& c, const std::string& library_path, const std::string& registry_path) {
  return ClassRegistry::Edit(registry_path, [&](RegistryTree* t) {
    const std::string clsid = c.clsid.ToString();
    const std::string key = ClsidKey(c.clsid);
    // Each step runs only while ok holds, so the first refused text ends the chain; false then
    // makes Edit drop the whole tree, including the entries already set.
    bool ok = t->Set(key, "", c.friendly_name) && t->Set(key + "\\InprocServer32", "", library_path) &&
              t->Set(key + "\\InprocServer32", "ThreadingModel", c.threading_model) &&
              t->Set(key + "\\Version", "", c.version);
    if (!c.progid.empty()) {
      ok = ok && t->Set(key + "\\ProgID", "", c.progid) && t->Set(c.progid, "", c.friendly_name) &&
           t->Set(c.progid + "\\CLSID", "", clsid);
    }
    if (!c.version_independent_progid.empty()) {
      const std::string& vi = c.version_independent_progid;
      // CurVer leads from the version-independent name to the versioned one, so it is set only
      // when there is a versioned one.
      ok = ok && t->Set(key + "\\VersionIndependentProgID", "", vi) && t->Set(vi, "", c.friendly_name) &&
           t->Set(vi + "\\CLSID", "", clsid) && (c.progid.empty() || t->Set(vi + "\\CurVer", "", c.progid));
    }
    if (c.control) ok = ok && t->AddKey(key + "\\Control");
    if (c.programmable) ok = ok && t->AddKey(key + "\\Programmable");
    if (!c.misc_status.empty()) ok = ok && t->Set(key + "\\MiscStatus", "", c.misc_status);
    if (!c.toolbox_bitmap.empty()) ok = ok && t->Set(key + "\\ToolboxBitmap32", "", c.toolbox_bitmap);
    if (!c.typelib.IsNull()) {
      const std::string lib = "TypeLib\\" + c.typelib.ToString() + "\\" + c.version;
      ok = ok && t->Set(key + "\\TypeLib", "", c.typelib.ToString()) && t->Set(lib, "", c.typelib_name) &&
           t->Set(lib + "\\0\\linux", "", library_path);
    }
    if (!c.appid.IsNull()) {
      // The AppID is also filed under the library's bare file name:
      // "/usr/lib/miravo/libtessaro.so" gives "AppID\libtessaro.so".
      const std::string file = std::filesystem::path(library_path).filename().string();
      ok = ok && t->Set(key, "AppID", c.appid.ToString()) &&
           t->Set("AppID\\" + c.appid.ToString(), "", c.appid_name) &&
           t->Set("AppID\\" + file, "AppID", c.appid.ToString());
    }
    for (const auto& [category, name] : c.categories) {
      const std::string cut = name.substr(0, std::min(name.size(), kMaxCategoryName));
      const std::string cat_key = "Component Categories\\" + category.ToString();
      ok = ok && t->Set(cat_key, "409", cut) && t->AddKey(key + "\\Implemented Categories\\" + category.ToString());
    }
    return ok;
  });
}

HResult UnregisterClass(const ClassRegistration& c, const std::string& registry_path) {
  return ClassRegistry::Edit(registry_path, [&](RegistryTree* t) {
    // Read before the class key goes, since the AppID key named after the library's file can be
    // found only through this path. When the class was not registered it stays empty and that step
    // is skipped.
    std::string library;
    (void)t->Get(ClsidKey(c.clsid) + "\\InprocServer32", "", &library);
    t->DeleteTree(ClsidKey(c.clsid));
    if (!c.progid.empty()) t->DeleteTree(c.progid);
    if (!c.version_independent_progid.empty()) t->DeleteTree(c.version_independent_progid);
    if (!c.typelib.IsNull()) t->DeleteTree("TypeLib\\" + c.typelib.ToString());
    if (!c.appid.IsNull()) {
      t->DeleteTree("AppID\\" + c.appid.ToString());
      if (!library.empty()) t->DeleteTree("AppID\\" + std::filesystem::path(library).filename().string());
    }
    return true;
  });
}

}  // namespace miravo::com
