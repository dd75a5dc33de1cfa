/*
 * Wraps libsodium for the update check: decoding the public key, verifying the detached signature
 * over the raw list bytes, and hashing data piece by piece.
 */
#include "companions/update/update_signature.h"

#include <sodium.h>

#include <cstring>

namespace miravo {

namespace {

// The static runs sodium_init once, even with several threads; a result of 1 means it was already
// initialised and counts as success.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The class keeps its state in a plain byte buffer so that the header needs no libsodium type;
// this check guards the casts below.
static_assert(sizeof(crypto_hash_sha256_state) <= 512, "state buffer too small");

}  // namespace

bool ParseUpdatePublicKey(std::string_view hex, UpdatePublicKey* key) {
  static_assert(crypto_sign_PUBLICKEYBYTES == 32);
  if (hex.size() != 64) return false;
  // Decoded into a local first, so a failure halfway leaves *key as it was.
  UpdatePublicKey out;
  size_t len = 0;
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &len, nullptr) != 0 || len != 32) {
    return false;
  }
  *key = out;
  return true;
}

bool VerifyUpdateList(std::string_view list, std::string_view signature, const UpdatePublicKey& key) {
  static_assert(crypto_sign_BYTES == kUpdateSignatureBytes);
  // The verify call takes no signature length and reads 64 bytes, so the size must be checked
  // before it.
  if (!SodiumReady() || signature.size() != kUpdateSignatureBytes) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(list.data()), list.size(),
                                     key.data()) == 0;
}

Sha256::Sha256() {
  SodiumReady();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_));
}

void Sha256::Update(std::string_view bytes) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the computation: the state must not be updated or finished again afterwards.
std::array<uint8_t, 32> Sha256::Finish() {
  std::array<uint8_t, 32> out;
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_), out.data());
  return out;
}

}  // namespace miravo
