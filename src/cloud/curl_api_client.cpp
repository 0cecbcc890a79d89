#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "cloud/curl_api_client.h"
#include "cloud/config.h"
#include "cloud/curl_library.h"
#include "core/utf8.h"
#include "core/content_types.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/environment.h"

namespace lumo {
namespace {

constexpr long kRequestTimeoutMs = 60'000;
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMessageBodyChars = 200;
// Every answer of the service is a few kilobytes; anything past this is not kept, so neither a
// huge body nor a compressed one that inflates without end can exhaust memory.
constexpr size_t kMaxBodyBytes = 1024 * 1024;

// libcurl opened and initialised once per process, by the first request.
const Status& curl_ready() {
  static const Status ready = []() -> Status {
    LUMO_TRY_STATUS(load_curl());
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Error("libcurl indisponível: curl_global_init falhou");
    return ok_status();
  }();
  return ready;
}

// One connection cache, DNS cache and TLS session cache for all requests of a client, so
// threads reuse each other's connections. libcurl asks for a lock per kind of data. Made by
// the first transfer, once libcurl is ready: a client that sends nothing never opens libcurl.
class SharedCaches {
 public:
  SharedCaches() = default;
  ~SharedCaches() {
    if (share_) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  // Null when libcurl could not make one: requests then go without shared caches.
  CURLSH* handle() {
    std::call_once(made_, [this] { make(); });
    return share_;
  }

 private:
  void make() {
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<SharedCaches*>(self)->mutexes_[index(data)].unlock();
  }
  static size_t index(curl_lock_data data) {
    const auto i = static_cast<size_t>(data);
    return i < kLocks ? i : 0;
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::once_flag made_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> mutexes_;
};

struct BodySink {
  std::string text;
  bool too_large = false;
};

// Receives the decoded body; answering short makes libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const size_t n = size * count;
  if (n > kMaxBodyBytes - sink->text.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->text.append(data, n);
  return n;
}

// libcurl reads only the lower-case http_proxy for plain-http addresses (a guard for CGI
// programs, where HTTP_PROXY can come from a request header); a desktop program has no such
// risk and its users expect the upper-case form to work as it does for other tools. NO_PROXY
// still applies to a proxy given this way.
std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  constexpr std::string_view kHttp = "http://";
  if (url.size() < kHttp.size()) return std::nullopt;
  for (size_t i = 0; i < kHttp.size(); ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))) != kHttp[i]) return std::nullopt;
  if (auto lower = platform::env_var("http_proxy"); lower && !lower->empty()) return std::nullopt;
  auto upper = platform::env_var("HTTP_PROXY");
  if (!upper || upper->empty()) return std::nullopt;
  return upper;
}

class CurlApiClient final : public ApiClient {
 public:
  CurlApiClient(std::string base_url, std::optional<std::string> token)
      : base_url_(std::move(base_url)), token_(std::move(token)) {}

  const std::string& base_url() const override { return base_url_; }

  ApiResult get(const std::string& path) override { return perform("GET", path, nullptr, {}, nullptr); }

  ApiResult get_within(const std::string& path, std::chrono::milliseconds limit) override {
    const long ms = static_cast<long>(std::clamp<int64_t>(limit.count(), 1, kRequestTimeoutMs));
    return perform("GET", path, nullptr, {}, nullptr, ms);
  }

  ApiResult post_json(const std::string& path, const Json& value) override {
    const std::string body = json_compact(value);
    return perform("POST", path, kJsonContentType.data(), {}, &body);
  }

  ApiResult put_bytes(const std::string& path, const std::string& content_type, const HeaderList& headers,
                      const std::string& body) override {
    return perform("PUT", path, content_type.c_str(), headers, &body);
  }

