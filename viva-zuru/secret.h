// The host key: read from the --secret-key file (OpenSSH, PEM or PuTTY
// formats), else the key saved under the home directory, else a new
// Ed25519 key that is then saved there. Runs once at start-up on the main
// thread; HostKey is a plain owner that may then be moved anywhere.
#pragma once

#include <libssh/libssh.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace vorn::zuru {

struct SshKeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using HostKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// An Ed25519 key as the program makes it: check value and seed.
struct Ed25519Secret {
  uint32_t check = 0;
  std::array<uint8_t, 32> seed{};
};

// Draws bytes from the kernel's random source.
using RandomSource = std::function<Status(uint8_t* out, size_t size)>;
Status KernelRandom(uint8_t* out, size_t size);

// OpenSSH private-key text ("openssh-key-v1", unencrypted, Base64 in lines
// of 70) of an Ed25519 key with an empty comment.
Result<std::string> EncodeEd25519(const Ed25519Secret& secret);

// Turns an unencrypted PuTTY key file (PPK version 2 or 3) into OpenSSH
// private-key text; the MAC is checked.
Result<std::string> PpkToOpenSsh(std::string_view ppk);

// Any key text the --secret-key file may hold.
Result<HostKey> DecodePrivateKey(const std::string& text);

// A new Ed25519 key: 4 random bytes of check value first, then the seed.
Result<Ed25519Secret> generate_host_key(const RandomSource& random);
Result<HostKey> HostKeyFromSecret(const Ed25519Secret& secret);
Status save_host_key(const Ed25519Secret& secret, const std::string& path);
std::optional<std::string> home_dir();

// Fails only when the random source fails.
Result<HostKey> load_host_key(const std::string& secret_key_path,
                              const RandomSource& random = KernelRandom);

}  // namespace vorn::zuru
