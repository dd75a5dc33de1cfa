// Creating objects by class id and registering in-process libraries.
//
// CreateInstance looks the class up in the per-user class registry, loads the library
// registered as its in-process server with dlopen (once per process; libraries stay
// loaded until the process ends), asks its DllGetClassObject for the class factory and
// lets the factory make the object. RegisterServer loads a library and runs its
// DllRegisterServer or DllUnregisterServer: the `--register` step of an installation.
//
// Threading: any. Loaded libraries are kept in a process-wide table under its own lock.
#pragma once

#include <string>
#include <string_view>

#include "platform/com/class_registry.h"
#include "platform/com/com_base.h"

namespace miravo::com {

// The object of `clsid` with interface `iid` into *out (a reference the caller releases).
// kClassNotRegistered when the registry has no library for the class, kLibraryNotLoaded
// when it cannot be loaded or has no DllGetClassObject, else what the library answers.
HResult CreateInstance(const Guid& clsid, const Guid& iid, void** out,
                       const std::string& registry_path = ClassRegistry::DefaultPath());

// The class id registered under a ProgID ("lib.Class" or "lib.Class.1").
HResult ClassIdFromProgId(std::string_view progid, Guid* out,
                          const std::string& registry_path = ClassRegistry::DefaultPath());

// The library registered for `clsid`, or "".
std::string RegisteredLibrary(const Guid& clsid, const std::string& registry_path = ClassRegistry::DefaultPath());

// Loads `library_path` and runs its DllRegisterServer (or DllUnregisterServer). The
// library writes into the registry that ClassRegistry::DefaultPath names.
HResult RegisterServer(const std::string& library_path, bool unregister = false);

// The file of the loaded library (or program) that holds `address`; "" when unknown.
// Libraries use it in DllRegisterServer to name themselves.
std::string LibraryPathOf(const void* address);

}  // namespace miravo::com
