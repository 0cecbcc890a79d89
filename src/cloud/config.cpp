/*
 * Keeps the device credential as config.json in the config directory: the token is sealed through
 * DataProtection, hex-encoded and stored under token_dpapi beside the base URL and identity
 * fields. load_credential reverses those steps and gives nullopt at the first that fails
 * (unreadable file, bad JSON, missing or non-hex token, failed unseal, non-UTF-8 or control
 * bytes), so a damaged file reads as signed out. resolve_base_url picks the server address used to
 * build every client.
 */
#include "cloud/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"

namespace lumo {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTokenDescription = "Lumo device token";

// Accepts either case; -1 marks a non-hex character so hex_decode can reject the whole text.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

fs::path config_file(const fs::path& config_dir) { return config_dir / "config.json"; }

std::string default_base_url() { return LUMO_DEFAULT_BASE_URL; }

std::string resolve_base_url(const std::optional<std::string>& url_override, const std::optional<std::string>& stored) {
  std::string url;
  if (url_override && !url_override->empty() && valid_utf8(*url_override)) {
    url = *url_override;
  } else if (stored) {
    url = *stored;
  } else {
    url = default_base_url();
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // Each byte becomes two lowercase digits, high nibble first: 0xA5 gives "a5".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::optional<platform::Bytes> hex_decode(std::string_view text) {
  // Odd length is refused at once; an empty text decodes to an empty byte list.
  if (text.size() % 2 != 0) return std::nullopt;
  platform::Bytes out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

Result<platform::Bytes> protect_token(std::string_view token, platform::DataProtection& protection) {
  const auto* p = reinterpret_cast<const uint8_t*>(token.data());
  return protection.protect(std::span<const uint8_t>(p, token.size()), kTokenDescription);
}

Result<std::string> unprotect_token(std::span<const uint8_t> blob, platform::DataProtection& protection) {
  LUMO_TRY(platform::Bytes clear, protection.unprotect(blob));
  std::string token(clear.begin(), clear.end());
  // The cleartext buffer is zeroed once the string holds the token, so only one clear copy is
  // left.
  std::fill(clear.begin(), clear.end(), uint8_t{0});
  if (!valid_utf8(token)) return Error("o token decifrado não é UTF-8");
  // A control byte would split the Authorization header; such a token was never valid.
  if (has_control_byte(token)) return Error("o token decifrado tem caracteres de controle");
  return token;
}

std::optional<DeviceCredential> load_credential(const fs::path& config_dir, platform::DataProtection& protection) {
  auto text = read_whole_file(config_file(config_dir));
  if (!text.ok()) return std::nullopt;
  auto parsed = json_parse(*text);
  if (!parsed.ok()) return std::nullopt;
  Json config = std::move(parsed).value();
  auto hex = json_string(config, "token_dpapi");
  if (!hex) return std::nullopt;
  auto blob = hex_decode(*hex);
  if (!blob) return std::nullopt;
  auto token = unprotect_token(*blob, protection);
  if (!token.ok()) return std::nullopt;
  // A credential without base_url falls back to the default server.
  std::string base_url = json_string(config, "base_url").value_or(default_base_url());
  return DeviceCredential{std::move(base_url), std::move(token).value(), std::move(config)};
}

std::shared_ptr<ApiClient> authenticated_client(const CloudSettings& settings, platform::DataProtection& protection,
                                                const ApiClientFactory& make_client) {
  auto credential = load_credential(settings.config_dir, protection);
  if (!credential) return nullptr;
  return make_client(resolve_base_url(settings.url_override, credential->base_url), std::move(credential->token));
}

bool delete_config(const fs::path& config_dir) {
  std::error_code ec;
  // remove returns false when the file is absent, and ec is set when removal failed, so true means
  // a file was actually deleted.
  return fs::remove(config_file(config_dir), ec) && !ec;
}

Status write_config(const fs::path& dir, const Json& config) {
  std::error_code ec;
  // The directory is created first so a first login on a fresh machine can write its file.
  fs::create_directories(dir, ec);
  if (ec) return make_error("{}: {}", path_utf8(dir), ec.message());

  return replace_file(config_file(dir), json_pretty(config));
}

}  // namespace lumo
