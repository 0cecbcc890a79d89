#pragma once
// The service client seam. Every request's outcome falls into one of four classes that all
// callers act on alike. ApiClient is an interface so the uploader and the account commands
// can be tested with a scripted fake; the real one (libcurl) lives in cloud/curl_api_client.h.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace lumo {

struct ApiResult {
  enum class Kind { kOk = 1, kUnauthorized, kTransient, kRejected };
  // Why a Transient result came without a usable response, where a caller acts on it: waiting
  // cannot help without an HTTP library, and a caller with no reason to wait (flush) stops
  // when the service cannot be reached at all.
  enum class Cause { kNone = 0, kNoHttpLibrary, kCannotConnect, kTooLarge };
  Kind kind = Kind::kTransient;
  int status = 0;         // Ok, Rejected, and Transient from a status; 0 when no response arrived
  Json body;              // Ok: the parsed body (null when it was not JSON)
  std::string message;    // Transient, Rejected: the error message of the response
  Cause cause = Cause::kNone;  // Transient only

  static ApiResult ok(int status, Json body) { return {Kind::kOk, status, std::move(body), {}}; }
  static ApiResult unauthorized() { return {Kind::kUnauthorized, 401, nullptr, {}}; }
  static ApiResult transient(std::string message, int status = 0) {
    return {Kind::kTransient, status, nullptr, std::move(message)};
  }
  static ApiResult transient(Cause cause, std::string message) {
    return {Kind::kTransient, 0, nullptr, std::move(message), cause};
  }
  static ApiResult rejected(int status, std::string message) {
    return {Kind::kRejected, status, nullptr, std::move(message)};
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
  // A GET given up as a transient failure when it has no answer within `limit` (below the
  // client's own limit): for a question worth asking again soon rather than waiting on.
  // Clients without limits of their own answer it as get().
  virtual ApiResult get_within(const std::string& path, std::chrono::milliseconds limit) {
    (void)limit;
    return get(path);
  }
  virtual ApiResult post_json(const std::string& path, const Json& value) = 0;
  // Content-Type first, then Authorization (when a token is set), then `headers` in order.
  virtual ApiResult put_bytes(const std::string& path, const std::string& content_type, const HeaderList& headers,
                              const std::string& body) = 0;
};

// Makes a client for a base URL, with the device token when there is one. The engine's makes
// the libcurl client; tests script the service.
using ApiClientFactory =
    std::function<std::shared_ptr<ApiClient>(std::string base_url, std::optional<std::string> token)>;

// Makes a client for this computer's stored credential; null when it is not logged in. What
// the recording and flush use: the entry decides where the credential comes from.
using SignedInClientFactory = std::function<std::shared_ptr<ApiClient>()>;

}  // namespace lumo
