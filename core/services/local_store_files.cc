/*
 * Each operation of the session files interface passes its arguments on to the LocalStore function
 * of the same name and keeps no state of its own, so code that holds the interface can be given
 * other files in a test.
 */
#include "core/services/local_store_files.h"

#include "core/store/local_store.h"

namespace miravo {

std::string LocalStoreFiles::ReadSection(std::string_view name) { return LocalStore::ReadSection(name); }
void LocalStoreFiles::SetUser(uint32_t uid) { LocalStore::SetUser(uid); }
uint32_t LocalStoreFiles::FriendsVersion(uint32_t uid) { return LocalStore::FriendsVersion(uid); }
uint32_t LocalStoreFiles::OrgInnerVersion(uint32_t uid) { return LocalStore::OrgInnerVersion(uid); }
uint32_t LocalStoreFiles::OrgOuterVersion(uint32_t uid) { return LocalStore::OrgOuterVersion(uid); }
// The store's result is dropped because the interface returns nothing; a caller cannot learn here
// that it failed.
void LocalStoreFiles::RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid) {
  (void)LocalStore::RememberAccount(user_name, euindex, uid);
}
void LocalStoreFiles::SetPassword(uint32_t uid, std::string_view stored) { (void)LocalStore::SetPassword(uid, stored); }
std::string LocalStoreFiles::ProtectPassword(std::string_view plain) { return LocalStore::ProtectPassword(plain); }
std::string LocalStoreFiles::RevealProxyPassword(std::string_view stored) {
  return LocalStore::RevealProxyPassword(stored);
}

}  // namespace miravo
