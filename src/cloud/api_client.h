#pragma once
// The service client seam. Every request's outcome falls into one of four classes that all
// callers act on alike. ApiClient is an interface so the uploader and the account commands
// can be tested with a scripted fake; the real one (libcurl) is made by make_api_client().

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace lumo {

struct ApiResult {
  enum class Kind { Ok = 1, Unauthorized, Transient, Rejected };
  Kind kind = Kind::Transient;
  int status = 0;         // Ok, Rejected, and Transient from a status; 0 when no response arrived
  Json body;              // Ok: the parsed body (null when it was not JSON)
  std::string message;    // Transient, Rejected: the error message of the response

  static ApiResult ok(int status, Json body) { return {Kind::Ok, status, std::move(body), {}}; }
  static ApiResult unauthorized() { return {Kind::Unauthorized, 401, nullptr, {}}; }
  static ApiResult transient(std::string message, int status = 0) {
    return {Kind::Transient, status, nullptr, std::move(message)};
  }
  static ApiResult rejected(int status, std::string message) {
    return {Kind::Rejected, status, nullptr, std::move(message)};
  }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Thread-safety: one client may be shared read-only by the threads of one command; every
// method may be called concurrently.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // The resolved base URL, without a trailing '/'.
  virtual const std::string& base_url() const = 0;
  virtual ApiResult get(const std::string& path) = 0;
  virtual ApiResult post_json(const std::string& path, const Json& value) = 0;
  // Content-Type first, then Authorization (when a token is set), then `headers` in order.
  virtual ApiResult put_bytes(const std::string& path, const std::string& content_type, const HeaderList& headers,
                              const std::string& body) = 0;
};

// The libcurl client: connection reuse across requests and threads, 60 s per request, 5 s to
// connect, "lumo-cap/<version>" as User-Agent, redirects followed (http and https only),
// proxies from the standard environment variables, gzip, certificates checked against the
// system's roots. Every HTTP status comes back as a response and is classified; only a
// failure before a response is Transient with libcurl's error text. With a token, each
// request carries "Authorization: Bearer <token>"; the token is never printed or logged.
// HTTP_PROXY counts like http_proxy for plain-http addresses. At most 1 MiB of decoded body is
// kept: a longer answer aborts the transfer as Transient ("a resposta do servidor passou de
// 1 MiB; ..."). A request whose token, content type or extra header holds a control byte is
// not sent at all: Rejected with status 0.
std::shared_ptr<ApiClient> make_api_client(std::string base_url, std::optional<std::string> token);

// A client for the stored device credential (base URL resolved with resolve_base_url), or
// null when this computer is not logged in.
std::shared_ptr<ApiClient> authenticated_client();

// Sorts a received response into its class: 2xx Ok (body parsed, null when not JSON), 401
// Unauthorized, 408/429/5xx Transient, anything else Rejected; the last two carry
// response_error_message().
ApiResult classify_response(int status, std::string_view body_text);

// `error.message` of a JSON body when it is a string; else "HTTP <status> <first 200
// characters of the body>". Control characters come back escaped (printable_text), so the
// message is safe to print.
std::string response_error_message(int status, const Json& body, std::string_view body_text);

// A body as JSON: one value with optional surrounding whitespace; anything else gives null.
Json parse_body(std::string_view body_text);

}  // namespace lumo
