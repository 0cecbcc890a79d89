#include <curl/curl.h>

#include <array>
#include <mutex>

#include "cloud/curl_api_client.h"
#include "cloud/config.h"
#include "cloud/utf8.h"
#include "core/content_types.h"
#include "core/version.h"

namespace lumo {
namespace {

constexpr long kRequestTimeoutMs = 60'000;
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kMaxRedirects = 10;
constexpr size_t kMessageBodyChars = 200;

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// One connection cache, DNS cache and TLS session cache for all requests of a client, so
// threads reuse each other's connections. libcurl asks for a lock per kind of data.
class SharedCaches {
 public:
  SharedCaches() : share_(curl_share_init()) {
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &SharedCaches::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &SharedCaches::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~SharedCaches() {
    if (share_) curl_share_cleanup(share_);
  }
  SharedCaches(const SharedCaches&) = delete;
  SharedCaches& operator=(const SharedCaches&) = delete;

  CURLSH* handle() const { return share_; }

 private:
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
  CURLSH* share_;
  std::array<std::mutex, kLocks> mutexes_;
};

size_t collect_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

class CurlApiClient final : public ApiClient {
 public:
  CurlApiClient(std::string base_url, std::optional<std::string> token)
      : base_url_(std::move(base_url)), token_(std::move(token)) {}

  const std::string& base_url() const override { return base_url_; }

  ApiResult get(const std::string& path) override { return perform("GET", path, nullptr, {}, nullptr); }

  ApiResult post_json(const std::string& path, const Json& value) override {
    const std::string body = json_compact(value);
    return perform("POST", path, kJsonContentType.data(), {}, &body);
  }

  ApiResult put_bytes(const std::string& path, const std::string& content_type, const HeaderList& headers,
                      const std::string& body) override {
    return perform("PUT", path, content_type.c_str(), headers, &body);
  }

 private:
  ApiResult perform(const char* method, const std::string& path, const char* content_type, const HeaderList& extra,
                    const std::string* body) {
    if (!curl_ready()) return ApiResult::transient("libcurl could not be initialised");
    CURL* curl = curl_easy_init();
    if (!curl) return ApiResult::transient("libcurl could not create a request");

    const std::string url = base_url_ + path;
    const std::string user_agent = std::string("lumo-cap/") + kVersion;
    std::string response;
    char error_text[CURL_ERROR_SIZE] = {0};

    curl_slist* header_list = nullptr;
    const auto add_header = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(header_list, line.c_str())) header_list = next;
    };
    if (content_type) add_header(std::string("Content-Type: ") + content_type);
    if (token_) add_header("Authorization: Bearer " + *token_);
    for (const auto& [name, value] : extra) {
      // "Name;" is libcurl's way to send a header with an empty value.
      add_header(value.empty() ? name + ";" : name + ": " + value);
    }
    // Bodies go in one request; waiting for 100-continue only costs a round trip.
    add_header("Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_.handle());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Neither the base URL (it may come from the environment) nor a redirect may lead to
    // file:, ftp: or anything but the web.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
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
      // A custom method survives redirects; POST is left to libcurl so a 303 turns it into a
      // GET as browsers do.
      if (std::string_view(method) != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body ? body->data() : "");
    }

    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(header_list);

    if (code != CURLE_OK) {
      std::string message = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code));
      return ApiResult::transient(std::move(message));
    }
    return classify_response(static_cast<int>(status), response);
  }

  const std::string base_url_;
  const std::optional<std::string> token_;
  SharedCaches shared_;
};

}  // namespace

std::shared_ptr<ApiClient> make_api_client(std::string base_url, std::optional<std::string> token) {
  return std::make_shared<CurlApiClient>(std::move(base_url), std::move(token));
}

std::shared_ptr<ApiClient> authenticated_client() {
  auto credential = load_credential();
  if (!credential) return nullptr;
  return make_api_client(resolve_base_url(credential->base_url), std::move(credential->token));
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
      if (auto message = json_string(*it, "message")) return *message;
    }
  }
  return fmt::format("HTTP {} {}", status, utf8_prefix(body_text, kMessageBodyChars));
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
