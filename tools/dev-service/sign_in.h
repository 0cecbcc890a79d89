#pragma once
// Sign-in for the pages when the service listens beyond loopback: one password, kept only as
// an Argon2id hash (libsodium's crypto_pwhash_argon2id_str), and sessions held in memory as
// random cookies (forgotten when the service stops). The API is not concerned: it keeps
// requiring device tokens.

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/error.h"

namespace devsvc {

// The Argon2id hash string ($argon2id$v=19$...) of `password`.
lumo::Result<std::string> hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

// Writes `hash` to `file` (mode 0600) through a temporary name; reads it back.
lumo::Status save_password_hash(const std::filesystem::path& file, const std::string& hash);
lumo::Result<std::string> load_password_hash(const std::filesystem::path& file);

class SignIn {
 public:
  // No hash: nobody needs to sign in.
  explicit SignIn(std::optional<std::string> password_hash) : hash_(std::move(password_hash)) {}

  bool required() const { return hash_.has_value(); }
  // A new session's cookie value when `password` is right.
  std::optional<std::string> sign_in(const std::string& password);
  // Whether a Cookie header carries a live session.
  bool signed_in(const std::string& cookie_header) const;

  static constexpr const char* kCookie = "lumo_session";

 private:
  std::optional<std::string> hash_;
  mutable std::mutex mu_;
  std::set<std::string> sessions_;
};

}  // namespace devsvc
