#include "dev_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "core/paths.h"

namespace devsvc {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";

Json error_body(const std::string& message) { return Json{{"error", Json{{"message", message}}}}; }

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(lumo::json_compact(body), kJson);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, error_body(message));
}

Json parse_json_or_null(const std::string& text) {
  auto parsed = lumo::json_parse(text);
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

bool is_loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1" || addr.rfind("127.", 0) == 0;
}

// Writes through a temporary name so a reader never sees half a file.
bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path tmp = path.string() + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  fs::rename(tmp, path, ec);
  return !ec;
}

std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string extension_for(const std::string& content_type, const std::string& track) {
  if (content_type.rfind("audio/ogg", 0) == 0) return "ogg";
  if (content_type.rfind("audio/wav", 0) == 0 || content_type.rfind("audio/x-wav", 0) == 0) return "wav";
  if (content_type.rfind("video/mp4", 0) == 0) return "mp4";
  if (content_type.rfind("image/jpeg", 0) == 0) return "jpg";
  return track == "video" ? "mp4" : "bin";
}

std::string now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// Pairing codes are typed by people: no 0/O or 1/I.
constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string normalize_code(const std::string& typed) {
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return code;
}

void merge_members(Json& target, const Json& patch) {
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null())
      target.erase(it.key());
    else
      target[it.key()] = it.value();
  }
}

Json header_value_json(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return nullptr;
  return req.get_header_value(name);
}

}  // namespace

std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string random_hex(size_t bytes) {
  static std::random_device device;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xFF);
  return out;
}

DevService::DevService(Options options) : options_(std::move(options)) {
  plan_ = Json{{"code", "pro"}, {"max_minutes_month", 1200}, {"video", false}};
  org_ = Json{{"name", "Brivan Demo"}};
  user_ = Json{{"email", "ana@example.com"}, {"name", "Ana Souza"}};
  load_meetings();
  install_routes();
}

void DevService::stop() {
  {
    // The server joins its request threads; a held request must not keep one of them.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
}

int DevService::run() {
  int port = options_.port;
  if (port == 0) {
    port = server_.bind_to_any_port(options_.host);
    if (port <= 0) {
      std::cerr << "lumo-dev-service: cannot bind " << options_.host << "\n";
      return 1;
    }
  } else if (!server_.bind_to_port(options_.host, port)) {
    std::cerr << "lumo-dev-service: cannot bind " << options_.host << ":" << port << "\n";
    return 1;
  }
  const std::string host = options_.host == "0.0.0.0" ? "127.0.0.1" : options_.host;
  base_ = options_.public_url.empty() ? fmt::format("http://{}:{}", host, port) : options_.public_url;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  std::cout << "lumo-dev-service listening on " << fmt::format("http://{}:{}", host, port) << std::endl;
  return server_.listen_after_bind() ? 0 : 1;
}

void DevService::install_routes() {
  const auto api = [this](const httplib::Request& req, httplib::Response& res) { handle_api(req, res); };
  server_.Get(R"(/api/.*)", api);
  server_.Post(R"(/api/.*)", api);
  server_.Put(R"(/api/.*)", api);
  server_.Delete(R"(/api/.*)", api);

  const auto control = [this](const httplib::Request& req, httplib::Response& res) { handle_control(req, res); };
  server_.Get(R"(/control/.*)", control);
  server_.Post(R"(/control/.*)", control);
  server_.Delete(R"(/control/.*)", control);

  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server_.Get("/app", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server_.Get("/app/", [this](const httplib::Request&, httplib::Response& res) { res.set_content(app_page(), kHtml); });
  server_.Get(R"(/app/files/([A-Za-z0-9_-]+)/(system|mic|video|frames)/([0-9]+\.(ogg|wav|mp4|jpg|bin)))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const fs::path file =
                    options_.storage / "meetings" / req.matches[1].str() / req.matches[2].str() / req.matches[3].str();
                auto bytes = read_file(file);
                if (!bytes) {
                  send_error(res, 404, "arquivo não encontrado");
                  return;
                }
                static const std::map<std::string, std::string> kTypes{{"ogg", "audio/ogg"},
                                                                      {"wav", "audio/wav"},
                                                                      {"mp4", "video/mp4"},
                                                                      {"jpg", "image/jpeg"},
                                                                      {"bin", "application/octet-stream"}};
                res.set_content(*bytes, kTypes.at(req.matches[4].str()));
              });

  server_.Get("/pair", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pair_page(req.get_param_value("code"), ""), kHtml);
  });
  server_.Post("/pair/confirm", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = normalize_code(req.get_param_value("code"));
    std::string notice;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Pairing* p = find_pairing(Json{{"code", code}});
      if (p && p->state == PairState::Pending) {
        p->state = PairState::Approved;
        notice = "confirmed";
      } else {
        notice = "unknown";
      }
    }
    res.set_content(pair_page(code, notice), kHtml);
  });
}

