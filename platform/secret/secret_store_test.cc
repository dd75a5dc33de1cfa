/*
 * Checks SecretStore against key files in a temporary folder: sealing and opening, creation and
 * reuse of the key, damaged values, the legacy forms, and the refusal of unfit key files. The file
 * tests share a fixture with its own folder and a key path whose parent folders it does not
 * create, so the first Open has to make them. Damage is tested through a Base64 coder written in
 * the test itself, so that single bits can be changed under a well-formed text. The last test
 * needs no key file, only the environment that the default path is built from.
 */
#include "platform/secret/secret_store.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file_ops.h"
#include "platform/secret/password.h"
#include "gtest/gtest.h"
#include "testing/temp_dir/temp_dir.h"

namespace miravo {
namespace {

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_path_ = dir_ + "/cfg/miravo/secret.key";
  }

  // Uses lstat, so a link at `path` would be reported as a link and not as the file it points to.
  mode_t ModeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
  }

  // Declared before dir_: members are initialised in this order, and dir_ takes its path from
  // temp_.
  TempDir temp_{"secret_test"};
  std::string dir_ = temp_.path();
  std::string key_path_;
};

TEST_F(SecretStoreTest, ProtectedValuesRoundTrip) {
  auto store = SecretStore::Open(key_path_);
  ASSERT_NE(store, nullptr);
  const std::string cases[] = {
      "",
      "a",
      "hunter2",
      "\xe5\xaf\x86\xe7\xa0\x81 with spaces & <xml> \"quotes\"",
      std::string("nul\0inside", 10),
      std::string(3000, 'x'),
  };
  for (const std::string& plain : cases) {
    std::string stored = store->Protect(plain);
    EXPECT_TRUE(SecretStore::IsProtected(stored));
    // A short text such as "a" can turn up in Base64 by chance, so only texts of 7 bytes or more
    // are searched for; "hunter2" is the shortest of them.
    if (plain.size() >= 7) {
      EXPECT_EQ(stored.find(plain), std::string::npos) << "secret in clear";
    }
    for (char c : stored.substr(SecretStore::kProtectedPrefix.size())) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') << stored;
    }
    // Both start with values that no case expects, so a Reveal that returns true without setting
    // them is noticed.
    std::string back = "old";
    SecretForm form = SecretForm::kPlain;
    ASSERT_TRUE(store->Reveal(stored, &back, &form)) << plain.size();
    EXPECT_EQ(back, plain);
    EXPECT_EQ(form, SecretForm::kProtected);
  }
  // A fresh nonce each time: the same text never gives the same stored value.
  EXPECT_NE(store->Protect("same"), store->Protect("same"));
}

TEST_F(SecretStoreTest, KeyFileIsCreatedPrivateAndReusedByLaterOpens) {
  auto first = SecretStore::Open(key_path_);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(S_ISREG(ModeOf(key_path_)));
  EXPECT_EQ(ModeOf(key_path_) & 07777, 0600u);
  EXPECT_EQ(ModeOf(dir_ + "/cfg/miravo") & 07777, 0700u);
  // 4 bytes of magic followed by the 32-byte key.
  EXPECT_EQ(fs::file_size(key_path_), 36u);
  std::string stored = first->Protect("kept across starts");

  // Has to load the key just written: a store with a new random key could not open `stored`.
  auto second = SecretStore::Open(key_path_);
  ASSERT_NE(second, nullptr);
  std::string back;
  ASSERT_TRUE(second->Reveal(stored, &back));
  EXPECT_EQ(back, "kept across starts");
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ + "/cfg/miravo"), fs::directory_iterator()), 1);
}

