// LocalStore: the client's small XML files, each loaded, read or changed, and saved within
// one call, so that no caller holds a document between calls.
//
//   <app>/local.cfg   settings: root "cfg", one child element per section ("login", "cs",
//                     "update", "loginproxy", "hotkey", "channel"), settings as attributes
//   <app>/uid.cfg     remembered accounts: root "uids", one "uid" element per account with
//                     "UserName", "euindex", "uid" and, when remembered, "pwd"
//   <app>/<uid>/      one folder per user: friends.cfg, org.cfg and the folders tempxml,
//                     tempfiles, temppic, notice, syslog, conflog
//
// Passwords ("pwd" of uid.cfg and of the "loginproxy" section) are stored only in the
// protected form of the per-user secret store (platform/secret); values written by older
// versions (the scrambled form, or the proxy password as typed) are still read. local.cfg
// and uid.cfg are written with mode 0600 (an existing file is narrowed to it). Every save
// is atomic: a failure leaves the old file whole.
//
// The application folder is that of core/util/paths.h (`InitPaths` points it elsewhere in
// tests); the secret key file is `SecretStore::DefaultKeyPath()` unless `SetSecretKeyPath`
// names another.
//
// Threading: any. Application-folder files, the version readers and WriteXmlFile run under
// `GlobalFileLock`; the current user, `UserPath` and the per-user texts under
// `UserFolderLock` (core/util/file_locks.h). Nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace miravo {

class LocalStore {
 public:
  LocalStore() = delete;

  // ---- local.cfg ----
  // The text form of the first child of "cfg" named `section`; "" when the file, "cfg" or
  // the section is missing.
  static std::string ReadSection(std::string_view section);
  // Puts the element of `element_text` in place of the first section of the same name (or
  // appends it; the file and "cfg" are created when missing): the section's attributes and
  // children become exactly the new element's; other sections keep their places. False
  // when the text is not an element (the file is untouched) or the save fails.
  [[nodiscard]] static bool WriteSection(std::string_view element_text);
  // For the start, before the shipped settings are copied in: a local.cfg that holds no
  // settings is moved aside as "local.cfg.damaged" (then ".damaged.2", ...), so that the
  // shipped ones take its place and the next save does not silently replace what the user
  // had. It holds none when it does not parse (cut short, overwritten) or its root, the
  // first top-level element, is not "cfg" (empty, blanks only, another root): every reader
  // would find no server, and every save would keep it so. Answers the path it was moved
  // to and, in `why` (may be null), the reason as words for a log line ("does not parse",
  // "is empty", "has no cfg root"); "" with `why` untouched when the file has its "cfg"
  // root, is missing, or could not be moved.
  static std::string SetAsideDamagedSettings(std::string* why = nullptr);

  // ---- uid.cfg ----
  // The "uid" of the first entry whose attribute `attribute` equals `value` byte for byte;
  // 0 when none.
  static uint32_t FindUid(std::string_view attribute, std::string_view value);
  // The text form of "uids"; "" when none.
  static std::string UidListText();
  // The stored "pwd" of that account ("" when none), as stored: see RevealRememberedPassword.
  static std::string GetPassword(uint32_t uid);
  // Sets "pwd" of that account to `stored`, or removes it when `stored` is empty. Only the
  // protected form is accepted: a password as typed or scrambled is never written. False
  // when refused, when there is no such account (nothing changes) or the save fails.
  [[nodiscard]] static bool SetPassword(uint32_t uid, std::string_view stored);
  // Protects `plain` and stores it as that account's password; false when no secret store
  // can be had (nothing is written) or as SetPassword.
  [[nodiscard]] static bool RememberPassword(uint32_t uid, std::string_view plain);
  // Adds the account, or updates "UserName" and "euindex" of the entry with that uid
  // (attributes keep their places; a new entry gets "UserName", "euindex", "uid" in that
  // order). The file is created when missing.
  [[nodiscard]] static bool RememberAccount(std::string_view user_name, std::string_view euindex, uint32_t uid);

  // ---- cached list versions of a user (0 when a file, element or attribute is missing) ----
  static uint32_t FriendsVersion(uint32_t uid);   // "friends"/"ver" of <uid>/friends.cfg
  static uint32_t OrgInnerVersion(uint32_t uid);  // "organization"/"inneraccount"/"ver" of <uid>/org.cfg
  static uint32_t OrgOuterVersion(uint32_t uid);  // "organization"/"outeraccount"/"ver"

  // Replaces the content of the file at `path` (created when missing, written without
  // byte-order mark) by the XML text. False for an empty path, a text that does not parse
  // (the old file stays) or a failed save.
  [[nodiscard]] static bool WriteXmlFile(const std::string& path, std::string_view xml_text);

  // ---- the current user ----
  // Makes `uid` the current user; creates the folder <app>/<uid> (0700: it holds the user's
  // contacts and transcripts) and its sub-folders when missing. Failures are not reported:
  // the files inside then fail to save.
  static void SetUser(uint32_t uid);
  // Back to no user, as before the first SetUser.
  static void ClearUser();
  // The current user's folder joined with `relative` ("\syslog\..."). Before SetUser the
  // folder is "\0" (a path that begins with "/0").
  static std::string UserPath(std::string_view relative);
  // The text form of "organization" of org.cfg / "friends" of friends.cfg; "" when the file
  // cannot be loaded.
  static std::string LoadOrgText();
  static std::string LoadFriendsText();
  // Replaces the whole content of org.cfg / friends.cfg by the text, keeping the UTF-8
  // byte-order mark the file had. False when the text does not parse (the file stays) or
  // the save fails.
  [[nodiscard]] static bool SaveOrgText(std::string_view xml_text);
  [[nodiscard]] static bool SaveFriendsText(std::string_view xml_text);

  // ---- secrets ----
  // The stored (protected) form of a password; "" when no secret store can be had, in which
  // case callers store nothing.
  static std::string ProtectPassword(std::string_view plain);
  // A remembered password from its stored form: protected, or the older scrambled form.
  // Anything else (damaged, sealed with another key, neither form) reads as no password.
  static std::string RevealRememberedPassword(std::string_view stored);
  // The proxy password from "loginproxy"/"pwd": protected, scrambled, or as typed by older
  // versions (used unchanged). A protected value that does not open (another user's key,
  // damage, no key to be had) reads as no password, never as its stored text.
  static std::string RevealProxyPassword(std::string_view stored);
  // The key file of the secret store; "" means SecretStore::DefaultKeyPath(). The store is
  // opened again on next use. For tests and for a client with its own key location.
  static void SetSecretKeyPath(const std::string& path);
};

}  // namespace miravo