Json DevService::request_entry(const httplib::Request& req) const {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The token itself never reaches the log; `auth` says whose it was.
    headers[lower] = lower == "authorization" ? std::string("Bearer <redacted>") : value;
  }
  Json entry{{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body_bytes", req.body.size()}};
  if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    entry["json"] = parse_json_or_null(req.body);
  }
  const std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) {
    entry["auth"] = "none";
  } else if (const Device* d = authenticate(req)) {
    entry["auth"] = "device:" + d->id;
  } else {
    entry["auth"] = "invalid";
  }
  return entry;
}

void DevService::append_log_locked(const Json& entry) {
  requests_.push_back(entry);
  std::error_code ec;
  fs::create_directories(options_.storage, ec);
  std::ofstream log(options_.storage / "requests.jsonl", std::ios::app | std::ios::binary);
  log << lumo::json_compact(entry) << "\n";
}

std::optional<Fault> DevService::take_fault(const httplib::Request& req) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (req.path.rfind(it->path_prefix, 0) != 0) continue;
    Fault f = *it;
    if (--it->count <= 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

void DevService::handle_api(const httplib::Request& req, httplib::Response& res) {
  Json entry;
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    entry = request_entry(req);
    entry["seq"] = requests_.size() + 1;
    entry["time"] = now_text();
    fault = take_fault(req);
  }
  if (fault && fault->hang) {
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t seen = releases_;
    ++held_;
    released_.wait(lock, [&] { return releases_ != seen || stopping_; });
    --held_;
  }
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  if (fault && fault->hang) {
    answer_api(req, res);
    entry["status"] = res.status;
    entry["held"] = true;
  } else if (fault && fault->drop) {
    // Headers promise a body that never comes: the client sees the connection break.
    res.set_content_provider(
        1024, kJson, [](size_t, size_t, httplib::DataSink&) { return false; });
    entry["status"] = 0;
    entry["dropped"] = true;
  } else if (fault && fault->status != 0) {
    res.status = fault->status;
    if (!fault->location.empty()) res.set_header("Location", fault->location);
    res.set_content(fault->body, fault->content_type);
    entry["status"] = fault->status;
    entry["fault"] = true;
  } else {
    answer_api(req, res);
    entry["status"] = res.status;
  }
  std::lock_guard<std::mutex> lock(mu_);
  append_log_locked(entry);
}

const DevService::Device* DevService::authenticate(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.rfind(kBearer, 0) != 0) return nullptr;
  const std::string token = header.substr(kBearer.size());
  for (const Device& d : devices_)
    if (!d.revoked && !token.empty() && d.token == token) return &d;
  return nullptr;
}

DevService::Pairing* DevService::find_pairing(const Json& selector) {
  const auto code = lumo::json_string(selector, "code");
  const auto pair_id = lumo::json_string(selector, "pair_id");
  for (auto it = pairings_.rbegin(); it != pairings_.rend(); ++it) {
    if (code && normalize_code(*code) != it->code) continue;
    if (pair_id && *pair_id != it->pair_id) continue;
    if (!code && !pair_id && it->state != PairState::Pending) continue;  // no selector: newest pending
    return &*it;
  }
  return nullptr;
}

