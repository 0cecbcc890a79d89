#pragma once
// The account commands of the engine: login (device-code pairing confirmed in a browser),
// logout and status. They run on the main thread; everything they touch outside the process
// comes in through AccountServices so tests can script the service, the clock and the key.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "cloud/config.h"
#include "core/cancellation.h"
#include "core/console.h"
#include "core/error.h"
#include "platform/clock.h"
#include "platform/data_protection.h"

namespace lumo {

struct AccountServices {
  platform::DataProtection& protection;
  platform::Clock& clock;  // the poll waits and paired_at
  ApiClientFactory make_client;
  std::function<Result<std::string>()> read_current_build;
  Console& console;  // results on `out`, progress and notices on `err`
  CloudSettings settings;
};

Status login(const AccountServices& services, const CancelCheck& cancelled);
// Always succeeds.
Status logout(const AccountServices& services);
enum class AccountStatus { kSignedOut = 1, kSignedIn };
// Prints the account part of `lumo-cap status`: "sem login ..." without a credential, else
// what the service says of this device (a revoked token, 401, deletes config.json).
AccountStatus account_status(const AccountServices& services);

// A six-byte code whose fourth byte starts a character is shown as "ABC-DEF"; others as given.
std::string display_code(const std::string& code);
// "Windows <11 from build 22000 on, else 10> <build>", or "Windows 10 0" when the build
// could not be read or is not an unsigned 32-bit decimal number.
std::string os_text(const Result<std::string>& current_build);
// `computer_name` (COMPUTERNAME) when set and valid UTF-8 (even empty), else "Windows".
std::string local_device_name(const std::optional<std::string>& computer_name);

// Which login a recording is made under, as the meeting's record keeps it:
// {"device_id": <config.json's device_id or null>, "account": "<org> · <user>"}; null when
// this computer is not logged in.
Json login_identity(const CloudSettings& settings, platform::DataProtection& protection);

}  // namespace lumo
