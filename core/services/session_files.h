// The local files that the directory client and the clock service use during a login and
// when the session's own user record arrives: the "loginproxy" section of `local.cfg`, the
// per-user folder tree, the versions of the cached contact lists and the remembered
// accounts of `uid.cfg`. `LocalStoreFiles` (local_store_files.h) answers them from the
// local store; tests pass a fake.
//
// Passwords: a remembered password is stored only in the protected form that
// ProtectPassword makes (never as typed, never scrambled); the proxy password is read back
// with RevealProxyPassword.
//
// Threading: any; the implementation serialises the file access itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

class SessionFiles {
 public:
  virtual ~SessionFiles() = default;

  // The text form of the first section of `local.cfg` with that name; "" when none.
  virtual std::string ReadSection(std::string_view name) = 0;
  // Makes `uid` the current user and creates the user's folder tree where missing.
  virtual void SetUser(uint32_t uid) = 0;
  // The "ver" of the user's cached friend list and organisation accounts; 0 when missing.
  virtual uint32_t FriendsVersion(uint32_t uid) = 0;
  virtual uint32_t OrgInnerVersion(uint32_t uid) = 0;
  virtual uint32_t OrgOuterVersion(uint32_t uid) = 0;
  // Adds or updates the `uid.cfg` entry of `uid`.
  virtual void RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) = 0;
  // Sets the entry's stored password, or removes it for "".
  virtual void SetPassword(uint32_t uid, std::string_view stored) = 0;
  // The protected form of a password; "" when no protection can be had (then nothing is
  // stored).
  virtual std::string ProtectPassword(std::string_view plain) = 0;
  // The proxy password from its stored form ("loginproxy"/"pwd").
  virtual std::string RevealProxyPassword(std::string_view stored) = 0;
};

}  // namespace miravo
