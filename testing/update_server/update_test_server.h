// A signed update server for the updater's tests: the loopback HTTP fixture serving an
// update list, its signature and the listed files. The signing key pair is made fresh for
// every server (test-only, never stored); the updater under test is given its public half.
//
// Threading: the test thread; the fixture serves on its own thread.
#pragma once

#include <sodium.h>

#include <array>
#include <string>
#include <vector>

#include "companions/update/update_signature.h"
#include "testing/http_fixture/http_fixture.h"

namespace miravo::testing {

struct ServedFile {
  std::string path;  // the list's value, e.g. "bin/update/a.dll"; served at "/" + path
  std::string body;
};

class UpdateTestServer {
 public:
  UpdateTestServer();

  [[nodiscard]] bool Start() { return http_.Start(); }
  HttpFixture& http() { return http_; }
  const UpdatePublicKey& public_key() const { return public_key_; }

  static constexpr char kListPath[] = "/update/update.ini";
  std::string ListUrl() const { return http_.Url(kListPath); }

  // The list text for `files`, with their real sizes and hashes.
  static std::string ListText(const std::string& version, const std::vector<ServedFile>& files);
  static std::string Sha256Hex(const std::string& bytes);

  // The detached signature of `text` by this server's key, or by a key of its own.
  std::string Sign(const std::string& text) const;
  static std::string SignWithOtherKey(const std::string& text);

  // Serves `text` as the list and its signature beside it.
  void ServeList(const std::string& text);
  // Serves the list for `files`, its signature and every file.
  void Publish(const std::string& version, const std::vector<ServedFile>& files);

 private:
  HttpFixture http_;
  UpdatePublicKey public_key_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret_key_{};
};

}  // namespace miravo::testing
