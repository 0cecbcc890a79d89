/*
 * Hashes and checks the sign-in password with libsodium's Argon2id, keeps that hash in a file, and
 * issues and checks session cookies through the Store. sign_in verifies the password, draws a
 * random cookie and gives the store only its hash with an end time. signed_in hashes each session
 * cookie found in a request header and asks the store for its end. No session can be issued or
 * accepted until keep_sessions_in has supplied a store.
 */
#include "sign_in.h"

#include "dev_service.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace devsvc {
namespace fs = std::filesystem;
using lumo::make_error;

lumo::Result<std::string> hash_password(const std::string& password) {
  if (sodium_init() < 0) return make_error("libsodium não inicializou");
  char out[crypto_pwhash_argon2id_STRBYTES];
  // The interactive limits keep one hash fast enough for a single sign-in request; a nonzero
  // result means the memory limit could not be allocated.
  if (crypto_pwhash_argon2id_str(out, password.data(), password.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != 0)
    return make_error("sem memória para o hash da senha");
  return std::string(out);
}

bool verify_password(const std::string& hash, const std::string& password) {
  // The verify call reads a NUL-terminated string of at most STRBYTES including the terminator, so
  // a longer stored line is refused before it is handed over.
  if (hash.size() >= crypto_pwhash_argon2id_STRBYTES) return false;
  return crypto_pwhash_argon2id_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

lumo::Status save_password_hash(const fs::path& file, const std::string& hash) {
  std::error_code ec;
  // A failed directory creation is not reported here; it shows up as the open below failing.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  const fs::path tmp = file.string() + ".part";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("não consegui gravar {}", tmp.string());
  const std::string text = hash + "\n";
  // A short write counts as a failure.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) return make_error("não consegui gravar {}", tmp.string());
  // Renaming over the target replaces the old hash in one step, so a reader sees either the old
  // line or the new one.
  fs::rename(tmp, file, ec);
  if (ec) return make_error("não consegui gravar {}: {}", file.string(), ec.message());
  return lumo::ok_status();
}

lumo::Result<std::string> load_password_hash(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return make_error("não consegui ler {}", file.string());
  std::string line;
  // Only the first line counts; getline drops the newline that save_password_hash appended.
  std::getline(in, line);
  if (line.rfind("$argon2id$", 0) != 0) return make_error("{} não contém um hash Argon2id", file.string());
  return line;
}

namespace {

// The store keeps a cookie only as its BLAKE2b-256 digest: 256 random bits need no slow hash.
std::string cookie_hash(const std::string& cookie) { return secret_hash(cookie); }

}  // namespace

SignIn::SignIn(std::optional<std::string> password_hash, Clock now_s)
    : hash_(std::move(password_hash)), now_s_(std::move(now_s)) {
  // Without an injected clock, wall-clock seconds since the epoch are used.
  if (!now_s_)
    now_s_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::optional<std::string> SignIn::sign_in(const std::string& password) {
  // With no password configured this never succeeds, and required() is false, so nobody is asked
  // to sign in.
  if (!hash_ || !store_ || !verify_password(*hash_, password)) return std::nullopt;
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  std::string cookie;
  // The 32 bytes become 64 lowercase hex characters; for example, byte 0x0a gives "0a".
  for (unsigned char b : bytes) cookie += fmt::format("{:02x}", b);
  const int64_t now = now_s_();
  (void)store_->drop_sessions_ended_by(now);  // housekeeping; a failure here costs nothing
  // The session ends kSessionSeconds (2,592,000 s) after now. If the store cannot keep it, no
  // cookie is handed out.
  if (auto kept = store_->put_session(cookie_hash(cookie), now + kSessionSeconds); !kept.ok()) return std::nullopt;
  return cookie;
}

bool SignIn::signed_in(const std::string& cookie_header) const {
  if (!store_) return false;
  const std::string key = std::string(kCookie) + "=";
  size_t pos = 0;
  // Splits on ';' and skips leading spaces, so "a=1; lumo_session=ab" yields "a=1" and then
  // "lumo_session=ab".
  while (pos < cookie_header.size()) {
    size_t end = cookie_header.find(';', pos);
    if (end == std::string::npos) end = cookie_header.size();
    std::string part = cookie_header.substr(pos, end - pos);
    const size_t first = part.find_first_not_of(' ');
    part = first == std::string::npos ? "" : part.substr(first);
    // An empty value is ignored. If the name appears more than once, each value is checked and any
    // live one is enough.
    if (part.rfind(key, 0) == 0 && part.size() > key.size()) {
      auto ends = store_->session_expiry(cookie_hash(part.substr(key.size())));
      // A store error counts as not signed in. The end must be strictly after now, which matches
      // drop_sessions_ended_by removing ends at or before now.
      if (ends.ok() && *ends && **ends > now_s_()) return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace devsvc
