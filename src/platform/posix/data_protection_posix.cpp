// Data protection without DPAPI: XChaCha20-Poly1305 (libsodium) under a random 32-byte key
// that belongs to the user, in $XDG_CONFIG_HOME/lumo/data-protection.key (else
// ~/.config/lumo/...), mode 0600. A blob is "LP", a version byte, the 24-byte nonce and the
// sealed bytes with their tag; any other key or any altered byte fails to open.

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "core/paths.h"
#include "platform/data_protection.h"
#include "platform/environment.h"
#include "platform/posix/posix_parts.h"

namespace lumo::platform {
namespace {
namespace fs = std::filesystem;

// The three header bytes are also passed to the AEAD as associated data, so a blob whose header
// was changed fails to open.
constexpr uint8_t kMagic0 = 'L';
constexpr uint8_t kMagic1 = 'P';
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 3;
// libsodium sizes: a 24-byte nonce, a 16-byte tag and a 32-byte key.
constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKey = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Wipes the key bytes whenever a Key is destroyed, including copies left behind by a move.
struct Key {
  std::array<uint8_t, kKey> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

// XDG_CONFIG_HOME is used only when it is set to an absolute path; otherwise HOME must be set and
// non-empty.
Result<fs::path> key_file() {
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return utf8_path(*xdg) / "lumo" / "data-protection.key";
  auto home = env_var("HOME");
  if (!home || home->empty()) return Error("HOME is not set: no place for the data protection key");
  return utf8_path(*home) / ".config" / "lumo" / "data-protection.key";
}

Error errno_error(const fs::path& p, int err) { return make_error("{}: {}", path_utf8(p), std::strerror(err)); }

// nullopt when there is no key file yet.
Result<std::optional<Key>> read_key(const fs::path& file) {
  // ENOENT means no key yet (nullopt); any other open error is returned.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return errno_error(file, errno);
  }
  Key key;
  size_t got = 0;
  // Loops over short reads and EINTR and stops at end of file. A file shorter than the key size is
  // reported as damaged; bytes past it are never read.
  while (got < kKey) {
    const ssize_t n = ::read(fd, key.bytes.data() + got, kKey - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKey) return make_error("{}: damaged key file", path_utf8(file));
  return std::optional<Key>(std::move(key));
}

// Publishes a new key with link(), so two processes racing here agree on one key and no
// reader ever sees a half-written file.
Result<Key> create_key(const fs::path& file) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return make_error("{}: {}", path_utf8(file.parent_path()), ec.message());
  Key key;
  randombytes_buf(key.bytes.data(), key.bytes.size());
  // The pid in the temporary name keeps two processes apart; O_EXCL makes a leftover file with the
  // same name an error.
  const fs::path tmp = file.string() + "." + std::to_string(::getpid()) + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno_error(tmp, errno);
  size_t put = 0;
  while (put < kKey) {
    const ssize_t n = ::write(fd, key.bytes.data() + put, kKey - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errno_error(tmp, err);
    }
    put += static_cast<size_t>(n);
  }
  // The key reaches the disk before link publishes it.
  const bool synced = ::fsync(fd) == 0;
  const int sync_err = errno;
  ::close(fd);
  if (!synced) {
    ::unlink(tmp.c_str());
    return errno_error(tmp, sync_err);
  }
  // link fails with EEXIST when another process published first; the temporary name is removed
  // either way.
  const bool linked = ::link(tmp.c_str(), file.c_str()) == 0;
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked) return key;
  // This process lost the race, so it uses the winner's key and both encrypt with the same one.
  if (link_err != EEXIST) return errno_error(file, link_err);
  LUMO_TRY(auto existing, read_key(file));
  if (!existing) return make_error("{}: key file vanished", path_utf8(file));
  return std::move(*existing);
}

class SodiumDataProtection final : public DataProtection {
 public:
  Result<Bytes> protect(std::span<const uint8_t> clear, std::string_view /*description*/) override {
    // sodium_init may be called repeatedly; it must succeed before randombytes or the AEAD is
    // used.
    if (sodium_init() < 0) return Error("libsodium could not be initialised");
    LUMO_TRY(fs::path file, key_file());
    LUMO_TRY(auto loaded, read_key(file));
    std::optional<Key> key = std::move(loaded);
    // The key file is created on the first protect; unprotect never creates one.
    if (!key) {
      LUMO_TRY(Key created, create_key(file));
      key = std::move(created);
    }
    // Layout: 3 header bytes, the 24-byte nonce, the ciphertext (as long as clear) and the 16-byte
    // tag. E.g. 10 clear bytes give a 53-byte blob.
    Bytes blob(kHeader + kNonce + clear.size() + kTag);
    blob[0] = kMagic0;
    blob[1] = kMagic1;
    blob[2] = kVersion;
    uint8_t* nonce = blob.data() + kHeader;
    randombytes_buf(nonce, kNonce);
    unsigned long long sealed_len = 0;
    // Encrypts straight into the blob after the nonce; the header is bound by the tag but not
    // encrypted.
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonce, &sealed_len, clear.data(), clear.size(), blob.data(),
                                               kHeader, nullptr, nonce, key->bytes.data());
    blob.resize(kHeader + kNonce + static_cast<size_t>(sealed_len));
    return blob;
  }

  Result<Bytes> unprotect(std::span<const uint8_t> blob) override {
    if (sodium_init() < 0) return Error("libsodium could not be initialised");
    // The shortest valid blob is 43 bytes, holding empty clear data; this check comes before
    // sealed_len - kTag below, which would otherwise wrap around.
    if (blob.size() < kHeader + kNonce + kTag || blob[0] != kMagic0 || blob[1] != kMagic1 || blob[2] != kVersion)
      return Error("the data is not a protected blob");
    LUMO_TRY(fs::path file, key_file());
    LUMO_TRY(auto key, read_key(file));
    if (!key) return make_error("{}: no data protection key for this user", path_utf8(file));
    const uint8_t* nonce = blob.data() + kHeader;
    const uint8_t* sealed = nonce + kNonce;
    const size_t sealed_len = blob.size() - kHeader - kNonce;
    Bytes clear(sealed_len - kTag);
    unsigned long long clear_len = 0;
    // Fails on a wrong key or on any changed byte of header, nonce, ciphertext or tag.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(clear.data(), &clear_len, nullptr, sealed, sealed_len, blob.data(),
                                                   kHeader, nonce, key->bytes.data()) != 0)
      return Error("the protected data was made for another user or has been altered");
    clear.resize(static_cast<size_t>(clear_len));
    return clear;
  }
};

}  // namespace

namespace posix {
std::unique_ptr<DataProtection> make_key_file_protection() { return std::make_unique<SodiumDataProtection>(); }
}  // namespace posix

}  // namespace lumo::platform
