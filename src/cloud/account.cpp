/*
 * Implements the account commands (pairing login, logout, status) and the identity a recording is
 * tagged with. login posts a device description to the pairing start endpoint, shows the returned
 * code, then polls roughly every three seconds until the service approves, refuses or the user
 * cancels. The approved token is sealed through DataProtection, hex-encoded and written with the
 * approval's fields as config.json. account_status and login_identity read that credential back
 * through load_credential, and account_status deletes it when the service answers 401. Names that
 * come from the service pass through printable_text before they are printed.
 */
#include "cloud/account.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <system_error>

#include "cloud/config.h"
#include "core/numbers.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/version.h"
#include "platform/file_kind.h"

namespace lumo {
namespace fs = std::filesystem;

namespace {

// Thirty steps of 100 ms give about three seconds between polls, and cancellation is checked every
// 100 ms, so Ctrl+C is noticed within one step.
constexpr int kPollWaitSteps = 30;
constexpr auto kPollStep = std::chrono::milliseconds(100);
// Real tokens are well under a kilobyte; this leaves room for any signed form while keeping
// every request's Authorization header small.
constexpr size_t kMaxTokenBytes = 8 * 1024;

// A member of a member, as text; nullopt when either is missing or not of that type.
std::optional<std::string> nested_string(const Json& obj, std::string_view outer, std::string_view inner) {
  // A non-object or a missing outer member gives nullopt, so callers can chain value_or fallbacks
  // without checking types themselves.
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(outer);
  if (it == obj.end()) return std::nullopt;
  return json_string(*it, inner);
}

// An address a browser opens: http:// or https://, nothing else (no javascript:, file: ...).
bool web_address(std::string_view url) {
  const auto starts_with = [&](std::string_view prefix) {
    if (url.size() <= prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    return true;
  };
  return starts_with("http://") || starts_with("https://");
}

// A non-object or a missing key yields JSON null, so the poll body and config.json always carry
// the key, with an explicit null instead of leaving it out.
Json member_or_null(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? Json(nullptr) : *it;
}

// The cancel check comes before each sleep, so a cancel raised before the first poll stops the
// login without waiting; the "cancelado" error is returned by login unchanged.
Status run_poll_wait(const AccountServices& services, const CancelCheck& cancelled) {
  for (int step = 0; step < kPollWaitSteps; ++step) {
    if (cancelled()) return Error("cancelado");
    services.clock.sleep_for(kPollStep);
  }
  return ok_status();
}

}  // namespace

std::string display_code(const std::string& code) {
  // Splits only a code of exactly six bytes whose byte 3 is not a UTF-8 continuation byte
  // (10xxxxxx): "ABCDEF" becomes "ABC-DEF", while "AB" followed by the two bytes of "é" and then
  // "DE" stays whole because byte 3 continues a character.
  const bool splits = code.size() == 6 && (static_cast<unsigned char>(code[3]) & 0xC0) != 0x80;
  if (!splits) return code;
  return code.substr(0, 3) + "-" + code.substr(3);
}

std::string os_text(const Result<std::string>& current_build) {
  // For example "22631" gives "Windows 11 22631" and "19045" gives "Windows 10 19045"; a read or
  // parse failure gives the fixed fallback.
  if (!current_build.ok()) return "Windows 10 0";
  auto build = parse_u32(*current_build);
  if (!build.ok()) return "Windows 10 0";
  return fmt::format("Windows {} {}", *build >= 22000 ? 11 : 10, *build);
}

std::string local_device_name(const std::optional<std::string>& computer_name) {
  // An empty name is valid UTF-8 and is therefore kept as it is.
  if (computer_name && valid_utf8(*computer_name)) return *computer_name;
  return "Windows";
}

Status login(const AccountServices& services, const CancelCheck& cancelled) {
  Console& console = services.console;
  const CloudSettings& settings = services.settings;
  // An existing credential only triggers a notice; it stays in place until write_config overwrites
  // config.json after approval, so a failed pairing leaves the old login intact.
  if (auto existing = load_credential(settings.config_dir, services.protection)) {
    const std::string name = printable_text(json_string(existing->config, "device_name").value_or("?"));
    console.err(fmt::format("já conectado como {}; um novo pareamento substitui o atual\n", name));
  }

  // The stored base URL is ignored here: pairing goes to the override when it is set, else to the
  // default server, and the client carries no token.
  const std::string base_url = resolve_base_url(settings.url_override, std::nullopt);
  const std::shared_ptr<ApiClient> client = services.make_client(base_url, std::nullopt);
  const std::string device_name = local_device_name(settings.computer_name);

  Json start_body = Json::object();
  start_body["device_name"] = device_name;
  start_body["os"] = os_text(services.read_current_build());
  start_body["version"] = kVersion;
  ApiResult start = client->post_json("/api/pair/start", start_body);
  // A failed start is never retried: transient and rejected both end the login with the service's
  // message.
  switch (start.kind) {
    case ApiResult::Kind::kOk:
      break;
    case ApiResult::Kind::kUnauthorized:
      return make_error("{} recusou o pareamento", base_url);
    case ApiResult::Kind::kTransient:
    case ApiResult::Kind::kRejected:
      return make_error("não consegui falar com {}: {}", base_url, start.message);
  }

  auto code = json_string(start.body, "code");
  if (!code) return Error("resposta sem code");
  const std::string shown_code = printable_text(display_code(*code));
  // Without a verify_url the base URL is offered, and it still has to pass web_address before it
  // is shown.
  const std::string verify_url = json_string(start.body, "verify_url").value_or(base_url);
  if (web_address(verify_url)) {
    console.out(fmt::format("\nCódigo: {}\n\nAbra {} e confirme o código.\n", shown_code, printable_text(verify_url)));
  } else {
    // Only a web address is worth opening; anything else is not shown at all.
    console.out(fmt::format("\nCódigo: {}\n\nConfirme o código no aplicativo web da sua conta.\n", shown_code));
  }
  console.err("esperando a confirmação (Ctrl+C cancela)...\n");

  Json poll_body = Json::object();
  // pair_id and poll_secret are copied back whatever their JSON type.
  poll_body["pair_id"] = member_or_null(start.body, "pair_id");
  poll_body["poll_secret"] = member_or_null(start.body, "poll_secret");

  Json approved;
  // No poll limit: the loop ends only on approval, cancellation, refusal, expiry, an unusable body
  // or an oversized answer; transient failures just wait and poll again.
  for (;;) {
    LUMO_TRY_STATUS(run_poll_wait(services, cancelled));
    ApiResult poll = client->post_json("/api/pair/poll", poll_body);
    if (poll.kind == ApiResult::Kind::kOk) {
      // An Ok answer with any other status (for example 202) or any other "status" value means
      // still pending.
      if (poll.status == 200 && json_string(poll.body, "status") == "approved") {
        approved = std::move(poll.body);
        break;
      }
      // The same answer would come again on every poll: a body that is not JSON (or is nested
      // past what is parsed) may well be the approval, and waiting cannot make it usable.
      if (poll.status == 200 && poll.body.is_null())
        return Error("o servidor respondeu ao pareamento com um JSON inválido ou aninhado demais; nada foi gravado");
      continue;
    }
    if (poll.kind == ApiResult::Kind::kUnauthorized) return Error("pareamento recusado (401)");
    if (poll.kind == ApiResult::Kind::kTransient && poll.cause == ApiResult::Cause::kTooLarge)
      return make_error("resposta do pareamento inutilizável: {}; nada foi gravado", poll.message);
    if (poll.kind == ApiResult::Kind::kTransient) {
      console.err(fmt::format("sem resposta do servidor ({}); tentando de novo\n", poll.message));
      continue;
    }
    // Apart from 410 (an expired code), every rejected status ends the login with the service's
    // message.
    if (poll.status == 410) return Error("o código expirou; rode lumo-cap login de novo");
    return make_error("pareamento recusado: {}", poll.message);
  }

  auto token = json_string(approved, "device_token");
  if (!token) return Error("aprovado sem device_token");
  // The size is checked before the control-byte scan, so an oversized token is reported by its
  // length alone.
  if (token->size() > kMaxTokenBytes)
    return make_error("o servidor enviou um device_token longo demais ({} bytes); nada foi gravado", token->size());
  // It goes into every request's Authorization header, where a CR or LF would add headers.
  if (has_control_byte(*token) || !valid_utf8(*token))
    return Error("o servidor enviou um device_token inválido (caracteres de controle); nada foi gravado");
  // Only the sealed blob is stored; the token never reaches disk in clear.
  auto sealed = protect_token(*token, services.protection);
  if (!sealed.ok()) return std::move(sealed).error();

  // Identity fields are copied from the approval as they are, so each may be null; base_url
  // records the server that paired the device.
  Json config = Json::object();
  config["base_url"] = base_url;
  config["device_id"] = member_or_null(approved, "device_id");
  config["device_name"] = member_or_null(approved, "device_name");
  config["org"] = member_or_null(approved, "org");
  // paired_at comes from the injected clock, so tests can fix it.
  config["paired_at"] = timestamp_text(services.clock.now());
  config["token_dpapi"] = hex_encode(*sealed);
  config["user"] = member_or_null(approved, "user");
  // A failed write returns before the success line, so "conectado" is printed only once
  // config.json is in place.
  LUMO_TRY_STATUS(write_config(settings.config_dir, config));

  const std::string org = nested_string(approved, "org", "name").value_or("?");
  // The user is shown by name, else by email, else "?".
  const std::string user =
      nested_string(approved, "user", "name").value_or(nested_string(approved, "user", "email").value_or("?"));
  // The device name the service confirmed is preferred over the one that was sent.
  const std::string shown_device = json_string(approved, "device_name").value_or(device_name);
  console.out(fmt::format("conectado: {} · {} · dispositivo {}\n", printable_text(org), printable_text(user),
                          printable_text(shown_device)));
  return ok_status();
}

// Any failure inside load_credential (missing file, bad JSON, a token that will not unseal) makes
// this computer count as not logged in and gives null.
Json login_identity(const CloudSettings& settings, platform::DataProtection& protection) {
  const auto credential = load_credential(settings.config_dir, protection);
  if (!credential) return nullptr;
  const Json& config = credential->config;
  const std::string org = nested_string(config, "org", "name").value_or("?");
  const std::string user =
      nested_string(config, "user", "name").value_or(nested_string(config, "user", "email").value_or("?"));
  const auto device_id = json_string(config, "device_id");
  // device_id is null when the stored value is missing or not a string.
  return Json{{"account", printable_text(org) + " · " + printable_text(user)},
              {"device_id", device_id ? Json(*device_id) : Json(nullptr)}};
}

Status logout(const AccountServices& services) {
  // delete_config reports false both when there was no file and when removal failed, so both cases
  // print the no-login message; the status is always ok.
  if (delete_config(services.settings.config_dir)) {
    services.console.out(
        "desconectado: token apagado deste computador (revogue o dispositivo no painel se não for usá-lo mais)\n");
  } else {
    services.console.out("não havia login neste computador\n");
  }
  return ok_status();
}

AccountStatus account_status(const AccountServices& services) {
  Console& console = services.console;
  auto credential = load_credential(services.settings.config_dir, services.protection);
  if (!credential) {
    console.out("sem login (lumo-cap login para conectar)\n");
    return AccountStatus::kSignedOut;
  }
  // Unlike login, status keeps the stored base URL unless an override is set.
  const std::string base_url = resolve_base_url(services.settings.url_override, credential->base_url);
  const std::shared_ptr<ApiClient> client = services.make_client(base_url, std::move(credential->token));

  ApiResult me = client->get("/api/device/me");
  switch (me.kind) {
    case ApiResult::Kind::kOk: {
      const Json& b = me.body;
      const auto text = [&](std::string_view outer, std::string_view inner) {
        return printable_text(nested_string(b, outer, inner).value_or("?"));
      };
      const Json plan = member_or_null(b, "plan");
      // The limit is printed as compact JSON, so a missing value shows as "null".
      const std::string minutes = printable_text(json_compact(member_or_null(plan, "max_minutes_month")));
      // Video counts as "sim" only when plan.video is exactly JSON true; any other value or
      // absence shows "não".
      const bool video = member_or_null(plan, "video") == Json(true);
      console.out(fmt::format("servidor:     {}\n", base_url));
      console.out(fmt::format("organização:  {}\n", text("org", "name")));
      console.out(fmt::format("usuário:      {} <{}>\n", text("user", "name"), text("user", "email")));
      console.out(fmt::format("dispositivo:  {} ({})\n", text("device", "name"), text("device", "id")));
      console.out(fmt::format("plano:        {} · {} min/mês · vídeo {}\n", text("plan", "code"), minutes,
                              video ? "sim" : "não"));
      break;
    }
    case ApiResult::Kind::kUnauthorized:
      // On 401 config.json is deleted whether or not removal succeeds, and the message tells the
      // user to log in again.
      delete_config(services.settings.config_dir);
      console.out("o token deste dispositivo foi revogado; rode lumo-cap login\n");
      break;
    case ApiResult::Kind::kTransient:
    case ApiResult::Kind::kRejected:
      console.out(fmt::format("servidor {} indisponível: {}\n", base_url, me.message));
      break;
  }
  // kSignedIn reflects that a credential was loaded, even when the service revoked it or could not
  // be reached.
  return AccountStatus::kSignedIn;
}

}  // namespace lumo
