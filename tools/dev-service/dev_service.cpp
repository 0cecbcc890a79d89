/*
 * Runs a development HTTP service on cpp-httplib. It pairs devices through short typed codes,
 * takes meeting uploads (audio and video blocks, JPEG frames) from devices holding a bearer token,
 * and serves a playback page, its JSON, stored files and downloads. A loopback-only control API
 * lets tests approve pairings, change account answers, inject faults, hold and release requests
 * and read the request log. The constructor opens the SQLite store, loads devices and pairings
 * into memory and installs routes; run then binds and listens. mu_ guards the in-memory devices,
 * pairings, faults, missing-track queue, request log and hold counters, while meeting data goes
 * through the store's own lock.
 */
#include "dev_service.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "app.h"
#include "core/paths.h"
#include "media.h"

namespace devsvc {
namespace fs = std::filesystem;

namespace {

constexpr const char* kJson = "application/json";
constexpr const char* kHtml = "text/html; charset=utf-8";

// Every error answer has the shape {"error":{"message":...}}, so clients read one member whatever
// the status.
Json error_body(const std::string& message) { return Json{{"error", Json{{"message", message}}}}; }

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(lumo::json_compact(body), kJson);
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, error_body(message));
}

// Empty or malformed text becomes JSON null, so callers only need to check is_object (or a member
// lookup) to reject it.
Json parse_json_or_null(const std::string& text) {
  auto parsed = lumo::json_parse(text);
  return parsed.ok() ? std::move(parsed).value() : Json(nullptr);
}

bool is_loopback(const std::string& addr) {
  return addr == "127.0.0.1" || addr == "::1" || addr == "::ffff:127.0.0.1" || addr.rfind("127.", 0) == 0;
}

// Reads the whole file into memory in binary mode; nullopt only when the file cannot be opened.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file extension of a block of `track` sent as `content_type`; empty when the type is not
// one that track carries.
std::string extension_for(const std::string& content_type, const std::string& track) {
  // Matches the media type exactly or followed by parameters, so "audio/ogg; codecs=opus" gives
  // ogg while "audio/oggx" gives nothing.
  const auto is = [&](std::string_view type) {
    return content_type.rfind(type, 0) == 0 &&
           (content_type.size() == type.size() || content_type[type.size()] == ';' || content_type[type.size()] == ' ');
  };
  // The video track accepts only mp4, and the audio tracks only ogg or wav; an empty result
  // becomes a 415 answer in the chunk route.
  if (track == "video") return is("video/mp4") ? "mp4" : "";
  if (is("audio/ogg")) return "ogg";
  if (is("audio/wav") || is("audio/x-wav")) return "wav";
  return "";
}

// Block numbers and frame times are file names of fixed width (NNNNNN, NNNNNNNN).
constexpr uint64_t kMaxBlockNumber = 999999;
// Eight digits of milliseconds allow frames up to about 27.7 hours into a meeting.
constexpr uint64_t kMaxFrameMs = 99999999;
// Longer ids are treated as unknown before the store is queried.
constexpr size_t kMaxMeetingIdLength = 64;

// Formats the current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ; used for log entries and meeting
// creation and finish times.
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

// Drops dashes and spaces and upper-cases the rest, so "abc-d2f" and "ABC D2F" both become
// "ABCD2F"; length and alphabet are not checked here.
std::string normalize_code(const std::string& typed) {
  std::string code;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    code.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return code;
}

// Shallow merge: each member of the patch replaces the target's, and a null member removes it.
// Patching {"code":"pro","video":false} with {"video":true,"code":null} gives {"video":true}. A
// non-object patch changes nothing.
void merge_members(Json& target, const Json& patch) {
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_null())
      target.erase(it.key());
    else
      target[it.key()] = it.value();
  }
}

// Absent headers become JSON null; present ones are kept as the raw header string, not parsed as
// numbers.
Json header_value_json(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return nullptr;
  return req.get_header_value(name);
}

}  // namespace

// Escapes the five HTML-significant characters so user-supplied text is usable both in element
// text and in quoted attribute values.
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

// BLAKE2b without a key, 32 bytes, written as 64 lowercase hex digits. Tokens and poll secrets are
// kept only in this form, and checks hash the presented value and compare. Requires sodium_init,
// which the constructor calls.
std::string secret_hash(const std::string& secret) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     nullptr, 0);
  std::string out;
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Returns 2*bytes hex digits, one byte taken from each random_device call; the mutex serialises
// the shared static device across request threads.
std::string random_hex(size_t bytes) {
  static std::random_device device;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::string out;
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", device() & 0xFF);
  return out;
}

// Account answers start from fixed defaults that the control API can replace. An open failure is
// stored in open_error_ instead of thrown; routes are still installed, and run reports the error
// and returns 1.
DevService::DevService(Options options) : options_(std::move(options)), sign_in_(options_.password_hash) {
  plan_ = Json{{"code", "pro"}, {"max_minutes_month", 1200}, {"video", false}};
  org_ = Json{{"name", "Brivan Demo"}};
  user_ = Json{{"email", "ana@example.com"}, {"name", "Ana Souza"}};
  if (sodium_init() < 0) {
    open_error_ = "libsodium não inicializou";
  } else if (auto opened = open_sqlite_store(options_.storage); !opened.ok()) {
    open_error_ = fmt::format("{:#}", opened.error());
  } else {
    store_ = std::move(opened).value();
    sign_in_.keep_sessions_in(store_.get());
    if (auto loaded = load_state(); !loaded.ok()) open_error_ = fmt::format("{:#}", loaded.error());
  }
  // Bodies larger than the configured limit are refused by the server before any handler runs.
  server_.set_payload_max_length(options_.max_body_bytes);
  // An answer goes out as headers then body: with Nagle's algorithm the body would wait for
  // the client's delayed ACK, 40 ms on every request.
  server_.set_tcp_nodelay(true);
  install_routes();
}