std::string DevService::new_code() {
  for (;;) {
    std::string code;
    const std::string hex = random_hex(6);
    for (size_t i = 0; i < 6; ++i) {
      const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
      code.push_back(kCodeAlphabet[v % kCodeAlphabet.size()]);
    }
    if (!find_pairing(Json{{"code", code}})) return code;
  }
}

void DevService::store_meeting_locked(const std::string& id) {
  write_file(options_.storage / "meetings" / id / "record.json", lumo::json_pretty(meetings_[id]));
}

void DevService::load_meetings() {
  std::error_code ec;
  fs::directory_iterator it(options_.storage / "meetings", ec);
  if (ec) return;
  std::vector<std::pair<std::string, Json>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto text = read_file(it->path() / "record.json");
    if (!text) continue;
    Json record = parse_json_or_null(*text);
    if (!record.is_object() || !lumo::json_string(record, "meeting_id")) continue;
    found.emplace_back(lumo::json_string(record, "created_at").value_or(""), std::move(record));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [when, record] : found) {
    const std::string id = *lumo::json_string(record, "meeting_id");
    meeting_order_.push_back(id);
    meetings_[id] = std::move(record);
  }
}

void DevService::answer_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kChunk(R"(/api/meetings/([A-Za-z0-9_-]+)/chunks/([a-z]+)/([0-9]{1,18}))");
  static const std::regex kFrame(R"(/api/meetings/([A-Za-z0-9_-]+)/frames/([0-9]{1,18}))");
  static const std::regex kFinish(R"(/api/meetings/([A-Za-z0-9_-]+)/finish)");
  std::smatch m;
  std::lock_guard<std::mutex> lock(mu_);

  if (req.method == "POST" && req.path == "/api/pair/start") {
    Json body = parse_json_or_null(req.body);
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    Pairing p;
    p.code = new_code();
    p.pair_id = random_hex(8);
    p.poll_secret = random_hex(16);
    p.start = std::move(body);
    pairings_.push_back(p);
    return send_json(res, 200,
                     Json{{"code", p.code},
                          {"pair_id", p.pair_id},
                          {"poll_secret", p.poll_secret},
                          {"verify_url", base_ + "/pair?code=" + p.code},
                          {"expires_in", 600}});
  }
  if (req.method == "POST" && req.path == "/api/pair/poll") {
    Json body = parse_json_or_null(req.body);
    Pairing* p = nullptr;
    if (auto id = lumo::json_string(body, "pair_id")) p = find_pairing(Json{{"pair_id", *id}});
    if (!p || lumo::json_string(body, "poll_secret") != p->poll_secret)
      return send_error(res, 404, "pareamento desconhecido");
    switch (p->state) {
      case PairState::Pending:
        return send_json(res, 200, Json{{"status", "pending"}});
      case PairState::Expired:
      case PairState::Delivered:
        return send_error(res, 410, "o código expirou");
      case PairState::Approved:
        break;
    }
    Device d;
    d.id = "dev-" + random_hex(4);
    d.name = lumo::json_string(p->start, "device_name").value_or("Windows");
    d.token = random_hex(32);
    devices_.push_back(d);
    p->state = PairState::Delivered;
    p->device_id = d.id;
    Json answer{{"status", "approved"}, {"device_token", d.token}, {"device_id", d.id}, {"device_name", d.name},
                {"org", org_},         {"user", user_}};
    merge_members(answer, p->override);
    return send_json(res, 200, answer);
  }

  const Device* device = authenticate(req);
  if (!device) return send_error(res, 401, "token inválido ou revogado");

  if (req.method == "GET" && req.path == "/api/device/me") {
    return send_json(res, 200,
                     Json{{"device", Json{{"id", device->id}, {"name", device->name}}},
                          {"org", org_},
                          {"plan", plan_},
                          {"user", user_}});
  }
  if (req.method == "POST" && req.path == "/api/meetings") {
    Json body = parse_json_or_null(req.body);
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    // A create repeated by the same device with the same client_meeting_id (the engine died
    // before saving the answer, or the request went out twice) is the same meeting.
    if (const auto client_id = lumo::json_string(body, "client_meeting_id"); client_id && !client_id->empty()) {
      for (const std::string& known : meeting_order_) {
        Json& same = meetings_[known];
        if (lumo::json_string(same, "device_id") != device->id) continue;
        if (lumo::json_string(same["create"], "client_meeting_id") != *client_id) continue;
        same["create_count"] = lumo::json_uint(same, "create_count").value_or(1) + 1;
        store_meeting_locked(known);
        return send_json(res, 200, Json{{"meeting_id", known}, {"url", same["url"]}});
      }
    }
    const std::string id = "mtg-" + random_hex(6);
    const std::string url = base_ + "/app/#" + id;
    meetings_[id] = Json{{"meeting_id", id},   {"url", url},           {"create", body},
                         {"created_at", now_text()}, {"device_id", device->id}, {"chunks", Json::object()},
                         {"frames", Json::object()}, {"finish", nullptr},     {"finish_count", 0},
                         {"create_count", 1}};
    meeting_order_.push_back(id);
    store_meeting_locked(id);
    return send_json(res, 200, Json{{"meeting_id", id}, {"url", url}});
  }

  const auto owned_meeting = [&](const std::string& id) -> Json* {
    auto it = meetings_.find(id);
    if (it == meetings_.end() || lumo::json_string(it->second, "device_id") != device->id) return nullptr;
    return &it->second;
  };

  if (req.method == "PUT" && std::regex_match(req.path, m, kChunk)) {
    Json* meeting = owned_meeting(m[1].str());
    if (!meeting) return send_error(res, 404, "reunião desconhecida");
    const std::string track = m[2].str();
    if (track != "system" && track != "mic" && track != "video") return send_error(res, 404, "trilha desconhecida");
    const std::string number = m[3].str();
    const uint64_t n = std::stoull(number);
    const std::string content_type = req.get_header_value("Content-Type");
    const std::string file = fmt::format("{:06}.{}", n, extension_for(content_type, track));
    if (!write_file(options_.storage / "meetings" / m[1].str() / track / file, req.body))
      return send_error(res, 500, "não consegui gravar o bloco");
    (*meeting)["chunks"][track][std::to_string(n)] =
        Json{{"file", file},
             {"bytes", req.body.size()},
             {"content_type", content_type},
             {"start_ms", header_value_json(req, "X-Lumo-Start-Ms")},
             {"duration_ms", header_value_json(req, "X-Lumo-Duration-Ms")},
             {"speech_ratio", header_value_json(req, "X-Lumo-Speech-Ratio")}};
    store_meeting_locked(m[1].str());
    return send_json(res, 200, Json{{"ok", true}});
  }
  if (req.method == "PUT" && std::regex_match(req.path, m, kFrame)) {
    Json* meeting = owned_meeting(m[1].str());
    if (!meeting) return send_error(res, 404, "reunião desconhecida");
    const uint64_t n = std::stoull(m[2].str());
    const std::string file = fmt::format("{:08}.jpg", n);
    if (!write_file(options_.storage / "meetings" / m[1].str() / "frames" / file, req.body))
      return send_error(res, 500, "não consegui gravar o quadro");
    (*meeting)["frames"][std::to_string(n)] = Json{{"file", file},
                                                  {"bytes", req.body.size()},
                                                  {"content_type", req.get_header_value("Content-Type")},
                                                  {"w", header_value_json(req, "X-Lumo-Width")},
                                                  {"h", header_value_json(req, "X-Lumo-Height")},
                                                  {"changed", header_value_json(req, "X-Lumo-Changed")}};
    store_meeting_locked(m[1].str());
    return send_json(res, 200, Json{{"ok", true}});
  }
  if (req.method == "POST" && std::regex_match(req.path, m, kFinish)) {
    Json* meeting = owned_meeting(m[1].str());
    if (!meeting) return send_error(res, 404, "reunião desconhecida");
    Json body = parse_json_or_null(req.body);
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    (*meeting)["finish"] = body;
    (*meeting)["finish_count"] = (*meeting)["finish_count"].get<int>() + 1;
    (*meeting)["finished_at"] = now_text();
    store_meeting_locked(m[1].str());
    Json answer{{"ok", true}, {"url", (*meeting)["url"]}};
    if (!missing_.empty()) {
      answer["missing"] = missing_.front().tracks;
      if (--missing_.front().times <= 0) missing_.erase(missing_.begin());
    }
    return send_json(res, 200, answer);
  }
  send_error(res, 404, "rota desconhecida");
}

