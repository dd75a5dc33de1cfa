/*
 * Builds an update list, signs it and hands the results to the HTTP fixture as bodies. Publish
 * runs the whole chain: ListText describes the files, ServeList signs and sets that text, then
 * each file's body is set. A test can call ServeList alone to serve a signed list of its own
 * wording.
 */
#include "testing/update_server/update_test_server.h"

namespace miravo::testing {

UpdateTestServer::UpdateTestServer() {
  // Comes before key generation; a repeated call returns 1, so only a negative value is a failure.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

std::string UpdateTestServer::Sha256Hex(const std::string& bytes) {
  Sha256 hash;
  hash.Update(bytes);
  const std::array<uint8_t, 32> digest = hash.Finish();
  // Two digits for each of 32 bytes plus the closing zero: 65.
  char hex[65];
  sodium_bin2hex(hex, sizeof(hex), digest.data(), digest.size());
  return hex;
}

std::string UpdateTestServer::ListText(const std::string& version, const std::vector<ServedFile>& files) {
  std::string text = "[Update]\r\nVersion=" + version + "\r\n[FileList]\r\n";
  for (size_t i = 0; i < files.size(); ++i) {
    // Keys count from 1: a first file with a 5-byte body gets File1 and File1.Size=5.
    const std::string key = "File" + std::to_string(i + 1);
    text += key + "=" + files[i].path + "\r\n";
    text += key + ".Size=" + std::to_string(files[i].body.size()) + "\r\n";
    text += key + ".Sha256=" + Sha256Hex(files[i].body) + "\r\n";
  }
  return text;
}

namespace {

std::string SignWith(const std::string& text, const unsigned char* secret_key) {
  // Sized beforehand because libsodium writes exactly crypto_sign_BYTES raw bytes, so no length is
  // asked back.
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), secret_key);
  return signature;
}

}  // namespace

std::string UpdateTestServer::Sign(const std::string& text) const { return SignWith(text, secret_key_.data()); }

// The public half is dropped, so the signature is well formed but does not verify under
// public_key().
std::string UpdateTestServer::SignWithOtherKey(const std::string& text) {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  return SignWith(text, sk);
}

void UpdateTestServer::ServeList(const std::string& text) {
  http_.SetBody(kListPath, text);
  http_.SetBody(std::string(kListPath) + ".sig", Sign(text));
}

void UpdateTestServer::Publish(const std::string& version, const std::vector<ServedFile>& files) {
  ServeList(ListText(version, files));
  for (const ServedFile& file : files) http_.SetBody("/" + file.path, file.body);
}

}  // namespace miravo::testing
