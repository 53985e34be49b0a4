#include "viva-zuru/secret.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/bio.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "common/fd.h"
#include "common/file.h"
#include "common/utf8.h"
#include "viva-zuru/logging.h"

namespace vorn::zuru {
namespace {

constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";

// Zeroes a string holding secret material before it is released.
struct Wiped {
  std::string s;
  ~Wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}
void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

// Reads SSH wire fields from a blob.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U32(uint32_t* v) {
    if (data_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool String(std::string_view* s) {
    uint32_t n;
    if (!U32(&n) || data_.size() < n) return false;
    *s = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// openssh-key-v1 text for one unencrypted key: `public_blob` is the public
// key in wire form, `private_fields` the key type's private fields.
std::string EncodeOpenSsh(std::string_view public_blob, std::string_view private_fields,
                          std::string_view comment, uint32_t check) {
  Wiped priv;
  PutU32(priv.s, check);
  PutU32(priv.s, check);
  priv.s.append(private_fields);
  PutString(priv.s, comment);
  for (char pad = 1; priv.s.size() % 8 != 0; ++pad) priv.s.push_back(pad);

  Wiped blob;
  blob.s.append("openssh-key-v1");
  blob.s.push_back('\0');
  PutString(blob.s, "none");
  PutString(blob.s, "none");
  PutString(blob.s, "");
  PutU32(blob.s, 1);
  PutString(blob.s, public_blob);
  PutString(blob.s, priv.s);

  Wiped b64{EncodeBase64(blob.s)};
  std::string text;
  text.append(kOpenSshBegin).push_back('\n');
  for (size_t i = 0; i < b64.s.size(); i += 70) text.append(b64.s, i, 70).push_back('\n');
  text.append(kOpenSshEnd).push_back('\n');
  return text;
}

// Import callback that never gives a pass phrase: an encrypted key fails
// instead of asking on the terminal.
int NoPassphrase(const char*, char*, size_t, int, int, void*) { return -1; }

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// A file that cannot be opened gives the system's own text: the warning
// that shows it names the path already, and for a saved key that is
// missing that text is all the line says.
Result<std::string> ReadTextFile(const std::string& path) {
  UniqueFd fd(RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return Status::Error(OsErrorText(errno));
  Result<std::string> text = ReadToEnd(fd.get(), path);
  if (text.ok() && !utf8::IsValid(*text)) {
    OPENSSL_cleanse(text->data(), text->size());
    return Status::Error("stream did not contain valid UTF-8");
  }
  return text;
}

// The fields of a PuTTY key file: header lines "Name: value", the key
// blobs in Base64 blocks whose line counts the *-Lines headers give.
struct PpkFile {
  int version = 0;  // 2 or 3; 0: not a PuTTY key file
  std::string algorithm, encryption, comment, mac;
  std::string public_b64, private_b64;
};

Result<PpkFile> ReadPpk(std::string_view ppk) {
  PpkFile file;
  std::string_view rest = ppk;
  auto next_line = [&]() -> std::optional<std::string_view> {
    if (rest.empty()) return std::nullopt;
    size_t p = rest.find('\n');
    std::string_view line = rest.substr(0, p);
    rest.remove_prefix(p == std::string_view::npos ? rest.size() : p + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  };
  while (auto line = next_line()) {
    size_t colon = line->find(": ");
    if (colon == std::string_view::npos) return Status::Error("PuTTY key: malformed line");
    std::string name(line->substr(0, colon));
    std::string value(line->substr(colon + 2));
    if (name == "PuTTY-User-Key-File-2" || name == "PuTTY-User-Key-File-3") {
      file.version = name.back() - '0';
      file.algorithm = value;
    } else if (name == "Encryption") {
      file.encryption = value;
    } else if (name == "Comment") {
      file.comment = value;
    } else if (name == "Public-Lines" || name == "Private-Lines") {
      int count = std::atoi(value.c_str());
      std::string& target = name == "Public-Lines" ? file.public_b64 : file.private_b64;
      for (int i = 0; i < count; ++i) {
        auto data = next_line();
        if (!data) return Status::Error("PuTTY key: truncated");
        target.append(*data);
      }
    } else if (name == "Private-MAC") {
      file.mac = value;
    }
  }
  return file;
}

// The MAC covers algorithm, encryption, comment and both blobs; without a
// pass phrase its key is fixed by the format.
bool PpkMacMatches(const PpkFile& file, std::string_view public_blob,
                   std::string_view private_blob) {
  std::string macdata;
  PutString(macdata, file.algorithm);
  PutString(macdata, file.encryption);
  PutString(macdata, file.comment);
  PutString(macdata, public_blob);
  PutString(macdata, private_blob);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (file.version == 2) {
    unsigned char key[SHA_DIGEST_LENGTH];
    const char* seed = "putty-private-key-file-mac-key";
    SHA1(reinterpret_cast<const unsigned char*>(seed), std::strlen(seed), key);
    HMAC(EVP_sha1(), key, sizeof key, reinterpret_cast<const unsigned char*>(macdata.data()),
         macdata.size(), digest, &digest_len);
  } else {
    static const unsigned char empty = 0;
    HMAC(EVP_sha256(), &empty, 0, reinterpret_cast<const unsigned char*>(macdata.data()),
         macdata.size(), digest, &digest_len);
  }
  OPENSSL_cleanse(macdata.data(), macdata.size());
  return Hex(digest, digest_len) == file.mac;
}

// The OpenSSH private fields of the key in PuTTY's two blobs, appended to
// `fields`: the type, then each type's public and private parts in
// OpenSSH's order.
Status PpkKeyFields(std::string_view algorithm, std::string_view public_blob,
                    std::string_view private_blob, std::string& fields) {
  Reader pub(public_blob), sec(private_blob);
  std::string_view type;
  if (!pub.String(&type) || type != algorithm) return Status::Error("PuTTY key: bad public key");
  PutString(fields, type);
  if (type == "ssh-ed25519") {
    std::string_view pk, seed;
    if (!pub.String(&pk) || !sec.String(&seed) || pk.size() != 32 || seed.size() != 32)
      return Status::Error("PuTTY key: bad Ed25519 key");
    PutString(fields, pk);
    Wiped both{std::string(seed)};
    both.s.append(pk);
    PutString(fields, both.s);
  } else if (type.starts_with("ecdsa-sha2-")) {
    std::string_view curve, point, d;
    if (!pub.String(&curve) || !pub.String(&point) || !sec.String(&d))
      return Status::Error("PuTTY key: bad ECDSA key");
    PutString(fields, curve);
    PutString(fields, point);
    PutString(fields, d);
  } else if (type == "ssh-rsa") {
    std::string_view e, n, d, p, q, iqmp;
    if (!pub.String(&e) || !pub.String(&n) || !sec.String(&d) || !sec.String(&p) ||
        !sec.String(&q) || !sec.String(&iqmp))
      return Status::Error("PuTTY key: bad RSA key");
    for (auto f : {n, e, d, iqmp, p, q}) PutString(fields, f);
  } else {
    return Status::Error(fmt::format("PuTTY key: unsupported key type {}", type));
  }
  return {};
}

Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status::Error(ec.message());
  return {};
}

}  // namespace

Status KernelRandom(uint8_t* out, size_t size) {
  while (size > 0) {
    ssize_t n = ::getrandom(out, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Errno("getrandom", "", errno);
    out += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> EncodeEd25519(const Ed25519Secret& secret) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.seed.data(),
                                                secret.seed.size());
  if (!pkey) return Status::Error("Ed25519 key derivation failed");
  unsigned char pub[32];
  size_t pub_len = sizeof pub;
  int ok = EVP_PKEY_get_raw_public_key(pkey, pub, &pub_len);
  EVP_PKEY_free(pkey);
  if (ok != 1 || pub_len != 32) return Status::Error("Ed25519 key derivation failed");

  std::string_view pub_view(reinterpret_cast<const char*>(pub), 32);
  std::string public_blob;
  PutString(public_blob, "ssh-ed25519");
  PutString(public_blob, pub_view);
  Wiped fields;
  PutString(fields.s, "ssh-ed25519");
  PutString(fields.s, pub_view);
  Wiped both{std::string(reinterpret_cast<const char*>(secret.seed.data()), 32)};
  both.s.append(pub_view);
  PutString(fields.s, both.s);
  return EncodeOpenSsh(public_blob, fields.s, "", secret.check);
}

Result<std::string> PpkToOpenSsh(std::string_view ppk) {
  auto file = ReadPpk(ppk);
  if (!file) return file.status();
  if (file->version == 0) return Status::Error("PuTTY key: unknown format");
  if (file->encryption != "none")
    return Status::Error("PuTTY key: encrypted keys are not supported");
  auto public_blob = DecodeBase64(file->public_b64);
  auto private_blob = DecodeBase64(file->private_b64);
  if (!public_blob || !private_blob) return Status::Error("PuTTY key: bad Base64");
  Wiped priv{std::move(*private_blob)};
  if (!PpkMacMatches(*file, *public_blob, priv.s))
    return Status::Error("PuTTY key: MAC check failed");
  Wiped fields;
  if (Status s = PpkKeyFields(file->algorithm, *public_blob, priv.s, fields.s); !s.ok()) return s;
  // The check value only guards decryption, which this text never needs.
  return EncodeOpenSsh(*public_blob, fields.s, file->comment, 0);
}

// libssh reads a PKCS#8 Ed25519 key but cannot sign with it: take its
// seed through OpenSSL and hand libssh the OpenSSH form instead.
std::optional<std::string> Pkcs8Ed25519ToOpenSsh(const std::string& text) {
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string::npos) return std::nullopt;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!bio) return std::nullopt;
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; },
                                           nullptr);
  BIO_free(bio);
  if (!pkey) return std::nullopt;
  std::optional<std::string> out;
  Ed25519Secret secret;
  size_t len = secret.seed.size();
  if (EVP_PKEY_id(pkey) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_private_key(pkey, secret.seed.data(), &len) == 1 && len == 32) {
    if (auto encoded = EncodeEd25519(secret)) out = std::move(*encoded);
  }
  OPENSSL_cleanse(secret.seed.data(), secret.seed.size());
  EVP_PKEY_free(pkey);
  return out;
}

Result<HostKey> DecodePrivateKey(const std::string& text) {
  Wiped converted;
  const std::string* source = &text;
  if (text.starts_with("PuTTY-User-Key-File-")) {
    auto openssh = PpkToOpenSsh(text);
    if (!openssh) return openssh.status();
    converted.s = std::move(*openssh);
    source = &converted.s;
  } else if (auto openssh = Pkcs8Ed25519ToOpenSsh(text)) {
    converted.s = std::move(*openssh);
    source = &converted.s;
  }
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(source->c_str(), nullptr, NoPassphrase, nullptr, &key) !=
          SSH_OK ||
      !key)
    return Status::Error("the file does not hold a private key that can be read without a pass phrase");
  return HostKey(key);
}

