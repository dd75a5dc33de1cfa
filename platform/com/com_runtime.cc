/*
 * Turns a class id into a live object: the registry gives the library's path, dlopen loads it, and
 * its class factory makes the object. Registration goes through the same loader and lets the
 * library's own export edit the registry. Both paths share one table of handles behind one mutex,
 * so a library that registered itself is already loaded when its class is created under the same
 * path.
 */
#include "platform/com/com_runtime.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <map>

#include "base/mutex.h"

namespace miravo::com {
namespace {

// Allocated once and never freed, as is the table below, so both stay usable while static objects
// are destroyed at exit.
Mutex& LibraryMutex() {
  static Mutex* mu = new Mutex();
  return *mu;
}

// Loaded libraries by path; never unloaded (objects and their code live as long as the
// process may still hold a reference).
std::map<std::string, void*>& Libraries() {
  static auto* libraries = new std::map<std::string, void*>();
  return *libraries;
}

// The lock is held through dlopen, so two threads asking for the same path share one load. A
// failure is not stored, and the next call tries again.
void* LoadLibrary(const std::string& path) {
  MutexLock lock(&LibraryMutex());
  auto it = Libraries().find(path);
  if (it != Libraries().end()) return it->second;
  // RTLD_NOW makes a missing symbol fail here rather than at a later call. RTLD_LOCAL keeps the
  // libraries' equally named exports out of each other's symbol lookup.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) Libraries()[path] = handle;
  return handle;
}

}  // namespace

std::string RegisteredLibrary(const Guid& clsid, const std::string& registry_path) {
  RegistryTree tree;
  std::string library;
  // An unreadable registry looks like an unregistered class here, so CreateInstance answers
  // kClassNotRegistered for it, while ClassIdFromProgId answers kRegistryWrite.
  if (!ClassRegistry::Load(registry_path, &tree)) return "";
  (void)tree.Get("CLSID\\" + clsid.ToString() + "\\InprocServer32", "", &library);
  return library;
}

HResult CreateInstance(const Guid& clsid, const Guid& iid, void** out, const std::string& registry_path) {
  if (out == nullptr) return kPointer;
  *out = nullptr;
  const std::string library = RegisteredLibrary(clsid, registry_path);
  if (library.empty()) return kClassNotRegistered;
  void* handle = LoadLibrary(library);
  if (handle == nullptr) return kLibraryNotLoaded;
  auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(handle, kDllGetClassObject));
  if (get == nullptr) return kLibraryNotLoaded;
  ComPtr<ClassFactory> factory;
  const HResult r = get(&clsid, &kIidClassFactory, factory.OutVoid());
  if (Failed(r)) return r;
  // Guards the call below against a library that reports success but leaves the factory null.
  if (!factory) return kClassNotAvailable;
  return factory->CreateInstance(iid, out);
}

HResult ClassIdFromProgId(std::string_view progid, Guid* out, const std::string& registry_path) {
  RegistryTree tree;
  if (!ClassRegistry::Load(registry_path, &tree)) return kRegistryWrite;
  std::string text;
  if (!tree.Get(std::string(progid) + "\\CLSID", "", &text)) return kClassNotRegistered;
  return Guid::Parse(text, out) ? kOk : kClassNotRegistered;
}

HResult RegisterServer(const std::string& library_path, bool unregister) {
  char resolved[PATH_MAX];
  // The absolute path keeps dlopen from searching the system's library folders for a bare file
  // name, and gives links to one file a single table entry.
  if (::realpath(library_path.c_str(), resolved) == nullptr) return kLibraryNotLoaded;
  void* handle = LoadLibrary(resolved);
  if (handle == nullptr) return kLibraryNotLoaded;
  auto fn = reinterpret_cast<DllRegisterServerFn>(
      ::dlsym(handle, unregister ? kDllUnregisterServer : kDllRegisterServer));
  if (fn == nullptr) return kLibraryNotLoaded;
  return fn();
}

std::string FindShippedLibrary(const std::string& program_folder, std::string_view name) {
  if (program_folder.empty() || name.empty() || name.find('/') != std::string_view::npos) return "";
  for (const std::string& candidate :
       {program_folder + "/" + std::string(name), program_folder + "/../lib/miravo/" + std::string(name)}) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

HResult EnsureShippedServer(const Guid& clsid, const std::string& program_folder, std::string_view name) {
  const std::string registered = RegisteredLibrary(clsid);
  struct stat st {};
  // Only the file's existence is checked; it is not loaded.
  if (!registered.empty() && ::stat(registered.c_str(), &st) == 0) return kOk;
  const std::string shipped = FindShippedLibrary(program_folder, name);
  if (shipped.empty()) return kLibraryNotLoaded;
  return RegisterServer(shipped);
}

std::string LibraryPathOf(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return "";
  char resolved[PATH_MAX];
  // When the path cannot be resolved, the loader's own name for the file is returned unresolved.
  if (::realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

}  // namespace miravo::com