// Rebuilds the in-memory device and pairing lists from the store, keeping the store's order, which
// find_pairing relies on when it searches from the end. An unrecognised state text loads as
// Pending.
Status DevService::load_state() {
  LUMO_TRY(auto devices, store_->devices());
  for (DeviceRow& row : devices) devices_.push_back(Device{row.id, row.name, row.os, row.token_hash, row.revoked});
  LUMO_TRY(auto pairings, store_->pairings());
  for (PairingRow& row : pairings) {
    Pairing p;
    p.code = row.code;
    p.pair_id = row.pair_id;
    p.poll_secret_hash = row.poll_secret_hash;
    p.start = std::move(row.start);
    p.override = std::move(row.override);
    p.state = row.state == "approved"    ? PairState::Approved
              : row.state == "delivered" ? PairState::Delivered
              : row.state == "expired"   ? PairState::Expired
                                         : PairState::Pending;
    p.device_id = row.device_id;
    pairings_.push_back(std::move(p));
  }
  return lumo::ok_status();
}

// Caller holds mu_. kNames follows the PairState order Pending, Approved, Delivered, Expired,
// matching the names load_state maps back. A failed write is only logged, so memory keeps the
// change.
void DevService::save_pairing_locked(const Pairing& p) {
  static constexpr const char* kNames[] = {"pending", "approved", "delivered", "expired"};
  auto saved = store_->put_pairing(PairingRow{p.code, p.pair_id, p.poll_secret_hash,
                                              kNames[static_cast<int>(p.state)], p.start, p.override, p.device_id});
  if (!saved.ok()) std::cerr << "lumo-dev-service: " << fmt::format("{:#}", saved.error()) << "\n";
}

void DevService::save_device_locked(const Device& d) {
  auto saved = store_->put_device(DeviceRow{d.id, d.name, d.os, d.token_hash, d.revoked});
  if (!saved.ok()) std::cerr << "lumo-dev-service: " << fmt::format("{:#}", saved.error()) << "\n";
}

// stopping_ is set under mu_ so a held request's wait predicate sees it, then waiters are woken
// before the server stops.
void DevService::stop() {
  {
    // The server joins its request threads; a held request must not keep one of them.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  released_.notify_all();
  server_.stop();
}

// Binding happens here rather than in the constructor; a port of 0 asks the system for any free
// port.
int DevService::run() {
  if (!open_error_.empty()) {
    std::cerr << "lumo-dev-service: " << open_error_ << "\n";
    return 1;
  }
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

// Pages for peers beyond loopback need a session; a page asked for without one leads to the
// sign-in form, anything else (files, forms) answers 401. The API and the control API have
// their own rules.
bool DevService::gate_pages(const httplib::Request& req, httplib::Response& res) {
  // Runs before routing for every request; true means the gate already answered. With no password
  // required or a local peer, nothing is gated.
  if (!sign_in_.required() || is_loopback(req.remote_addr)) return false;
  const std::string& path = req.path;
  if (path.rfind("/api/", 0) == 0 || path.rfind("/control/", 0) == 0 || path == "/signin") return false;
  if (sign_in_.signed_in(req.get_header_value("Cookie"))) return false;
  // The redirect carries the full target with its query, so /pair?code=ABC returns to the same
  // code after signing in.
  if (req.method == "GET" && (path == "/" || path == "/app" || path == "/app/" || path == "/pair")) {
    const std::string target = req.target.empty() ? path : req.target;
    res.set_redirect("/signin?next=" + httplib::detail::encode_query_param(target), 303);
    return true;
  }
  send_error(res, 401, "entre com a senha em /signin");
  return true;
}

// next is escaped into the hidden field; the doubled braces are fmt's escape for the literal CSS
// braces.
std::string DevService::sign_in_page(const std::string& next, bool wrong) {
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Entrar · Brivan Lumo</title>"
      "<style>body{{font-family:system-ui,sans-serif;margin:0;padding:2rem 1rem;color:#111}}main{{max-width:24rem;"
      "margin:auto}}label,input,button{{display:block;width:100%;box-sizing:border-box;font-size:1.1rem}}"
      "input{{padding:.7rem;margin:.4rem 0 1rem}}button{{padding:.9rem;min-height:48px;background:#1558d6;color:#fff;"
      "border:0;border-radius:6px}}.erro{{color:#a00}}</style></head><body><main><h1>Entrar</h1>{}"
      "<form method=\"post\" action=\"/signin\"><input type=\"hidden\" name=\"next\" value=\"{}\">"
      "<label for=\"password\">Senha do serviço</label><input id=\"password\" name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required autofocus><button id=\"signin\" type=\"submit\">Entrar</button>"
      "</form></main></body></html>",
      wrong ? "<p id=\"result\" class=\"erro\">Senha incorreta.</p>" : "", html_escape(next));
}

// Registers handlers; the pre-routing gate runs first on every request.
void DevService::install_routes() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return gate_pages(req, res) ? httplib::Server::HandlerResponse::Handled
                                : httplib::Server::HandlerResponse::Unhandled;
  });
  // Only paths of this service are followed after signing in.
  const auto safe_next = [](const std::string& next) {
    // Accepts only a path with a single leading slash: "//host" and "/\host" name another host in
    // browsers, and a bare "/" is too short, all giving "/app/".
    return next.size() > 1 && next[0] == '/' && next[1] != '/' && next[1] != '\\' ? next : std::string("/app/");
  };
  server_.Get("/signin", [this, safe_next](const httplib::Request& req, httplib::Response& res) {
    res.set_content(sign_in_page(safe_next(req.get_param_value("next")), false), kHtml);
  });
  server_.Post("/signin", [this, safe_next](const httplib::Request& req, httplib::Response& res) {
    const std::string next = safe_next(req.get_param_value("next"));
    // With no password configured, posting the form just follows next.
    if (!sign_in_.required()) return res.set_redirect(next, 303);
    auto cookie = sign_in_.sign_in(req.get_param_value("password"));
    if (!cookie) {
      res.status = 401;
      return res.set_content(sign_in_page(next, true), kHtml);
    }
    // The cookie lives for the session length, is hidden from scripts and is not sent on
    // cross-site requests.
    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; SameSite=Strict", SignIn::kCookie,
                                             *cookie, SignIn::kSessionSeconds));
    res.set_redirect(next, 303);
  });
  // All device API methods go through handle_api, which logs the request and applies injected
  // faults before answering.
  const auto api = [this](const httplib::Request& req, httplib::Response& res) { handle_api(req, res); };
  server_.Get(R"(/api/.*)", api);
  server_.Post(R"(/api/.*)", api);
  server_.Put(R"(/api/.*)", api);
  server_.Delete(R"(/api/.*)", api);

  // The control API has no PUT route; handle_control itself refuses non-local peers.
  const auto control = [this](const httplib::Request& req, httplib::Response& res) { handle_control(req, res); };
  server_.Get(R"(/control/.*)", control);
  server_.Post(R"(/control/.*)", control);
  server_.Delete(R"(/control/.*)", control);

  server_.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  server_.Get("/app", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/app/"); });
  // /app/api and /app/download are not under /api/, so the sign-in gate covers them and no device
  // token is asked.
  server_.Get("/app/", [](const httplib::Request&, httplib::Response& res) { res.set_content(app_shell(), kHtml); });
  server_.Get(R"(/app/api/.*)", [this](const httplib::Request& req, httplib::Response& res) { answer_app_api(req, res); });
  server_.Get(R"(/app/download/.*)",
              [this](const httplib::Request& req, httplib::Response& res) { answer_download(req, res); });
  // The pattern limits the id and file name before the store is asked, and group 4 is always one
  // of the five keys of kTypes, so at() finds it.
  server_.Get(R"(/app/files/([A-Za-z0-9_-]+)/(system|mic|video|frames)/([0-9]+\.(ogg|wav|mp4|jpg|bin)))",
              [this](const httplib::Request& req, httplib::Response& res) {
                // Only a file a committed row names is served: never a blob of an upload that
                // did not finish.
                auto file = store_->blob(req.matches[1].str(), req.matches[2].str(), req.matches[3].str());
                std::optional<std::string> bytes;
                // A store error, an unknown name and an unreadable file all end as the same 404.
                if (file.ok() && *file) bytes = read_file(**file);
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

  // Shows the form pre-filled with the code from the query, plus the requesting device when that
  // code is pending.
  server_.Get("/pair", [this](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pair_page(req.get_param_value("code"), ""), kHtml);
  });
  // Only a pending pairing is approved; an unknown code or any other state shows the "unknown"
  // notice.
  server_.Post("/pair/confirm", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string code = normalize_code(req.get_param_value("code"));
    std::string notice;
    {
      // The lock is released before pair_page is called, because pair_page takes mu_ itself.
      std::lock_guard<std::mutex> lock(mu_);
      Pairing* p = find_pairing(Json{{"code", code}});
      if (p && p->state == PairState::Pending) {
        p->state = PairState::Approved;
        save_pairing_locked(*p);
        notice = "confirmed";
      } else {
        notice = "unknown";
      }
    }
    res.set_content(pair_page(code, notice), kHtml);
  });
}

