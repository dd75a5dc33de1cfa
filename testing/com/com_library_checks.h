// What the tests of our component libraries share: a class registry of the test's own,
// the check of the entries a registration wrote, and the check that a library exports the
// four entry points and nothing of its insides.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/com/class_registry.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo::testing {

// A fresh folder, removed with the object; meanwhile its "config" subfolder is
// XDG_CONFIG_HOME, where the class registry lives.
class PrivateClassRegistry {
 public:
  PrivateClassRegistry() { setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1); }
  ~PrivateClassRegistry() { unsetenv("XDG_CONFIG_HOME"); }
  PrivateClassRegistry(const PrivateClassRegistry&) = delete;
  PrivateClassRegistry& operator=(const PrivateClassRegistry&) = delete;

  const std::string& root() const { return root_; }

 private:
  TempDir dir_{"miravo-com"};
  std::string root_ = dir_.path();
};

struct RegistryEntry {
  std::string key, name, value;
};

// Every entry stands in `tree` with its value.
inline void ExpectRegistryEntries(const com::RegistryTree& tree, const std::vector<RegistryEntry>& entries) {
  for (const RegistryEntry& e : entries) {
    std::string v;
    EXPECT_TRUE(tree.Get(e.key, e.name, &v)) << e.key;
    EXPECT_EQ(v, e.value) << e.key;
  }
}

// The opened library exports the four entry points and none of the `hidden` names.
inline void ExpectOnlyEntryPointsExported(void* library, std::initializer_list<const char*> hidden) {
  for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"}) {
    EXPECT_NE(dlsym(library, name), nullptr) << name;
  }
  for (const char* name : hidden) EXPECT_EQ(dlsym(library, name), nullptr) << name;
}

}  // namespace miravo::testing
