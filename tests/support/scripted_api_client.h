#pragma once
// A scripted stand-in for the service client: records every request and answers each one
// through a handler the test supplies (by default: 200 with an empty object).

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"

namespace lumo::testing {

struct RecordedRequest {
  std::string method;  // "GET", "POST", "PUT"
  std::string path;
  std::string content_type;  // PUT only
  HeaderList headers;        // PUT only
  std::string body;          // PUT: the bytes; POST: the JSON text (compact)
  Json json;                 // POST: the value sent

  // The value of a header, or "<absent>".
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class ScriptedApiClient : public ApiClient {
 public:
  using Handler = std::function<ApiResult(const RecordedRequest&)>;

  explicit ScriptedApiClient(Handler handler = {}, std::string base_url = "http://127.0.0.1:1");

  void set_handler(Handler handler);
  std::vector<RecordedRequest> requests() const;
  // "POST /api/meetings", "PUT /api/meetings/m1/chunks/system/1", ...
  std::vector<std::string> request_lines() const;

  const std::string& base_url() const override { return base_url_; }
  ApiResult get(const std::string& path) override;
  ApiResult post_json(const std::string& path, const Json& value) override;
  ApiResult put_bytes(const std::string& path, const std::string& content_type, const HeaderList& headers,
                      const std::string& body) override;

 private:
  ApiResult answer(RecordedRequest request);

  std::string base_url_;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace lumo::testing