void DevService::handle_control(const httplib::Request& req, httplib::Response& res) {
  if (!is_loopback(req.remote_addr)) return send_error(res, 403, "control API is loopback-only");
  const Json body = req.body.empty() ? Json::object() : parse_json_or_null(req.body);
  if (!body.is_object() && !body.is_array()) return send_error(res, 400, "body must be a JSON object");
  const auto state_name = [](PairState s) {
    switch (s) {
      case PairState::Pending: return "pending";
      case PairState::Approved: return "approved";
      case PairState::Delivered: return "delivered";
      case PairState::Expired: return "expired";
    }
    return "?";
  };
  std::lock_guard<std::mutex> lock(mu_);
  const std::string& path = req.path;

  if (req.method == "GET" && path == "/control/pairings") {
    Json list = Json::array();
    for (const Pairing& p : pairings_)
      list.push_back(Json{{"code", p.code}, {"pair_id", p.pair_id}, {"state", state_name(p.state)},
                          {"start", p.start}, {"device_id", p.device_id.empty() ? Json(nullptr) : Json(p.device_id)}});
    return send_json(res, 200, list);
  }
  if (req.method == "POST" && (path == "/control/pairings/approve" || path == "/control/pairings/expire")) {
    Pairing* p = find_pairing(body);
    if (!p) return send_error(res, 404, "no such pairing");
    if (path.ends_with("approve")) {
      if (p->state != PairState::Pending) return send_error(res, 409, "pairing is not pending");
      p->state = PairState::Approved;
      if (body.contains("override")) p->override = body["override"];
    } else {
      p->state = PairState::Expired;
    }
    return send_json(res, 200, Json{{"code", p->code}, {"pair_id", p->pair_id}, {"state", state_name(p->state)}});
  }
  if (req.method == "POST" && path == "/control/plan") {
    merge_members(plan_, body);
    return send_json(res, 200, plan_);
  }
  if (req.method == "POST" && path == "/control/account") {
    if (body.contains("org")) org_ = body["org"];
    if (body.contains("user")) user_ = body["user"];
    return send_json(res, 200, Json{{"org", org_}, {"user", user_}});
  }
  if (req.method == "GET" && path == "/control/devices") {
    Json list = Json::array();
    for (const Device& d : devices_) list.push_back(Json{{"id", d.id}, {"name", d.name}, {"revoked", d.revoked}});
    return send_json(res, 200, list);
  }
  if (req.method == "POST" && path == "/control/devices/revoke") {
    const auto only = lumo::json_string(body, "device_id");
    int revoked = 0;
    for (Device& d : devices_) {
      if (only && d.id != *only) continue;
      if (!d.revoked) ++revoked;
      d.revoked = true;
    }
    return send_json(res, 200, Json{{"revoked", revoked}});
  }
  if (path == "/control/faults") {
    if (req.method == "DELETE") {
      faults_.clear();
      return send_json(res, 200, Json{{"faults", 0}});
    }
    if (req.method == "POST") {
      const Json list = body.is_array() ? body : Json::array({body});
      for (const Json& j : list) {
        Fault f;
        f.count = static_cast<int>(lumo::json_int(j, "count").value_or(1));
        f.method = lumo::json_string(j, "method").value_or("");
        f.path_prefix = lumo::json_string(j, "path_prefix").value_or("/api/");
        f.status = static_cast<int>(lumo::json_int(j, "status").value_or(0));
        if (auto text = lumo::json_string(j, "body")) {
          f.body = *text;
        } else if (j.contains("json")) {
          f.body = lumo::json_compact(j["json"]);
        }
        f.content_type = lumo::json_string(j, "content_type").value_or(kJson);
        f.delay_ms = static_cast<int>(lumo::json_int(j, "delay_ms").value_or(0));
        f.drop = lumo::json_bool(j, "drop").value_or(false);
        f.location = lumo::json_string(j, "location").value_or("");
        f.hang = lumo::json_bool(j, "hang").value_or(false);
        if (f.count > 0) faults_.push_back(std::move(f));
      }
      return send_json(res, 200, Json{{"faults", faults_.size()}});
    }
  }
  if (req.method == "POST" && path == "/control/release") {
    ++releases_;
    const size_t held = held_;
    released_.notify_all();
    return send_json(res, 200, Json{{"released", held}});
  }
  if (req.method == "GET" && path == "/control/held") return send_json(res, 200, Json{{"held", held_}});
  if (req.method == "POST" && path == "/control/missing") {
    Missing miss;
    miss.tracks = Json::object();
    for (const char* track : {"system", "mic", "video"})
      if (body.contains(track)) miss.tracks[track] = body[track];
    miss.times = static_cast<int>(lumo::json_int(body, "times").value_or(1));
    if (miss.times > 0) missing_.push_back(std::move(miss));
    return send_json(res, 200, Json{{"queued", missing_.size()}});
  }
  if (path == "/control/requests") {
    if (req.method == "DELETE") {
      requests_.clear();
      return send_json(res, 200, Json::array());
    }
    if (req.method == "GET") return send_json(res, 200, Json(requests_));
  }
  if (req.method == "GET" && path == "/control/meetings") {
    Json list = Json::array();
    for (const std::string& id : meeting_order_) list.push_back(meetings_[id]);
    return send_json(res, 200, list);
  }
  if (req.method == "POST" && path == "/control/shutdown") {
    send_json(res, 200, Json{{"ok", true}});
    stopping_ = true;
    released_.notify_all();
    std::thread([this] { server_.stop(); }).detach();
    return;
  }
  send_error(res, 404, "unknown control request");
}