// Caller holds mu_, since authenticate reads devices_. Builds the log entry: lower-cased headers
// without httplib's address entries, the body size, the parsed JSON for JSON bodies, and whose
// token was used.
Json DevService::request_entry(const httplib::Request& req) const {
  Json headers = Json::object();
  for (const auto& [name, value] : req.headers) {
    // Headers differing only in case share one lower-cased key, so the later value wins.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The token itself never reaches the log; `auth` says whose it was.
    headers[lower] = lower == "authorization" ? std::string("Bearer <redacted>") : value;
  }
  Json entry{{"method", req.method}, {"path", req.path}, {"headers", headers}, {"body_bytes", req.body.size()}};
  // Only bodies sent as JSON are parsed into the entry; an unparseable one is logged as null.
  if (req.get_header_value("Content-Type").rfind("application/json", 0) == 0) {
    entry["json"] = parse_json_or_null(req.body);
    // Like the token, the poll secret is a credential until its pairing is delivered.
    if (entry["json"].is_object() && entry["json"].contains("poll_secret")) entry["json"]["poll_secret"] = "<redacted>";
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

// Caller holds mu_. The entry is kept in memory for /control/requests and appended as one compact
// JSON line to requests.jsonl; write errors are ignored.
void DevService::append_log_locked(const Json& entry) {
  requests_.push_back(entry);
  std::error_code ec;
  fs::create_directories(options_.storage, ec);
  std::ofstream log(options_.storage / "requests.jsonl", std::ios::app | std::ios::binary);
  log << lumo::json_compact(entry) << "\n";
}

// Caller holds mu_. The first fault in insertion order whose method (empty matches any) and path
// prefix match is used; its count drops by one and it is removed at zero, so count 2 affects
// exactly two requests. The returned copy keeps the count from before the drop.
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

// The entry and fault are taken together under mu_, but the entry is logged only after the answer,
// so it can record status and fault flags.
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
  // A held request waits until a release issued after it began or until the service stops.
  if (fault && fault->hang) {
    std::unique_lock<std::mutex> lock(mu_);
    // Remembering releases_ means a release sent before this request arrived does not free it; any
    // later release frees all current holders at once.
    const uint64_t seen = releases_;
    ++held_;
    released_.wait(lock, [&] { return releases_ != seen || stopping_; });
    --held_;
  }
  // The delay runs after a hold ends; a fault with only delay_ms set falls through to the normal
  // answer below.
  if (fault && fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
  // Precedence is hang, then drop, then an injected status; a held request gets the real answer
  // once released.
  if (fault && fault->hang) {
    answer_api(req, res);
    entry["status"] = res.status;
    entry["held"] = true;
  } else if (fault && fault->drop) {
    // Headers promise a body that never comes: the client sees the connection break.
    res.set_content_provider(
        1024, kJson, [](size_t, size_t, httplib::DataSink&) { return false; });
    // Status 0 in the log marks that no complete answer reached the client.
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

// Needs the exact, case-sensitive "Bearer " prefix and a non-empty token, which is hashed and
// matched against non-revoked devices. The pointer points into devices_ and is valid only while
// mu_ is held and the vector does not grow.
const DevService::Device* DevService::authenticate(const httplib::Request& req) const {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.rfind(kBearer, 0) != 0) return nullptr;
  const std::string token = header.substr(kBearer.size());
  if (token.empty()) return nullptr;
  const std::string hash = secret_hash(token);
  for (const Device& d : devices_)
    if (!d.revoked && d.token_hash == hash) return &d;
  return nullptr;
}

// Caller holds mu_. Searches newest first; when both code and pair_id are given both must match,
// and the code is normalised, so "abc-def" finds "ABCDEF". With neither, the newest pending
// pairing is returned.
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

// Caller holds mu_. Each of six random bytes picks one of the alphabet's 32 characters by
// remainder; 256 is a multiple of 32, so each character is equally likely. Byte 0x4B is 75, and 75
// % 32 = 11 gives 'M'. It retries until no stored pairing has the code.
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

// Holds mu_ for the pairing and device-info answers; meeting requests give it up before reaching
// the store.
void DevService::answer_api(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock<std::mutex> lock(mu_);

  if (req.method == "POST" && req.path == "/api/pair/start") {
    Json body = parse_json_or_null(req.body);
    // Any JSON object is accepted and kept whole as the pairing's start data, later shown on the
    // pair page and used for the device name.
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    Pairing p;
    p.code = new_code();
    p.pair_id = random_hex(8);
    // The poll secret is returned only in this answer; afterwards only its hash exists.
    const std::string poll_secret = random_hex(16);
    p.poll_secret_hash = secret_hash(poll_secret);
    p.start = std::move(body);
    pairings_.push_back(p);
    save_pairing_locked(p);
    return send_json(res, 200,
                     Json{{"code", p.code},
                          {"pair_id", p.pair_id},
                          {"poll_secret", poll_secret},
                          {"verify_url", base_ + "/pair?code=" + p.code},
                          {"expires_in", 600}});
  }
  // An unknown pair_id and a wrong or missing secret get the same 404.
  if (req.method == "POST" && req.path == "/api/pair/poll") {
    Json body = parse_json_or_null(req.body);
    Pairing* p = nullptr;
    if (auto id = lumo::json_string(body, "pair_id")) p = find_pairing(Json{{"pair_id", *id}});
    const auto secret = lumo::json_string(body, "poll_secret");
    if (!p || !secret || secret_hash(*secret) != p->poll_secret_hash)
      return send_error(res, 404, "pareamento desconhecido");
    switch (p->state) {
      case PairState::Pending:
        return send_json(res, 200, Json{{"status", "pending"}});
      case PairState::Expired:
      case PairState::Delivered:
        // Delivered counts like expired, so a token is handed out at most once per pairing.
        return send_error(res, 410, "o código expirou");
      case PairState::Approved:
        break;
    }
    // Approval is turned into a device here, on the first poll that sees it, and the pairing moves
    // to Delivered in the same step.
    Device d;
    d.id = "dev-" + random_hex(4);
    d.name = lumo::json_string(p->start, "device_name").value_or("Windows");
    d.os = lumo::json_string(p->start, "os").value_or("");
    // 32 random bytes, returned as a 64-digit hex token; the device keeps only its hash.
    const std::string token = random_hex(32);
    d.token_hash = secret_hash(token);
    devices_.push_back(d);
    save_device_locked(d);
    p->state = PairState::Delivered;
    p->device_id = d.id;
    save_pairing_locked(*p);
    Json answer{{"status", "approved"}, {"device_token", token}, {"device_id", d.id}, {"device_name", d.name},
                {"org", org_},         {"user", user_}};
    // The override set at approval is merged last, so control can replace answer members or remove
    // them with null.
    merge_members(answer, p->override);
    return send_json(res, 200, answer);
  }

  // Every route below needs a valid, non-revoked device token.
  const Device* device = authenticate(req);
  if (!device) return send_error(res, 401, "token inválido ou revogado");

  if (req.method == "GET" && req.path == "/api/device/me") {
    return send_json(res, 200,
                     Json{{"device", Json{{"id", device->id}, {"name", device->name}}},
                          {"org", org_},
                          {"plan", plan_},
                          {"user", user_}});
  }
  // Meetings live in the store, which has its own lock: uploads do not wait for each other
  // here while their blobs are written.
  const std::string device_id = device->id;
  // The id was copied first because the device pointer refers into devices_ and is not valid once
  // mu_ is released.
  lock.unlock();
  answer_meeting_api(req, res, device_id);
}

// Runs without mu_ except for the missing-track queue at finish; meetings, blocks and frames are
// read and written through the store.
void DevService::answer_meeting_api(const httplib::Request& req, httplib::Response& res,
                                    const std::string& device_id) {
  // At most 18 digits keeps every matched number below 2^64, so stoull cannot overflow.
  static const std::regex kChunk(R"(/api/meetings/([A-Za-z0-9_-]+)/chunks/([a-z]+)/([0-9]{1,18}))");
  static const std::regex kFrame(R"(/api/meetings/([A-Za-z0-9_-]+)/frames/([0-9]{1,18}))");
  static const std::regex kFinish(R"(/api/meetings/([A-Za-z0-9_-]+)/finish)");
  std::smatch m;
  const auto failed = [&](const lumo::Error& e) {
    std::cerr << "lumo-dev-service: " << fmt::format("{:#}", e) << "\n";
    send_error(res, 500, "falha ao gravar no armazenamento");
  };

  if (req.method == "POST" && req.path == "/api/meetings") {
    Json body = parse_json_or_null(req.body);
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    // A create repeated by the same device with the same client_meeting_id (the engine died
    // before saving the answer, or the request went out twice) is the same meeting.
    const std::string client_id = lumo::json_string(body, "client_meeting_id").value_or("");
    MeetingHead fresh;
    fresh.id = "mtg-" + random_hex(6);
    fresh.url = base_ + "/app/#" + fresh.id;
    fresh.device_id = device_id;
    fresh.created_at = now_text();
    fresh.create = std::move(body);
    fresh.finish = nullptr;
    // The store decides whether client_id matches an earlier create by this device; made may name
    // that earlier meeting rather than fresh, so the answer uses made's id and URL.
    auto made = store_->create_meeting(fresh, client_id);
    if (!made.ok()) return failed(made.error());
    return send_json(res, 200, Json{{"meeting_id", made->id}, {"url", made->url}});
  }

  // The meeting of `id` when this device created it.
  const auto owned_meeting = [&](const std::string& id) -> Result<std::optional<MeetingHead>> {
    if (id.size() > kMaxMeetingIdLength) return std::optional<MeetingHead>();
    LUMO_TRY(auto head, store_->meeting(id));
    if (!head || head->device_id != device_id) return std::optional<MeetingHead>();
    return head;
  };

  if (req.method == "PUT" && std::regex_match(req.path, m, kChunk)) {
    auto meeting = owned_meeting(m[1].str());
    if (!meeting.ok()) return failed(meeting.error());
    if (!*meeting) return send_error(res, 404, "reunião desconhecida");
    const std::string track = m[2].str();
    if (track != "system" && track != "mic" && track != "video") return send_error(res, 404, "trilha desconhecida");
    // The number is range-checked so the file name stays six digits wide: block 42 is stored as
    // "000042.ogg".
    const uint64_t n = std::stoull(m[3].str());
    if (n < 1 || n > kMaxBlockNumber)
      return send_error(res, 400, fmt::format("número de bloco fora do intervalo 1..{}", kMaxBlockNumber));
    const std::string content_type = req.get_header_value("Content-Type");
    const std::string ext = extension_for(content_type, track);
    if (ext.empty())
      return send_error(res, 415,
                        fmt::format("tipo de conteúdo não aceito para a trilha {}: \"{}\"", track, content_type));
    BlockRow block;
    block.track = track;
    block.n = n;
    block.file = fmt::format("{:06}.{}", n, ext);
    block.bytes = req.body.size();
    block.content_type = content_type;
    // Timing and speech headers are stored as sent, or null when missing, which the app then fills
    // by its default timing rules.
    block.start_ms = header_value_json(req, "X-Lumo-Start-Ms");
    block.duration_ms = header_value_json(req, "X-Lumo-Duration-Ms");
    block.speech_ratio = header_value_json(req, "X-Lumo-Speech-Ratio");
    if (auto stored = store_->put_block(m[1].str(), block, req.body); !stored.ok()) return failed(stored.error());
    return send_json(res, 200, Json{{"ok", true}});
  }
  if (req.method == "PUT" && std::regex_match(req.path, m, kFrame)) {
    auto meeting = owned_meeting(m[1].str());
    if (!meeting.ok()) return failed(meeting.error());
    if (!*meeting) return send_error(res, 404, "reunião desconhecida");
    // Frame times run from 0 to 99999999 ms; 61500 is stored as "00061500.jpg".
    const uint64_t ms = std::stoull(m[2].str());
    if (ms > kMaxFrameMs) return send_error(res, 400, fmt::format("tempo do quadro fora do intervalo 0..{}", kMaxFrameMs));
    const std::string content_type = req.get_header_value("Content-Type");
    // Any Content-Type starting with image/jpeg is accepted, parameters included.
    if (content_type.rfind("image/jpeg", 0) != 0)
      return send_error(res, 415, fmt::format("tipo de conteúdo não aceito para um quadro: \"{}\"", content_type));
    // Every JPEG starts with the SOI marker.
    if (req.body.size() < 2 || static_cast<unsigned char>(req.body[0]) != 0xFF ||
        static_cast<unsigned char>(req.body[1]) != 0xD8)
      return send_error(res, 400, "o corpo não é um JPEG");
    FrameRow frame;
    frame.ms = ms;
    frame.file = fmt::format("{:08}.jpg", ms);
    frame.bytes = req.body.size();
    frame.content_type = content_type;
    frame.w = header_value_json(req, "X-Lumo-Width");
    frame.h = header_value_json(req, "X-Lumo-Height");
    frame.changed = header_value_json(req, "X-Lumo-Changed");
    if (auto stored = store_->put_frame(m[1].str(), frame, req.body); !stored.ok()) return failed(stored.error());
    return send_json(res, 200, Json{{"ok", true}});
  }
  if (req.method == "POST" && std::regex_match(req.path, m, kFinish)) {
    auto meeting = owned_meeting(m[1].str());
    if (!meeting.ok()) return failed(meeting.error());
    if (!*meeting) return send_error(res, 404, "reunião desconhecida");
    Json body = parse_json_or_null(req.body);
    if (!body.is_object()) return send_error(res, 400, "corpo JSON inválido");
    // The store records the finish body and time and returns the meeting's URL.
    auto finished = store_->finish_meeting(m[1].str(), body, now_text());
    if (!finished.ok()) return failed(finished.error());
    Json answer{{"ok", true}, {"url", finished->url}};
    // mu_ guards only the missing queue here: the front entry's tracks are added to the answer and
    // its count drops, being removed at zero.
    std::lock_guard<std::mutex> lock(mu_);
    if (!missing_.empty()) {
      answer["missing"] = missing_.front().tracks;
      if (--missing_.front().times <= 0) missing_.erase(missing_.begin());
    }
    return send_json(res, 200, answer);
  }
  // Any other path or method under /api/ after authentication ends here.
  send_error(res, 404, "rota desconhecida");
}

// Loopback peers only. An empty body counts as an empty object; arrays pass too so several faults
// can be added at once. The whole handler runs under mu_.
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
  // Approve moves only a pending pairing (409 otherwise) and may store an override for the next
  // poll; expire applies to a pairing in any state.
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
    save_pairing_locked(*p);
    return send_json(res, 200, Json{{"code", p->code}, {"pair_id", p->pair_id}, {"state", state_name(p->state)}});
  }
  // Members of the body are merged into the plan, null removing one; the device-info route then
  // returns the new plan.
  if (req.method == "POST" && path == "/control/plan") {
    merge_members(plan_, body);
    return send_json(res, 200, plan_);
  }
  // org and user are replaced whole, not merged.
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
  // Without device_id every device is revoked; the count includes only those not already revoked,
  // though each matching device is written again.
  if (req.method == "POST" && path == "/control/devices/revoke") {
    const auto only = lumo::json_string(body, "device_id");
    int revoked = 0;
    for (Device& d : devices_) {
      if (only && d.id != *only) continue;
      if (!d.revoked) ++revoked;
      d.revoked = true;
      save_device_locked(d);
    }
    return send_json(res, 200, Json{{"revoked", revoked}});
  }
  if (path == "/control/faults") {
    if (req.method == "DELETE") {
      faults_.clear();
      return send_json(res, 200, Json{{"faults", 0}});
    }
    if (req.method == "POST") {
      // A single object is treated as a list of one. Defaults: count 1, any method, prefix /api/,
      // no status. {"status":503} alone makes the next /api/ request get 503 with an empty
      // JSON-typed body. A count of zero or less adds nothing.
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
  // Bumping releases_ makes the predicate of every currently held request true; the reply counts
  // the requests held at that moment.
  if (req.method == "POST" && path == "/control/release") {
    ++releases_;
    const size_t held = held_;
    released_.notify_all();
    return send_json(res, 200, Json{{"released", held}});
  }
  if (req.method == "GET" && path == "/control/held") return send_json(res, 200, Json{{"held", held_}});
  // Only the system, mic and video members are kept; times defaults to 1, and zero or less queues
  // nothing.
  if (req.method == "POST" && path == "/control/missing") {
    Missing miss;
    miss.tracks = Json::object();
    for (const char* track : {"system", "mic", "video"})
      if (body.contains(track)) miss.tracks[track] = body[track];
    miss.times = static_cast<int>(lumo::json_int(body, "times").value_or(1));
    if (miss.times > 0) missing_.push_back(std::move(miss));
    return send_json(res, 200, Json{{"queued", missing_.size()}});
  }
  // Clears or returns only the in-memory log; requests.jsonl keeps every line.
  if (path == "/control/requests") {
    if (req.method == "DELETE") {
      requests_.clear();
      return send_json(res, 200, Json::array());
    }
    if (req.method == "GET") return send_json(res, 200, Json(requests_));
  }
  // Lists every stored meeting with its blocks and frames; a read error on any one aborts the
  // whole list with 500.
  if (req.method == "GET" && path == "/control/meetings") {
    Json list = Json::array();
    auto heads = store_->meetings();
    if (!heads.ok()) return send_error(res, 500, fmt::format("{:#}", heads.error()));
    for (const MeetingHead& head : *heads) {
      auto blocks = store_->blocks(head.id);
      auto frames = store_->frames(head.id);
      if (!blocks.ok() || !frames.ok()) return send_error(res, 500, "falha ao ler o armazenamento");
      list.push_back(meeting_record(head, *blocks, *frames));
    }
    return send_json(res, 200, list);
  }
  // The answer is set before stopping. server_.stop joins the request threads and this handler
  // runs on one of them, so the stop is made from a separate thread.
  if (req.method == "POST" && path == "/control/shutdown") {
    send_json(res, 200, Json{{"ok", true}});
    stopping_ = true;
    released_.notify_all();
    std::thread([this] { server_.stop(); }).detach();
    return;
  }
  send_error(res, 404, "unknown control request");
}

// A six-character code is shown as "ABC-DEF", other lengths as given. Takes mu_, so callers must
// not hold it.
std::string DevService::pair_page(const std::string& code, const std::string& notice) {
  const std::string shown = code.size() == 6 ? code.substr(0, 3) + "-" + code.substr(3) : code;
  // Which computer asks: what it announced when the pairing started.
  std::string device;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Pairing* p = code.empty() ? nullptr : find_pairing(Json{{"code", code}});
    // Device details are shown only for a pending pairing, escaped since they come from the
    // device's start request.
    if (p && p->state == PairState::Pending) {
      const std::string name = lumo::json_string(p->start, "device_name").value_or("(sem nome)");
      const std::string os = lumo::json_string(p->start, "os").value_or("sistema desconhecido");
      const std::string version = lumo::json_string(p->start, "version").value_or("");
      device = fmt::format(
          "<div id=\"device\" class=\"device\"><p>Quem pede para conectar:</p><p class=\"name\" id=\"device-name\">{}</p>"
          "<p class=\"os\" id=\"device-os\">{}{}</p></div>",
          html_escape(name), html_escape(os), version.empty() ? "" : " · Lumo " + html_escape(version));
    }
  }
  std::string body;
  // After confirmation the form is left out, so the page cannot be used to confirm again.
  if (notice == "confirmed") {
    body = fmt::format(
        "<p id=\"result\" class=\"ok\">Computador conectado. O código {} foi confirmado; pode fechar esta página.</p>",
        html_escape(shown));
  } else {
    if (notice == "unknown")
      body += "<p id=\"result\" class=\"erro\">Código não encontrado ou expirado.</p>";
    body += device;
    body += fmt::format(
        "<form method=\"post\" action=\"/pair/confirm\">"
        "<label for=\"code\">Código mostrado no computador</label> "
        "<input id=\"code\" name=\"code\" value=\"{}\" autocomplete=\"off\" autocapitalize=\"characters\" required> "
        "<button id=\"confirm\" type=\"submit\">Confirmar</button></form>"
        "<p class=\"help\">Confirme só se o código e o computador acima forem os seus.</p>",
        html_escape(shown));
  }
  return fmt::format(
      "<!doctype html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>Conectar computador · Brivan "
      "Lumo</title><style>*{{box-sizing:border-box}}body{{font-family:system-ui,sans-serif;margin:0;padding:1.5rem 1rem;"
      "color:#15171a;background:#f6f7f9}}main{{max-width:28rem;margin:auto;background:#fff;border:1px solid #dde1e6;"
      "border-radius:10px;padding:1.2rem}}h1{{font-size:1.4rem;margin-top:0}}.ok{{color:#17602b}}.erro{{color:#a00}}"
      ".device{{background:#eef3fd;border-radius:8px;padding:.6rem .9rem;margin:0 0 1rem}}.device p{{margin:.2rem 0}}"
      ".device .name{{font-size:1.2rem;font-weight:600;overflow-wrap:anywhere}}label{{display:block;margin-bottom:.3rem}}"
      "input{{display:block;width:100%;font-size:1.6rem;letter-spacing:.2em;padding:.5rem;text-align:center;"
      "margin-bottom:1rem}}button{{display:block;width:100%;min-height:52px;font-size:1.2rem;background:#1558d6;"
      "color:#fff;border:0;border-radius:8px;cursor:pointer}}.help{{color:#4a525c;font-size:.9rem}}</style></head>"
      "<body><main><h1>Conectar este computador</h1>{}</main></body></html>",
      body);
}

// Serves the playback page's JSON; the sign-in gate applies here, and no device token is asked.
void DevService::answer_app_api(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kList(R"(/app/api/meetings)");
  static const std::regex kOne(R"(/app/api/meetings/([A-Za-z0-9_-]{1,64}))");
  static const std::regex kPeaks(R"(/app/api/meetings/([A-Za-z0-9_-]{1,64})/peaks/(system|mic))");
  std::smatch m;
  const auto failed = [&](const lumo::Error& e) { send_error(res, 500, fmt::format("{:#}", e)); };
  if (std::regex_match(req.path, m, kList)) {
    // Empty text, non-digits or more than nine digits give the fallback, and larger values are
    // capped; nine digits keep stoll in range. limit=500 gives 200, limit=abc gives 50.
    const auto number = [&](const char* name, int64_t fallback, int64_t most) {
      const std::string text = req.get_param_value(name);
      if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return fallback;
      return std::min<int64_t>(std::stoll(text), most);
    };
    // The count and the page are two separate store reads.
    auto total = store_->meeting_count();
    auto page = store_->newest_meetings(number("offset", 0, 1000000000), number("limit", 50, 200));
    if (!total.ok()) return failed(total.error());
    if (!page.ok()) return failed(page.error());
    Json list = Json::array();
    for (const MeetingSummary& s : *page) list.push_back(meeting_summary_json(s));
    return send_json(res, 200, Json{{"total", *total}, {"meetings", list}});
  }
  const bool peaks = std::regex_match(req.path, m, kPeaks);
  if (!peaks && !std::regex_match(req.path, m, kOne)) return send_error(res, 404, "endereço desconhecido");
  const std::string id = m[1].str();
  auto head = store_->meeting(id);
  if (!head.ok()) return failed(head.error());
  if (!*head) return send_error(res, 404, "reunião não encontrada");
  auto blocks = store_->blocks(id);
  if (!blocks.ok()) return failed(blocks.error());
  if (!peaks) {
    auto frames = store_->frames(id);
    if (!frames.ok()) return failed(frames.error());
    return send_json(res, 200, meeting_detail_json(**head, *blocks, *frames));
  }
  // Peaks of every block of the track: computed once per stored block, on the first request
  // that needs them, and kept in the store (they never change while the block does not).
  const std::string track = m[2].str();
  // The detail supplies each block's start time, including the default start for blocks sent
  // without X-Lumo-Start-Ms; frames are not needed here.
  const Json detail = meeting_detail_json(**head, *blocks, {});
  auto kept = store_->peaks(id, track);
  if (!kept.ok()) return failed(kept.error());
  std::map<uint64_t, const BlockRow*> rows;
  for (const BlockRow& r : *blocks)
    if (r.track == track) rows[r.n] = &r;
  std::map<uint64_t, std::vector<uint8_t>> values;
  for (PeakRow& p : *kept) {
    const auto row = rows.find(p.n);
    // Stored peaks are reused only if the block row still has the same file name, byte size and
    // bin width; any change has them computed again.
    if (row != rows.end() && row->second->file == p.file && row->second->bytes == p.bytes && p.bin_ms == kPeakBinMs)
      values[p.n] = std::move(p.peaks);
  }
  std::vector<PeakRow> fresh;
  // Every block of the track lacking usable stored peaks is queued for decoding.
  for (const auto& [n, row] : rows)
    if (!values.count(n)) fresh.push_back(PeakRow{track, n, row->file, row->bytes, kPeakBinMs, {}});
  // Decoding is the whole cost: the blocks are shared out over the cores. A block that could
  // not be read draws flat this time and is tried again next time; one that does not decode
  // stays flat.
  std::vector<char> was_read(fresh.size(), 0);
  // Each thread takes the next unclaimed index from the shared counter, so every block is decoded
  // by exactly one thread.
  std::atomic<size_t> next{0};
  const auto work = [&] {
    for (size_t i = next++; i < fresh.size(); i = next++) {
      PeakRow& p = fresh[i];
      auto path = store_->blob(id, track, p.file);
      std::optional<std::string> bytes;
      if (path.ok() && *path) bytes = read_file(**path);
      if (!bytes) continue;
      // Marked as read before decoding: a decode failure leaves empty peaks that are still saved,
      // while an unread block is left out of the save and retried next request.
      was_read[i] = 1;
      if (auto computed = block_peaks(*bytes, kPeakBinMs); computed.ok()) p.peaks = std::move(computed).value();
    }
  };
  // hardware_concurrency may report 0, so at least 1 is assumed; at most 4 threads work, including
  // this one. With 8 cores and 2 blocks to decode, one helper starts.
  const size_t helpers = std::min<size_t>(std::max(std::thread::hardware_concurrency(), 1u), 4) - 1;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers && i + 1 < fresh.size(); ++i) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  std::vector<PeakRow> keep;
  for (size_t i = 0; i < fresh.size(); ++i)
    if (was_read[i]) keep.push_back(fresh[i]);
  // A failed save only costs recomputation later; the answer still uses the fresh values.
  if (auto saved = store_->put_peaks(id, keep); !saved.ok())
    std::cerr << "lumo-dev-service: " << fmt::format("{:#}", saved.error()) << "\n";
  for (PeakRow& p : fresh) values[p.n] = std::move(p.peaks);
  Json list = Json::array();
  // Blocks are listed in the order the detail gives them, each with its start time and peak
  // values.
  for (const Json& b : detail["tracks"][track]) {
    const uint64_t n = b["n"].get<uint64_t>();
    const auto found = values.find(n);
    if (found == values.end()) continue;
    list.push_back(Json{{"n", n}, {"start_ms", b["start_ms"]}, {"peaks", found->second}});
  }
  return send_json(res, 200, Json{{"bin_ms", kPeakBinMs}, {"blocks", list}});
}

// Builds one download per meeting and track: a single audio file when all blocks of an audio track
// share a format, otherwise a ZIP of the stored files.
void DevService::answer_download(const httplib::Request& req, httplib::Response& res) {
  static const std::regex kDownload(R"(/app/download/([A-Za-z0-9_-]{1,64})/(system|mic|video|frames))");
  std::smatch m;
  if (!std::regex_match(req.path, m, kDownload)) return send_error(res, 404, "endereço desconhecido");
  const std::string id = m[1].str(), what = m[2].str();
  auto head = store_->meeting(id);
  // A store error is answered like an unknown meeting.
  if (!head.ok() || !*head) return send_error(res, 404, "reunião não encontrada");
  const auto attachment = [&](const std::string& name) {
    res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", name));
  };
  std::vector<ZipEntry> entries;
  if (what == "frames") {
    auto frames = store_->frames(id);
    if (!frames.ok() || frames->empty()) return send_error(res, 404, "nenhum quadro");
    for (const FrameRow& f : *frames) entries.push_back(ZipEntry{f.file, options_.storage / "meetings" / id / "frames" / f.file});
  } else {
    auto blocks = store_->blocks(id);
    if (!blocks.ok()) return send_error(res, 500, "falha ao ler o armazenamento");
    std::vector<BlockRow> mine;
    for (const BlockRow& b : *blocks)
      if (b.track == what) mine.push_back(b);
    if (mine.empty()) return send_error(res, 404, "trilha sem blocos");
    // The file name stem is the meeting id plus a track word.
    const std::string stem = id + "-" + (what == "system" ? "reuniao" : what == "mic" ? "microfone" : "video");
    const auto all = [&](const char* ext) {
      return std::all_of(mine.begin(), mine.end(), [&](const BlockRow& b) { return b.file.ends_with(ext); });
    };
    // Mixed audio formats and the video track fall through to a ZIP of the blocks.
    if (what != "video" && (all(".wav") || all(".ogg"))) {
      // One playable file: WAV blocks joined on the meeting's clock (silence in the holes);
      // Ogg Opus blocks chained, which players read as one stream after another.
      std::vector<WavPiece> pieces;
      std::string chained;
      // The detail is built from the same blocks in the same order, so entry i of its track list
      // gives block i's start time.
      const Json detail = meeting_detail_json(**head, mine, {});
      for (size_t i = 0; i < mine.size(); ++i) {
        auto bytes = read_file(options_.storage / "meetings" / id / what / mine[i].file);
        if (!bytes) return send_error(res, 500, "falha ao ler um bloco");
        const double start = detail["tracks"][what][i]["start_ms"].get<double>();
        if (all(".wav"))
          pieces.push_back(WavPiece{std::move(*bytes), static_cast<uint64_t>(std::max(0.0, start))});
        else
          chained += *bytes;
      }
      if (all(".wav")) {
        auto joined = join_wav(pieces);
        // WAV blocks that cannot be joined answer 409 with the join error.
        if (!joined.ok()) return send_error(res, 409, fmt::format("{:#}", joined.error()));
        attachment(stem + ".wav");
        return res.set_content(std::move(joined).value(), "audio/wav");
      }
      attachment(stem + ".ogg");
      return res.set_content(std::move(chained), "audio/ogg");
    }
    for (const BlockRow& b : mine) entries.push_back(ZipEntry{b.file, options_.storage / "meetings" / id / what / b.file});
    attachment(fmt::format("{}.zip", stem));
  }
  // The ZIP name is set here for frames; the block branch set its own.
  if (what == "frames") attachment(id + "-quadros.zip");
  // Written as it is read: a 2-hour meeting's frames never sit in memory at once.
  auto shared = std::make_shared<std::vector<ZipEntry>>(std::move(entries));
  res.set_chunked_content_provider("application/zip", [shared](size_t, httplib::DataSink& sink) {
    // The sink's write result is returned to write_zip, so a failed write stops it, and done() is
    // only sent after a complete archive.
    auto written = write_zip(*shared, [&](const std::string& bytes) { return sink.write(bytes.data(), bytes.size()); });
    if (written.ok()) sink.done();
    return written.ok();
  });
}

}  // namespace devsvc