Result<Ed25519Secret> generate_host_key(const RandomSource& random) {
  Ed25519Secret secret;
  uint8_t check[4];
  if (auto s = random(check, sizeof check); !s.ok()) return s;
  secret.check = (uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) |
                 (uint32_t{check[2]} << 8) | check[3];
  if (auto s = random(secret.seed.data(), secret.seed.size()); !s.ok()) return s;
  return secret;
}

Result<HostKey> HostKeyFromSecret(const Ed25519Secret& secret) {
  auto text = EncodeEd25519(secret);
  if (!text) return text.status();
  Wiped wiped{std::move(*text)};
  return DecodePrivateKey(wiped.s);
}

Status save_host_key(const Ed25519Secret& secret, const std::string& path) {
  std::filesystem::path target(path);
  if (!target.has_parent_path() || target.parent_path().empty())
    return Status::Error("Can not get dir name");
  if (auto s = MakeDirs(target.parent_path()); !s.ok()) return s;
  auto text = EncodeEd25519(secret);
  if (!text) return text.status();
  Wiped wiped{std::move(*text)};

  // A fresh file with mode 0600 renamed over the old one: the key never
  // sits in a file that others could read, whatever was there before.
  std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return Status::Errno("open", temp, errno);
  std::string_view rest = wiped.s;
  while (!rest.empty()) {
    ssize_t n = RetryEintr([&] { return ::write(fd.get(), rest.data(), rest.size()); });
    if (n < 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return Status::Errno("write", temp, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Status::Errno("close", temp, err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Status::Errno("rename", path, err);
  }
  return {};
}

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(suggested > 0 ? static_cast<size_t>(suggested) : 512);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  if (!found->pw_dir || !*found->pw_dir) return {};
  return std::string(found->pw_dir);
}

Result<HostKey> load_host_key(const std::string& secret_key_path, const RandomSource& random) {
  auto text = ReadTextFile(secret_key_path);
  Status failure = text.ok() ? Status() : text.status();
  if (text.ok()) {
    Wiped wiped{std::move(*text)};
    auto key = DecodePrivateKey(wiped.s);
    if (key) return key;
    failure = key.status();
  }
  LOG_WARN(kSecretTarget, "Can not load secret key {}:\n{}", secret_key_path, failure.message());

  auto home = home_dir();
  if (!home) {
    LOG_WARN(kSecretTarget, "Can not get path to saved key\n{}\nGenerate own ed25519 key",
             "Can not get HOME dir");
    auto secret = generate_host_key(random);
    if (!secret) return secret.status();
    return HostKeyFromSecret(*secret);
  }
  std::string path = *home;
  if (!path.ends_with('/')) path += '/';
  path += ".viva-zuru/ed25519_key";

  auto saved = ReadTextFile(path);
  Status saved_failure = saved.ok() ? Status() : saved.status();
  if (saved.ok()) {
    Wiped wiped{std::move(*saved)};
    if (wiped.s.find(kOpenSshBegin) == std::string::npos) {
      saved_failure = Status::Error("not an OpenSSH private key");
    } else if (auto key = DecodePrivateKey(wiped.s)) {
      LOG_INFO(kSecretTarget, "Load saved key from {}", path);
      return key;
    } else {
      saved_failure = key.status();
    }
  }
  LOG_WARN(kSecretTarget, "Can not load saved key from {}\n{}\nGenerate own ed25519 key", path,
           saved_failure.message());
  auto secret = generate_host_key(random);
  if (!secret) return secret.status();
  auto key = HostKeyFromSecret(*secret);
  (void)save_host_key(*secret, path);
  OPENSSL_cleanse(secret->seed.data(), secret->seed.size());
  return key;
}

}  // namespace vorn::zuru
