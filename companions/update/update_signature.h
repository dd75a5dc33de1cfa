// The origin check of the update list: the list's bytes, exactly as served, carry an
// Ed25519 signature published beside it (list URL + ".sig", the 64 raw signature bytes,
// as `openssl pkeyutl -sign -rawin` or libsodium's crypto_sign_detached write them). Only
// a list signed by the key built into the program is used; the files are then tied to it
// by their sizes and SHA-256 hashes.
//
// Threading: any.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace miravo {

inline constexpr size_t kUpdateSignatureBytes = 64;
using UpdatePublicKey = std::array<uint8_t, 32>;

// 64 hex digits; false (and *key unchanged) otherwise.
[[nodiscard]] bool ParseUpdatePublicKey(std::string_view hex, UpdatePublicKey* key);

// True only when `signature` is a valid Ed25519 signature of `list` by `key`.
[[nodiscard]] bool VerifyUpdateList(std::string_view list, std::string_view signature, const UpdatePublicKey& key);

// SHA-256 of `bytes`, incrementally.
class Sha256 {
 public:
  Sha256();
  void Update(std::string_view bytes);
  std::array<uint8_t, 32> Finish();

 private:
  alignas(64) unsigned char state_[512];
};

}  // namespace miravo
