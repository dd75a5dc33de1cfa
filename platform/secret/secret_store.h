// Per-user protection of stored secrets (remembered login passwords, the login-proxy
// password).
//
// A secret is sealed with a per-user key that lives in a key file readable only by its
// owner; the stored text is printable and fits an XML attribute. The key file is made on
// first use with a random key (0600, created exclusively, never through a symbolic link);
// a key file that is a link, is not a regular file, belongs to another user or can be read
// by group or others is refused.
//
// Stored forms, told apart by how the text begins:
//
//   ""                          empty: no password (reads as the empty text)
//   "mvs1:" Base64(nonce | box) protected: the only form that Protect writes
//   anything else               legacy, written by older versions: the scrambled form of
//                               platform/secret/password.h when UnscramblePassword accepts it,
//                               else a plain password stored as typed
//
// The scrambled form uses letters only, so it can never begin with "mvs1:". A legacy plain
// password that happens to begin with "mvs1:" is not told apart from a damaged protected
// value: Reveal answers false for both.
//
// Threading: any. Open does file I/O; Protect and Reveal only read the key, which does not
// change after Open.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace miravo {

// How a stored value was written; Reveal reports it so that callers with a stricter rule
// (a damaged scrambled password reads as no password) can apply it.
enum class SecretForm {
  kEmpty,      // "": no secret stored
  kProtected,  // sealed with a key of this store
  kScrambled,  // legacy scrambled form, readable by anyone: re-protect it at the next save
  kPlain,      // legacy text as typed: re-protect it at the next save
};

class SecretStore {
 public:
  // Prefix of the protected form. wire format: do not renumber
  static constexpr std::string_view kProtectedPrefix = "mvs1:";
  // Longest stored text that Reveal looks at (bytes); a stored password this long is
  // damage, not a password.
  static constexpr size_t kMaxStoredSize = 64 * 1024;

  // Loads the key at `key_path`, or creates it when the file does not exist (the folder is
  // created too, 0700, when missing). Null when the file is refused (see above), damaged,
  // or cannot be read or created. Thread: any.
  static std::unique_ptr<SecretStore> Open(const std::string& key_path);

  // Open, with the key file required to belong to `owner` instead of the effective user;
  // lets tests check the owner rule without a second account. Thread: any.
  static std::unique_ptr<SecretStore> OpenForOwner(const std::string& key_path, uid_t owner);

  // "secret.key" in the user's config folder (base/user_dirs.h); "" when no home folder
  // is known. Thread: any.
  static std::string DefaultKeyPath();

  // True when `stored` is in the protected form (begins with kProtectedPrefix).
  static bool IsProtected(std::string_view stored);

  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // The protected form of `plain`: kProtectedPrefix followed by Base64 of a fresh random
  // nonce and the sealed bytes. The empty text is protected too (it is not ""). Two calls
  // with the same text give different results. Thread: any.
  std::string Protect(std::string_view plain) const;

  // The secret back from its stored form, by the rules at the top of this file: true with
  // *plain (and *form when given) set for an empty, protected, scrambled or plain value.
  // False, with both left unchanged, for a protected value that does not open with this
  // key (damaged, cut, or sealed with another user's key) and for a value longer than
  // kMaxStoredSize. Thread: any.
  [[nodiscard]] bool Reveal(std::string_view stored, std::string* plain, SecretForm* form = nullptr) const;

 private:
  static constexpr size_t kKeySize = 32;  // bytes of a secretbox key
  explicit SecretStore(const std::array<uint8_t, kKeySize>& key);

  std::array<uint8_t, kKeySize> key_;
};

}  // namespace miravo