std::string DevService::pair_page(const std::string& code, const std::string& notice) {
  const std::string shown = code.size() == 6 ? code.substr(0, 3) + "-" + code.substr(3) : code;
  std::string body;
  if (notice == "confirmed") {
    body = fmt::format(
        "<p id=\"result\" class=\"ok\">Computador conectado. O código {} foi confirmado; pode fechar esta página.</p>",
        html_escape(shown));
  } else {
    if (notice == "unknown")
      body += "<p id=\"result\" class=\"erro\">Código não encontrado ou expirado.</p>";
    body += fmt::format(
        "<form method=\"post\" action=\"/pair/confirm\">"
        "<label for=\"code\">Código mostrado no computador</label> "
        "<input id=\"code\" name=\"code\" value=\"{}\" autocomplete=\"off\" required> "
        "<button id=\"confirm\" type=\"submit\">Confirmar</button></form>",
        html_escape(shown));
  }
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Conectar computador · Brivan "
      "Lumo</title><style>body{{font-family:sans-serif;margin:3em}}.ok{{color:#070}}.erro{{color:#a00}}"
      "input{{font-size:1.4em;letter-spacing:.2em}}</style></head><body><h1>Conectar este computador</h1>{}"
      "</body></html>",
      body);
}

namespace {

// Plays each track's blocks back to back in one player, moves the shared cursor and seeks
// from a click on a timeline.
constexpr const char* kReviewScript = R"JS(
document.querySelectorAll('.review').forEach(function (review) {
  var total = Number(review.dataset.totalMs) || 1;
  var cursors = review.querySelectorAll('.cursor');
  function show(ms) {
    cursors.forEach(function (c) { c.style.left = (100 * ms / total) + '%'; });
  }
  review.querySelectorAll('.player').forEach(function (player) {
    var blocks = JSON.parse(player.dataset.blocks);
    var index = 0;
    var pendingOffset = 0;
    function load(i, offsetS, play) {
      index = i;
      pendingOffset = offsetS;
      player.dataset.index = String(i);
      player.src = blocks[i].src;
      if (play) player.play().catch(function () {});
    }
    player.addEventListener('loadedmetadata', function () {
      if (pendingOffset > 0) player.currentTime = pendingOffset;
      pendingOffset = 0;
    });
    player.addEventListener('ended', function () {
      if (index + 1 < blocks.length) load(index + 1, 0, true);
    });
    player.addEventListener('timeupdate', function () {
      show(blocks[index].start_ms + 1000 * player.currentTime);
    });
    var timeline = player.parentElement.querySelector('.timeline');
    timeline.addEventListener('click', function (e) {
      var r = timeline.getBoundingClientRect();
      var ms = total * (e.clientX - r.left) / r.width;
      for (var i = 0; i < blocks.length; i++) {
        var b = blocks[i];
        if (ms >= b.start_ms && ms < b.start_ms + b.duration_ms) {
          load(i, (ms - b.start_ms) / 1000, true);
          show(ms);
          return;
        }
      }
    });
  });
});
)JS";