 private:
  // Redirects are followed here, not by libcurl, so that every one is checked: only within the
  // base URL's origin (scheme, host, port), since another host's answer would be believed (a
  // foreign account in status, a plan, what the queue deletes) and the device token would
  // follow it. A request with a body follows only the redirects that keep method and body
  // (307, 308), re-sending the body itself: on 301, 302 and 303 libcurl would repeat an upload
  // without its body (or turn the POST into a GET), and an empty upload must never count as
  // accepted. Those answers are transient failures; the caller keeps its file and tries again.
  ApiResult perform(const char* method, const std::string& path, const char* content_type, const HeaderList& extra,
                    const std::string* body, long timeout_ms = kRequestTimeoutMs) {
    if (const Status& ready = curl_ready(); !ready.ok())
      return ApiResult::transient(ApiResult::Cause::kNoHttpLibrary, ready.error().message());
    // libcurl copies header lines as given, so a CR or LF in a value (a token, a side file's
    // content type) would start a header of its own. Nothing is sent with such a value.
    if (content_type && has_control_byte(content_type)) return refused_header("Content-Type");
    if (token_ && has_control_byte(*token_)) return refused_header("Authorization");
    for (const auto& [name, value] : extra) {
      if (name.empty() || has_control_byte(name) || name.find(':') != std::string::npos) return refused_header(name);
      if (has_control_byte(value)) return refused_header(name);
    }

    std::string url = base_url_ + path;
    bool send_token = token_.has_value();
    for (long hops = 0;; ++hops) {
      Transfer t = transfer(method, url, content_type, extra, body, send_token, timeout_ms);
      if (t.too_large)
        return ApiResult::transient(
            ApiResult::Cause::kTooLarge,
            fmt::format("a resposta do servidor passou de {} MiB; transferência interrompida", kMaxBodyBytes >> 20));
      // Refused or no route: nothing listens there now, unlike a timeout or a broken answer.
      if (t.code == CURLE_COULDNT_CONNECT)
        return ApiResult::transient(ApiResult::Cause::kCannotConnect, printable_text(t.error));
      if (t.code != CURLE_OK) return ApiResult::transient(printable_text(t.error));
      if (!is_redirect(t.status)) return classify_response(static_cast<int>(t.status), t.response);
      if (body != nullptr && t.status != 307 && t.status != 308)
        return ApiResult::transient(
            fmt::format("HTTP {} (redirecionamento que repetiria o pedido sem o corpo)", t.status),
            static_cast<int>(t.status));
      // No Location: the 3xx stands as the answer.
      if (t.location.empty()) return classify_response(static_cast<int>(t.status), t.response);
      if (hops >= kMaxRedirects) return ApiResult::transient(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
      if (origin_of(t.location).empty() || origin_of(t.location) != origin_of(base_url_))
        return ApiResult::transient(
            fmt::format("HTTP {} (redirecionamento para outro servidor recusado: {})", t.status,
                        printable_text(utf8_prefix(t.location, kMessageBodyChars))),
            static_cast<int>(t.status));
      url = std::move(t.location);
    }
  }

  static bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  }

  // "scheme://host:port" with the default port filled in; "" when the URL does not parse.
  static std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      char* scheme = nullptr;
      char* host = nullptr;
      char* port = nullptr;
      if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        origin = fmt::format("{}://{}:{}", scheme, host, port);
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(u);
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
  }

  struct Transfer {
    CURLcode code = CURLE_OK;
    std::string error;     // libcurl's text when code is not CURLE_OK
    long status = 0;
    std::string response;  // the body
    std::string location;  // where a redirect points, when it was not followed
    bool too_large = false;  // the body passed the cap and the transfer was cut
  };

  Transfer transfer(const char* method, const std::string& url, const char* content_type, const HeaderList& extra,
                    const std::string* body, bool send_token, long timeout_ms) {
    Transfer t;
    CURL* curl = curl_easy_init();
    if (!curl) {
      t.code = CURLE_FAILED_INIT;
      t.error = "libcurl could not create a request";
      return t;
    }

    const std::string user_agent = std::string("lumo-cap/") + kVersion;
    const std::optional<std::string> proxy = upper_case_http_proxy(url);
    BodySink response;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_slist* header_list = nullptr;
    const auto add_header = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(header_list, line.c_str())) header_list = next;
    };
    if (content_type) add_header(std::string("Content-Type: ") + content_type);
    if (token_ && send_token) add_header("Authorization: Bearer " + *token_);
    for (const auto& [name, value] : extra) {
      // "Name;" is libcurl's way to send a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies go in one request; waiting for 100-continue only costs a round trip.
    add_header("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_.handle());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(kConnectTimeoutMs, timeout_ms));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // The base URL may come from the environment: it must not lead to file:, ftp: or anything
    // but the web (a redirect is same-origin, so it cannot either).
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (proxy) curl_easy_setopt(curl, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    if (std::string_view(method) == "GET") {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
      if (std::string_view(method) != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }

    t.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    char* location = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) t.location = location;
    curl_easy_cleanup(curl);
    curl_slist_free_all(header_list);

    t.response = std::move(response.text);
    t.too_large = response.too_large;
    if (t.code != CURLE_OK)
      t.error = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(t.code));
    return t;
  }

  static ApiResult refused_header(const std::string& name) {
    return ApiResult::rejected(
        0, fmt::format("cabeçalho {} com caractere de controle; a requisição não foi enviada", printable_text(name)));
  }

  const std::string base_url_;
  const std::optional<std::string> token_;
  SharedCaches shared_;
};

}  // namespace

std::shared_ptr<ApiClient> make_api_client(std::string base_url, std::optional<std::string> token) {
  return std::make_shared<CurlApiClient>(std::move(base_url), std::move(token));
}


Json parse_body(std::string_view body_text) {
  auto parsed = json_parse(body_text);
  if (!parsed.ok()) return nullptr;
  return std::move(parsed).value();
}

std::string response_error_message(int status, const Json& body, std::string_view body_text) {
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end()) {
      if (auto message = json_string(*it, "message")) return printable_text(*message);
    }
  }
  return fmt::format("HTTP {} {}", status, printable_text(utf8_prefix(body_text, kMessageBodyChars)));
}

ApiResult classify_response(int status, std::string_view body_text) {
  Json body = parse_body(body_text);
  if (status >= 200 && status <= 299) return ApiResult::ok(status, std::move(body));
  if (status == 401) return ApiResult::unauthorized();
  const std::string message = response_error_message(status, body, body_text);
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return ApiResult::transient(message, status);
  return ApiResult::rejected(status, message);
}

}  // namespace lumo
