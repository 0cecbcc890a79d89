#pragma once
// Sign-in for the pages when the service listens beyond loopback: one password, kept only as
// an Argon2id hash (libsodium's crypto_pwhash_argon2id_str), and sessions as random cookies
// that the store keeps only as hashes, with their end, so they outlive a restart. The API is
// not concerned: it keeps requiring device tokens.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "store.h"

namespace devsvc {

// The Argon2id hash string ($argon2id$v=19$...) of `password`.
lumo::Result<std::string> hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

// Writes `hash` to `file` (mode 0600) through a temporary name; reads it back.
lumo::Status save_password_hash(const std::filesystem::path& file, const std::string& hash);
lumo::Result<std::string> load_password_hash(const std::filesystem::path& file);

class SignIn {
 public:
  // Seconds since the epoch.
  using Clock = std::function<int64_t()>;

  // No hash: nobody needs to sign in. Sessions go to the store given by keep_sessions_in().
  explicit SignIn(std::optional<std::string> password_hash, Clock now_s = {});

  bool required() const { return hash_.has_value(); }
  // `store` outlives this object. Without a store nobody can sign in.
  void keep_sessions_in(Store* store) { store_ = store; }
  // A new session's cookie value when `password` is right (and the session could be kept).
  std::optional<std::string> sign_in(const std::string& password);
  // Whether a Cookie header carries a session that was issued and has not ended.
  bool signed_in(const std::string& cookie_header) const;

  static constexpr const char* kCookie = "lumo_session";
  static constexpr int64_t kSessionSeconds = 30 * 24 * 3600;

 private:
  std::optional<std::string> hash_;
  Clock now_s_;
  Store* store_ = nullptr;
};

}  // namespace devsvc
