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

// A library the suite ships, for a program in `program_folder`: beside the program (the
// build tree), else in "<program_folder>/../lib/miravo" (an install prefix); "" when
// neither holds a file of that name.
std::string FindShippedLibrary(const std::string& program_folder, std::string_view name);

// The registration of a program's first start: the class registry is the user's, so an
// installation cannot fill it for every user; each program that needs the in-process
// server of `clsid`, shipped as the library `name`, calls this before creating it. When
// the registry names no library for the class, or names a file that is gone, the shipped
// library (FindShippedLibrary) registers itself; a registration of another existing
// library is left alone (the last installation registered wins, as with --register).
// kOk when nothing needed doing, else RegisterServer's answer (kLibraryNotLoaded when the
// library is not shipped beside the program).
HResult EnsureShippedServer(const Guid& clsid, const std::string& program_folder, std::string_view name);

// The file of the loaded library (or program) that holds `address`; "" when unknown.
// Libraries use it in DllRegisterServer to name themselves.
std::string LibraryPathOf(const void* address);

}  // namespace miravo::com