TEST_F(SecretStoreTest, ValueOfAnotherKeyOrDamagedValueDoesNotOpen) {
  auto store = SecretStore::Open(key_path_);
  auto other = SecretStore::Open(dir_ + "/other.key");
  ASSERT_NE(store, nullptr);
  ASSERT_NE(other, nullptr);
  const std::string stored = store->Protect("p4ssw0rd");

  std::string out = "unchanged";
  SecretForm form = SecretForm::kEmpty;
  EXPECT_FALSE(other->Reveal(stored, &out, &form));
  EXPECT_EQ(out, "unchanged");
  EXPECT_EQ(form, SecretForm::kEmpty);

  // Flip every bit position of every byte of the sealed bytes (nonce, tag, text).
  std::string b64 = stored.substr(SecretStore::kProtectedPrefix.size());
  std::string blob;
  {
    // Base64 decoded here without the code under test.
    auto value = [](char c) -> int {
      const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      return static_cast<int>(alphabet.find(c));
    };
    // Each character adds 6 bits at the low end, and a byte is taken out once 8 are waiting. For
    // 'T' (19) and 'W' (22) acc is 1238 with 12 bits; shifting right by 4 gives 77, and 4 bits
    // stay for the next byte. Bits already used are never cleared, as the 0xFF mask hides them.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(value(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        blob.push_back(static_cast<char>((acc >> bits) & 0xFF));
      }
    }
  }
  // Nonce, tag and the 8 bytes of "p4ssw0rd": the sealed bytes are as long as the text. 48 bytes
  // make 64 Base64 characters without padding.
  ASSERT_EQ(blob.size(), 24u + 16u + 8u);
  auto encode = [](const std::string& bytes) {
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) text.push_back(alphabet[(v >> s) & 63]);
    }
    if (bytes.size() - i == 1) {
      uint32_t v = uint8_t(bytes[i]) << 16;
      text += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
      // Two bytes left, as for the 47-byte blob below: 16 bits fill three characters, the last
      // padded with two zero bits, and one '=' completes the group.
      uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
      text += {alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return std::string(SecretStore::kProtectedPrefix) + text;
  };
  // Without this match a refusal below could come from a wrongly written text instead of from the
  // damage.
  ASSERT_EQ(encode(blob), stored) << "test encoder disagrees with the stored form";
  for (size_t i = 0; i < blob.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string damaged = blob;
      // The length and the Base64 stay valid, so only the authentication of the sealed bytes can
      // refuse the value. All 48 * 8 = 384 single-bit changes are tried.
      damaged[i] = static_cast<char>(damaged[i] ^ (1 << bit));
      EXPECT_FALSE(store->Reveal(encode(damaged), &out)) << "byte " << i << " bit " << bit;
    }
  }
  // Cut short, cut to nothing, not Base64, too long to be a password.
  const std::string bad[] = {
      encode(blob.substr(0, blob.size() - 1)),
      encode(blob.substr(0, 39)),
      std::string(SecretStore::kProtectedPrefix),
      std::string(SecretStore::kProtectedPrefix) + "!!!!",
      stored + "A",
      stored.substr(0, stored.size() - 1),
      stored + std::string(SecretStore::kMaxStoredSize, 'A'),
  };
  // 39 bytes is one less than nonce and tag need (24 + 16). Adding or dropping a character gives
  // 65 or 63, neither a multiple of four. The message is cut to 80 characters because the last
  // value is over 64 KiB.
  for (const std::string& value : bad) {
    EXPECT_FALSE(store->Reveal(value, &out)) << value.substr(0, 80);
  }
  EXPECT_EQ(out, "unchanged");
}

TEST_F(SecretStoreTest, LegacyValuesStillRead) {
  auto store = SecretStore::Open(key_path_);
  ASSERT_NE(store, nullptr);
  struct Case {
    std::string stored;
    std::string plain;
    SecretForm form;
  };
  std::string damaged_scramble = ScramblePassword("secret");
  // Picks a letter that differs from the present one, so the text is changed for certain yet still
  // made of letters; it then has to come back as typed, not as an error.
  damaged_scramble.back() = damaged_scramble.back() == 'W' ? 'X' : 'W';
  const Case cases[] = {
      {"", "", SecretForm::kEmpty},
      {ScramblePassword("secret"), "secret", SecretForm::kScrambled},
      {ScramblePassword("\xe5\xaf\x86"), "\xe5\xaf\x86", SecretForm::kScrambled},
      // Written as typed by an older build: used unchanged.
      {"hunter2", "hunter2", SecretForm::kPlain},
      {damaged_scramble, damaged_scramble, SecretForm::kPlain},
      // Not our prefix: a legacy plain value, not a damaged protected one.
      {"mvs2:AAAA", "mvs2:AAAA", SecretForm::kPlain},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    // No case expects kProtected, so a form left unset fails the comparison.
    SecretForm form = SecretForm::kProtected;
    ASSERT_TRUE(store->Reveal(c.stored, &out, &form)) << c.stored;
    EXPECT_EQ(out, c.plain) << c.stored;
    EXPECT_EQ(form, c.form) << c.stored;
    EXPECT_FALSE(SecretStore::IsProtected(c.stored));
  }
}

