#pragma once
// The engine's config.json and the device credential.
//
// Nothing here reads the environment: the entry reads the configuration folder, LUMO_URL and
// COMPUTERNAME once and hands them in (CloudSettings). Nothing is created here but by
// write_config. config.json is written only by a successful login (through a
// temporary file and a rename, so a failed write keeps the earlier connection) and read
// afresh by every user; a missing, half-written or damaged file simply means "not connected".
//
// The clear device token lives only in DeviceCredential for the duration of one command and
// goes nowhere but the Authorization header: never print, log or store it.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "core/error.h"
#include "core/json.h"
#include "platform/data_protection.h"

namespace lumo {

// What the account and the upload need from the environment, read once by the entry.
struct CloudSettings {
  std::filesystem::path config_dir;          // config_dir() (platform/data_folders.h)
  std::optional<std::string> url_override;   // LUMO_URL
  std::optional<std::string> computer_name;  // COMPUTERNAME
};

// <config_dir>/config.json.
std::filesystem::path config_file(const std::filesystem::path& config_dir);

// The built-in service base address (build setting LUMO_DEFAULT_BASE_URL).
std::string default_base_url();

// `url_override` (LUMO_URL) when it is set, valid UTF-8 and not empty; else `stored`; else the
// built-in default. Every trailing '/' is removed (so "///" gives "").
std::string resolve_base_url(const std::optional<std::string>& url_override, const std::optional<std::string>& stored);

struct DeviceCredential {
  std::string base_url;  // config.json's base_url as stored (untrimmed), or the built-in default
  std::string token;     // the clear device token
  Json config;           // the whole parsed config.json, for callers that show the account
};

// The credential from config.json; nullopt means not logged in. Every failure (missing or
// damaged file, token not protected for this user, not UTF-8, a control byte in the token)
// gives nullopt silently.
std::optional<DeviceCredential> load_credential(const std::filesystem::path& config_dir,
                                               platform::DataProtection& protection);

// A client for the stored device credential (base URL resolved with resolve_base_url), or
// null when this computer is not logged in.
std::shared_ptr<ApiClient> authenticated_client(const CloudSettings& settings, platform::DataProtection& protection,
                                                const ApiClientFactory& make_client);

// Removes config.json. True only when it existed and was removed; every error is dropped.
// Called by logout and by whoever receives HTTP 401 on an authenticated request.
bool delete_config(const std::filesystem::path& config_dir);

// Creates the configuration directory (with parents) and replaces config.json with `config`
// (pretty, sorted keys) in one step. The error carries the system's text.
Status write_config(const std::filesystem::path& config_dir, const Json& config);

// The device token sealed for the current user, and back (description "Lumo device token").
Result<platform::Bytes> protect_token(std::string_view token, platform::DataProtection& protection);
Result<std::string> unprotect_token(std::span<const uint8_t> blob, platform::DataProtection& protection);

// Lowercase hexadecimal, two digits per byte.
std::string hex_encode(std::span<const uint8_t> bytes);
// Consecutive pairs of hex digits (either case); nullopt for odd length or a non-hex pair.
std::optional<platform::Bytes> hex_decode(std::string_view text);

}  // namespace lumo
