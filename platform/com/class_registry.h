// The per-user class registry: which library serves which class id, and the names that
// go with a class (ProgIDs, type library, categories), kept as a tree of keys with named
// text values in one file, "$XDG_CONFIG_HOME/miravo/classes.reg" (else
// "~/.config/miravo/classes.reg"). Libraries write their entries in their
// DllRegisterServer (run by a `--register` step); hosts read them to create objects.
//
// File layout (UTF-8 text; the file is rewritten whole, through a temporary file and a
// rename, under an exclusive lock on "<file>.lock"):
//
//   ; comment
//   [CLSID\{AF4DC364-85B1-48F7-A3CD-AB232A834565}]
//   @=CTessaroObject Object          <- "@" is the key's default value
//   AppID={...}
//   [CLSID\{...}\InprocServer32]
//   @=/usr/lib/miravo/libtessaro.so
//   ThreadingModel=Apartment
//
// A value name holds no '=' and no line end, a value no line end; key paths are compared
// as written. Folder 0700, file 0600.
//
// Threading: any; the lock file serialises editors across processes and threads.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/com_base.h"

namespace miravo::com {

class RegistryTree {
 public:
  using Values = std::map<std::string, std::string>;

  // False (nothing changed) for a name with '=' or a line end, or a value or key with a
  // line end or an empty key.
  [[nodiscard]] bool Set(std::string_view key, std::string_view name, std::string_view value);
  // Creates the key without values.
  [[nodiscard]] bool AddKey(std::string_view key);
  // The value, or "" (and false) when the key or the name is missing.
  [[nodiscard]] bool Get(std::string_view key, std::string_view name, std::string* out) const;
  bool HasKey(std::string_view key) const { return keys_.count(std::string(key)) != 0; }
  // Removes the key and every key below it ("key\...").
  void DeleteTree(std::string_view key);
  const std::map<std::string, Values>& keys() const { return keys_; }

  std::string Serialize() const;
  // False (tree unchanged) for a malformed line; `error_line` gets its number.
  [[nodiscard]] bool Parse(std::string_view text, int* error_line = nullptr);

 private:
  std::map<std::string, Values> keys_;
};

class ClassRegistry {
 public:
  // "classes.reg" in the user's config folder (base/user_dirs.h); "" when the user has no
  // home folder.
  static std::string DefaultPath();
  // Reads the file; a missing file is an empty tree (true). False for an unreadable or
  // malformed file.
  [[nodiscard]] static bool Load(const std::string& path, RegistryTree* out);
  // Loads, lets `edit` change the tree and saves it, all under the lock. kOk, kFail when
  // `edit` refused, kRegistryWrite when the file cannot be read or written.
  static HResult Edit(const std::string& path, const std::function<bool(RegistryTree*)>& edit);
};

// The standard entries of one class served by an in-process library.
struct ClassRegistration {
  Guid clsid;
  std::string friendly_name;
  std::string progid;                    // "lib.Class.1"
  std::string version_independent_progid;  // "lib.Class"
  std::string threading_model = "Apartment";
  Guid typelib;                          // null: none
  std::string typelib_name;
  std::string version = "1.0";
  Guid appid;                            // null: none
  std::string appid_name;
  bool control = false;                  // an embeddable control ("Control" key)
  bool programmable = false;             // automation callers may use it ("Programmable" key)
  std::string misc_status;               // "MiscStatus" default value, when not empty
  std::string toolbox_bitmap;            // "ToolboxBitmap32", when not empty
  // Component categories the class implements: id and name (locale 409).
  std::vector<std::pair<Guid, std::string>> categories;
};

// The standard entries of the class `id` names: its ids, its ProgIDs ("<version-independent>.1"
// and the version-independent one), its friendly name, and its type library and AppID named
// after the library; apartment threading, version 1.0. The library adds what else its class
// has (control, programmable, categories, ...).
ClassRegistration RegistrationOf(const ClassIdentity& id);

// Writes the class's entries with `library_path` as its server. Category names longer
// than 127 characters are cut to 127.
HResult RegisterClass(const ClassRegistration& c, const std::string& library_path,
                      const std::string& registry_path = ClassRegistry::DefaultPath());
// Removes the class's entries, its ProgIDs, its type library and its AppID; the
// categories stay (other classes may use them).
HResult UnregisterClass(const ClassRegistration& c,
                        const std::string& registry_path = ClassRegistry::DefaultPath());

}  // namespace miravo::com