TEST_F(SecretStoreTest, UnsafeKeyFilesAreRefused) {
  ASSERT_NE(SecretStore::Open(key_path_), nullptr);
  std::string good_bytes;
  ASSERT_TRUE(ReadFileToString(key_path_, &good_bytes));

  // Makes a key file with exactly these bytes and this mode. The old file is removed first because
  // O_EXCL fails on an existing one; a mode of 0400 does not hinder the write, since it limits
  // later opens and not this descriptor.
  auto write_key = [&](const std::string& path, const std::string& bytes, mode_t mode) {
    fs::remove(path);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    // The umask may have taken bits from the mode given to open: under 022, 0620 would become 0600
    // and the case would no longer test anything.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const std::string probe = dir_ + "/probe.key";
  struct Case {
    const char* what;
    mode_t mode;
    std::string bytes;
  };
  const Case cases[] = {
      {"group readable", 0640, good_bytes},
      {"world readable", 0604, good_bytes},
      {"group writable", 0620, good_bytes},
      {"short", 0600, good_bytes.substr(0, 35)},
      {"long", 0600, good_bytes + "x"},
      {"wrong magic", 0600, "XXXX" + good_bytes.substr(4)},
  };
  for (const Case& c : cases) {
    write_key(probe, c.bytes, c.mode);
    EXPECT_EQ(SecretStore::Open(probe), nullptr) << c.what;
    std::string after;
    ASSERT_TRUE(ReadFileToString(probe, &after));
    EXPECT_EQ(after, c.bytes) << c.what << ": a refused key file is never rewritten";
  }
  write_key(probe, good_bytes, 0400);
  EXPECT_NE(SecretStore::Open(probe), nullptr) << "owner read-only is private enough";

  // Owned by someone else.
  EXPECT_EQ(SecretStore::OpenForOwner(key_path_, ::geteuid() + 1), nullptr);
  EXPECT_NE(SecretStore::OpenForOwner(key_path_, ::geteuid()), nullptr);

  // A symbolic link, to a good key or dangling, is neither followed nor replaced.
  const std::string link = dir_ + "/link.key";
  // The target is a key that Open accepts, so the link alone is the reason for the refusal.
  ASSERT_EQ(::symlink(key_path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(SecretStore::Open(link), nullptr);
  const std::string dangling = dir_ + "/dangling.key";
  const std::string target = dir_ + "/planted";
  ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
  EXPECT_EQ(SecretStore::Open(dangling), nullptr);
  EXPECT_FALSE(fs::exists(target)) << "key written through a dangling link";

  // Not a regular file.
  const std::string folder = dir_ + "/folder.key";
  // The mode below is private, which leaves the file type as the only reason to refuse.
  ASSERT_TRUE(fs::create_directory(folder));
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(SecretStore::Open(folder), nullptr);
  const std::string fifo = dir_ + "/fifo.key";
  // Open also has to return here: a plain blocking open of a FIFO for reading waits until a writer
  // comes, and this one has none.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(SecretStore::Open(fifo), nullptr);

  // DefaultKeyPath gives "" when no home folder is known, so that result can be passed straight to
  // Open.
  EXPECT_EQ(SecretStore::Open(""), nullptr);
}

TEST(SecretStoreDefaultPath, FollowsXdgConfigHomeThenHome) {
  const char* old_xdg = ::getenv("XDG_CONFIG_HOME");
  const char* old_home = ::getenv("HOME");
  // Copied before the first setenv, which may invalidate the pointers that getenv returned.
  std::string saved_xdg = old_xdg ? old_xdg : "";
  std::string saved_home = old_home ? old_home : "";

  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(SecretStore::DefaultKeyPath(), "/x/cfg/miravo/secret.key");
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);  // not absolute: ignored
  EXPECT_EQ(SecretStore::DefaultKeyPath(), "/home/u/.config/miravo/secret.key");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SecretStore::DefaultKeyPath(), "/home/u/.config/miravo/secret.key");

  // A variable that was not set is removed again, not left as an empty text. The checks above are
  // EXPECTs, so this runs even after one fails.
  if (old_xdg) ::setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1); else ::unsetenv("XDG_CONFIG_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

}  // namespace
}  // namespace miravo
