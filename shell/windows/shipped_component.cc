/*
 * Tries to create a COM object and, if its class or library cannot be found, registers the library
 * from the install folder and tries exactly once more.
 */
#include "shell/windows/shipped_component.h"

#include <filesystem>
#include <system_error>

#include "platform/com/com_runtime.h"

namespace miravo {

namespace {

std::string ShippedLibrary(std::string_view library, const std::string& install_folder) {
  const std::string name(library);
  for (const std::string& candidate : {install_folder + "/" + name, install_folder + "/../lib/miravo/" + name}) {
    std::error_code ec;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return "";
}

}  // namespace

com::HResult CreateShippedComponent(const com::Guid& clsid, const com::Guid& iid, std::string_view library,
                                    const std::string& install_folder, void** out) {
  com::HResult r = com::CreateInstance(clsid, iid, out);
  // Registering can only help with these two answers; success and other failures go straight back.
  if (r != com::kClassNotRegistered && r != com::kLibraryNotLoaded) return r;
  const std::string path = install_folder.empty() ? std::string() : ShippedLibrary(library, install_folder);
  // The first failure is returned here, so a registration error never reaches the caller.
  if (path.empty() || com::Failed(com::RegisterServer(path))) return r;
  return com::CreateInstance(clsid, iid, out);
}

}  // namespace miravo
