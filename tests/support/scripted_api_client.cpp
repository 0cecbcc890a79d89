/*
 * Implements the scripted client. Each of get, post_json and put_bytes fills a RecordedRequest
 * with only the parts that verb carries and passes it to answer. answer appends the request to the
 * shared log and reads the current handler under one mutex, then calls that handler outside the
 * lock. requests and request_lines return copies, so tests can inspect the log while other threads
 * keep sending.
 */
#include "support/scripted_api_client.h"

#include <utility>

namespace lumo::testing {

// The first header whose name matches exactly (case-sensitive) wins; if none matches, the marker
// text is returned, so a test can compare values without a separate presence check.
std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "<absent>";
}

bool RecordedRequest::has_header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return true;
  return false;
}

ScriptedApiClient::ScriptedApiClient(Handler handler, std::string base_url)
    : base_url_(std::move(base_url)), handler_(std::move(handler)) {}

void ScriptedApiClient::set_handler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedApiClient::requests() const {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so a caller can iterate it while later requests are still being
  // appended.
  return requests_;
}

std::vector<std::string> ScriptedApiClient::request_lines() const {
  std::vector<std::string> lines;
  // Built from one requests() snapshot, so the lines all describe the same moment.
  for (const auto& r : requests()) lines.push_back(r.method + " " + r.path);
  return lines;
}

ApiResult ScriptedApiClient::get(const std::string& path) {
  RecordedRequest r;
  r.method = "GET";
  r.path = path;
  return answer(std::move(r));
}

ApiResult ScriptedApiClient::post_json(const std::string& path, const Json& value) {
  RecordedRequest r;
  r.method = "POST";
  r.path = path;
  r.json = value;
  // body keeps the compact text as it would be sent, json the value itself, so tests can check
  // either one.
  r.body = json_compact(value);
  return answer(std::move(r));
}

ApiResult ScriptedApiClient::put_bytes(const std::string& path, const std::string& content_type,
                                       const HeaderList& headers, const std::string& body) {
  RecordedRequest r;
  r.method = "PUT";
  r.path = path;
  r.content_type = content_type;
  r.headers = headers;
  r.body = body;
  return answer(std::move(r));
}

ApiResult ScriptedApiClient::answer(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The handler is copied under the lock, so a concurrent set_handler only changes the answers
    // to later requests.
    handler = handler_;
  }
  // Outside the lock, so a handler may look at what was recorded so far.
  if (!handler) return ApiResult::ok(200, Json::object());
  return handler(request);
}

}  // namespace lumo::testing
