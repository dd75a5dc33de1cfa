// Creating a component the suite ships by its class id: from the per-user class registry,
// and, when the class is not registered yet (the program's first start), after registering
// the library from the install folder (beside the programs in the build tree, else the
// install prefix's private library folder).
//
// Threading: user-interface thread (the components are apartment-threaded).
#pragma once

#include <string>
#include <string_view>

#include "platform/com/com_base.h"

namespace miravo {

// The object of `clsid` with interface `iid` into *out (a reference the caller releases);
// what the registry or the library answers otherwise.
com::HResult CreateShippedComponent(const com::Guid& clsid, const com::Guid& iid, std::string_view library,
                                    const std::string& install_folder, void** out);

}  // namespace miravo
