// SessionFiles answered from the local store (core/store/local_store.h): the files of the
// application folder and of the current user, with passwords in the secret store's
// protected form.
//
// Threading: any (the local store serialises its files under the global file locks).
#pragma once

#include "core/services/session_files.h"

namespace miravo {

class LocalStoreFiles final : public SessionFiles {
 public:
  std::string ReadSection(std::string_view name) override;
  void SetUser(uint32_t uid) override;
  uint32_t FriendsVersion(uint32_t uid) override;
  uint32_t OrgInnerVersion(uint32_t uid) override;
  uint32_t OrgOuterVersion(uint32_t uid) override;
  void RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) override;
  void SetPassword(uint32_t uid, std::string_view stored) override;
  std::string ProtectPassword(std::string_view plain) override;
  std::string RevealProxyPassword(std::string_view stored) override;
};

}  // namespace miravo