double percent(double ms, double total_ms) { return total_ms > 0 ? 100.0 * ms / total_ms : 0.0; }

double member_number(const Json& obj, const char* key, double fallback) {
  if (!obj.is_object() || !obj.contains(key)) return fallback;
  const Json& v = obj[key];
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      const double d = std::stod(v.get<std::string>(), &used);
      if (used == v.get<std::string>().size()) return d;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

struct ReviewBlock {
  uint64_t n = 0;
  std::string src;
  double start_ms = 0;
  double duration_ms = 30000;
  std::optional<double> speech_ratio;
};

}  // namespace

std::string DevService::app_page() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string items;
  for (auto it = meeting_order_.rbegin(); it != meeting_order_.rend(); ++it) {
    const Json& m = meetings_[*it];
    const Json& create = m["create"];
    const std::string id = *it;
    const std::string title = lumo::json_string(create, "title")
                                  .value_or(lumo::json_string(create, "window_title").value_or("(sem título)"));
    const std::string status = m["finish"].is_null() ? "em andamento" : "finalizada";

    // Every block of every track and every frame on one time axis from the meeting's start.
    std::map<std::string, std::vector<ReviewBlock>> tracks;
    double total_ms = 1;
    for (const char* track : {"system", "mic", "video"}) {
      if (!m["chunks"].contains(track)) continue;
      auto& blocks = tracks[track];
      for (auto b = m["chunks"][track].begin(); b != m["chunks"][track].end(); ++b) {
        ReviewBlock rb;
        rb.n = std::stoull(b.key());
        rb.src = fmt::format("/app/files/{}/{}/{}", id, track, lumo::json_string(b.value(), "file").value_or(""));
        rb.start_ms = member_number(b.value(), "start_ms", static_cast<double>(rb.n - 1) * 30000.0);
        rb.duration_ms = member_number(b.value(), "duration_ms", 30000.0);
        const double ratio = member_number(b.value(), "speech_ratio", -1.0);
        if (ratio >= 0) rb.speech_ratio = ratio;
        total_ms = std::max(total_ms, rb.start_ms + rb.duration_ms);
        blocks.push_back(std::move(rb));
      }
      std::sort(blocks.begin(), blocks.end(), [](const auto& a, const auto& b) { return a.n < b.n; });
    }
    std::vector<std::pair<uint64_t, std::string>> frames;
    for (auto f = m["frames"].begin(); f != m["frames"].end(); ++f) {
      frames.emplace_back(std::stoull(f.key()), lumo::json_string(f.value(), "file").value_or(""));
      total_ms = std::max(total_ms, static_cast<double>(frames.back().first));
    }
    std::sort(frames.begin(), frames.end());

    std::string media;
    for (const char* track : {"system", "mic", "video"}) {
      auto found = tracks.find(track);
      if (found == tracks.end() || found->second.empty()) continue;
      const auto& blocks = found->second;
      Json list = Json::array();
      std::string segments, strip;
      for (const auto& b : blocks) {
        list.push_back(Json{{"src", b.src}, {"start_ms", b.start_ms}, {"duration_ms", b.duration_ms}});
        const double left = percent(b.start_ms, total_ms), width = percent(b.duration_ms, total_ms);
        segments += fmt::format("<span class=\"block\" data-n=\"{}\" style=\"left:{:.3f}%;width:{:.3f}%\" "
                                "title=\"bloco {}\"></span>",
                                b.n, left, width, b.n);
        if (std::string_view(track) != "video") {
          const double r = b.speech_ratio.value_or(0.0);
          strip += fmt::format("<span class=\"ratio\" data-n=\"{}\" data-ratio=\"{}\" style=\"left:{:.3f}%;width:{:.3f}%;"
                               "background:rgba(20,140,70,{:.3f})\" title=\"bloco {}: fala {}\">{}</span>",
                               b.n, b.speech_ratio ? fmt::format("{}", r) : std::string(), left, width,
                               0.1 + 0.9 * std::clamp(r, 0.0, 1.0), b.n,
                               b.speech_ratio ? fmt::format("{:.0f}%", 100 * r) : std::string("?"),
                               b.speech_ratio ? fmt::format("{:.0f}%", 100 * r) : std::string("?"));
        }
      }
      const bool video = std::string_view(track) == "video";
      media += fmt::format(
          "<div class=\"track\" data-track=\"{0}\"><h3>{0}</h3><{1} class=\"player\" controls preload=\"none\" "
          "src=\"{2}\" data-index=\"0\" data-blocks=\"{3}\"></{1}><div class=\"timeline\"><div class=\"cursor\"></div>"
          "{4}</div>{5}</div>",
          track, video ? "video" : "audio", blocks.front().src, html_escape(lumo::json_compact(list)), segments,
          video ? std::string() : "<div class=\"speech\">" + strip + "</div>");
    }
    std::string thumbs;
    for (const auto& [ms, file] : frames) {
      thumbs += fmt::format("<img class=\"thumb\" data-ms=\"{0}\" style=\"left:{1:.3f}%\" src=\"/app/files/{2}/frames/{3}\" "
                            "alt=\"quadro {0} ms\" title=\"{4:.1f} s\">",
                            ms, percent(static_cast<double>(ms), total_ms), id, file, static_cast<double>(ms) / 1000.0);
    }
    items += fmt::format(
        "<article class=\"meeting\" id=\"{}\"><h2 class=\"title\">{}</h2><p class=\"info\">{} · {} · início {} · "
        "{}</p><div class=\"review\" data-total-ms=\"{:.0f}\">{}<div class=\"frames\"><h3>quadros</h3>"
        "<div class=\"timeline frames-line\"><div class=\"cursor\"></div>{}</div></div></div></article>",
        html_escape(id), html_escape(title), html_escape(lumo::json_string(create, "app").value_or("?")),
        html_escape(lumo::json_string(create, "platform").value_or("?")),
        html_escape(lumo::json_string(create, "started_at").value_or("?")), status, total_ms, media, thumbs);
  }
  if (items.empty()) items = "<p id=\"empty\">Nenhuma reunião recebida ainda.</p>";
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Reuniões · Brivan Lumo</title>"
      "<style>body{{font-family:sans-serif;margin:2em;background:#fff;color:#111}}h2{{font-size:2em;margin:.3em 0}}"
      "h3{{margin:.6em 0 .2em;font-size:1em}}.meeting{{border:1px solid #ccc;padding:1em;margin:1em 0}}"
      ".player{{width:100%}}video.player{{max-height:240px}}"
      ".timeline,.speech{{position:relative;height:14px;background:#eee;margin:2px 0}}"
      ".timeline{{cursor:pointer}}.block{{position:absolute;top:0;bottom:0;border-left:1px solid #fff;"
      "background:#79a}}.ratio{{position:absolute;top:0;bottom:0;font-size:10px;color:#fff;overflow:hidden;"
      "border-left:1px solid #fff;text-align:center}}.cursor{{position:absolute;top:-2px;bottom:-2px;width:2px;"
      "background:#c00;left:0;z-index:2}}.frames-line{{height:70px}}.thumb{{position:absolute;top:2px;width:96px;"
      "border:1px solid #999}}</style></head><body><h1>Reuniões</h1>{}<script>{}</script></body></html>",
      items, kReviewScript);
}

}  // namespace devsvc
