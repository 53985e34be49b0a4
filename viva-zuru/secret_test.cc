#include "viva-zuru/secret.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vorn::zuru {
namespace {

std::string PublicBase64(const HostKey& key) {
  char* b64 = nullptr;
  EXPECT_EQ(ssh_pki_export_pubkey_base64(key.get(), &b64), SSH_OK);
  std::string out = b64 ? b64 : "";
  ssh_string_free_char(b64);
  return out;
}

// Replays fixed bytes as the random source, recording the request sizes.
struct FakeRandom {
  std::vector<size_t> sizes;
  Status operator()(uint8_t* out, size_t n) {
    sizes.push_back(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(sizes.size() * 16 + i);
    return {};
  }
};

TEST(HostKeyGeneration, CheckValueFirstThenSeedAndOpenSshText) {
  FakeRandom random;
  auto secret = generate_host_key(std::ref(random));
  ASSERT_TRUE(secret);
  EXPECT_EQ(random.sizes, (std::vector<size_t>{4, 32}));
  EXPECT_EQ(secret->check, 0x10111213u);
  EXPECT_EQ(secret->seed[0], 32);

  auto text = EncodeEd25519(*secret);
  ASSERT_TRUE(text);
  std::istringstream lines(*text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(all.back(), "-----END OPENSSH PRIVATE KEY-----");
  for (size_t i = 1; i + 2 < all.size(); ++i) EXPECT_EQ(all[i].size(), 70u) << i;
  EXPECT_LE(all[all.size() - 2].size(), 70u);

  // The same seed gives the same key, and libssh reads the text.
  auto a = HostKeyFromSecret(*secret);
  auto b = DecodePrivateKey(*text);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(ssh_key_type(a->get()), SSH_KEYTYPE_ED25519);
  EXPECT_EQ(PublicBase64(*a), PublicBase64(*b));
}

TEST(HostKeyGeneration, RandomFailureIsReported) {
  auto r = generate_host_key([](uint8_t*, size_t) { return Status::Error("no entropy"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no entropy");
}

TEST(PuttyKey, RefusesWhatItCannotTrust) {
  static const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: aes256-cbc\nComment: c\n"
       "Public-Lines: 1\nAAAAC3NzaC1lZDI1NTE5AAAAIOj1\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: 00\n",
       "encrypted"},
      {"PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nComment: c\n"
       "Public-Lines: 1\nAAAAC3NzaC1lZDI1NTE5AAAAIOj1\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: 00\n",
       "MAC"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 5\nAAAA\n",
       "truncated"},
  };
  for (const auto& c : cases) {
    auto r = PpkToOpenSsh(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    EXPECT_FALSE(DecodePrivateKey(c.text)) << c.text;
  }
}

class SavedKey : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vz-secret-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SavedKey, AlwaysEndsWithMode0600AndReplacesLinks) {
  FakeRandom random;
  auto secret = generate_host_key(std::ref(random));
  ASSERT_TRUE(secret);

  std::string path = dir_ + "/a/b/ed25519_key";
  ASSERT_TRUE(save_host_key(*secret, path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing world-readable file, and a link to a file elsewhere.
  std::string readable = dir_ + "/readable";
  std::ofstream(readable) << "garbage";
  ::chmod(readable.c_str(), 0644);
  ASSERT_TRUE(save_host_key(*secret, readable).ok());
  ASSERT_EQ(::stat(readable.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string victim = dir_ + "/victim", link = dir_ + "/link";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_TRUE(save_host_key(*secret, link).ok());
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep");
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  EXPECT_FALSE(save_host_key(*secret, "ed25519_key").ok());  // no directory
}

TEST_F(SavedKey, LoadOrderSecretFileThenSavedThenNew) {
  ::setenv("HOME", (dir_ + "/").c_str(), 1);
  FakeRandom random;
  auto first = load_host_key(dir_ + "/missing", std::ref(random));
  ASSERT_TRUE(first);
  // Saved with a single "/" after HOME.
  std::string saved = dir_ + "/.viva-zuru/ed25519_key";
  ASSERT_TRUE(std::filesystem::exists(saved));
  auto second = load_host_key(dir_ + "/missing", [](uint8_t*, size_t) {
    return Status::Error("must not be asked");
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(PublicBase64(*first), PublicBase64(*second));
  // The --secret-key file wins when it reads.
  auto third = load_host_key(saved, [](uint8_t*, size_t) { return Status::Error("unused"); });
  ASSERT_TRUE(third);
  // Garbage in the saved file: a new key replaces it.
  std::ofstream(saved) << "garbage";
  FakeRandom other;
  other.sizes.push_back(0);  // different bytes from the first key
  auto fourth = load_host_key(dir_ + "/missing", std::ref(other));
  ASSERT_TRUE(fourth);
  EXPECT_NE(PublicBase64(*first), PublicBase64(*fourth));
  auto fifth = load_host_key(dir_ + "/missing", [](uint8_t*, size_t) {
    return Status::Error("unused");
  });
  ASSERT_TRUE(fifth);
  EXPECT_EQ(PublicBase64(*fourth), PublicBase64(*fifth));
}

TEST_F(SavedKey, WarningsNameWhatCouldNotBeRead) {
  std::vector<std::string> logged;
  log::Install(log::Filter::Parse("warn"),
               [&](const log::Record& r) { logged.emplace_back(r.message); });
  ::setenv("HOME", dir_.c_str(), 1);
  FakeRandom random;
  // A directory opens but cannot be read; the saved key is missing.
  auto key = load_host_key(dir_, std::ref(random));
  log::Install(log::Filter::Parse("off"), [](const log::Record&) {});
  ASSERT_TRUE(key);
  std::string saved = dir_ + "/.viva-zuru/ed25519_key";
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "Can not load secret key " + dir_ + ":\nread " + dir_ +
                    ": Is a directory (os error 21)",
                "Can not load saved key from " + saved +
                    "\nNo such file or directory (os error 2)\nGenerate own ed25519 key",
            }));
}

}  // namespace
}  // namespace vorn::zuru
