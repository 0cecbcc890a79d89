#pragma once
// The development service: the web service's API as the engine speaks it, kept in a Store
// (store.h) under a storage folder, plus a pairing confirmation page, a meetings page and a
// control API that lets tests steer it (approve pairings, revoke tokens, inject faults).
// Device tokens and poll secrets reach the store only as hashes, and never the request log.

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sign_in.h"
#include "store.h"

namespace devsvc {

using lumo::Json;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::filesystem::path storage = "dev-service-data";
  std::string public_url;  // base of the links it hands out; empty: http://<host>:<port>
  size_t max_body_bytes = 64u << 20;  // larger request bodies are answered 413
  // Set: peers other than loopback must sign in with this password (Argon2id hash) to see
  // the pages; the API keeps asking for device tokens.
  std::optional<std::string> password_hash;
};

// The next `count` API requests matching `method` (empty: any) and `path_prefix` get this
// answer instead of the normal one: after `delay_ms`, the connection dropped mid-response
// (`drop`), or `status` with `body` (when status is 0 the request is handled normally).
struct Fault {
  int count = 1;
  std::string method;
  std::string path_prefix = "/api/";
  int status = 0;
  std::string body;
  std::string content_type = "application/json";
  int delay_ms = 0;
  bool drop = false;
  std::string location;  // sent as the Location header with `status`
  bool hang = false;     // held unanswered until POST /control/release, then answered normally
};

class DevService {
 public:
  explicit DevService(Options options);
  // Opens the storage folder, binds, prints "lumo-dev-service listening on <url>" on stdout, and serves until stop().
  int run();
  void stop();

 private:
  enum class PairState { Pending, Approved, Delivered, Expired };
  struct Pairing {
    std::string code;
    std::string pair_id;
    std::string poll_secret_hash;
    Json start;     // what the engine announced: device_name, os, version
    Json override;  // members merged into the approval answer (null removes one)
    PairState state = PairState::Pending;
    std::string device_id;
  };
  struct Device {
    std::string id;
    std::string name;
    std::string os;
    std::string token_hash;
    bool revoked = false;
  };
  struct Missing {
    Json tracks;  // {"system": [...], "mic": [...]}
    int times = 1;
  };

  void install_routes();
  void handle_api(const httplib::Request& req, httplib::Response& res);
  void answer_api(const httplib::Request& req, httplib::Response& res);
  void handle_control(const httplib::Request& req, httplib::Response& res);

  // Under mu_.
  std::optional<Fault> take_fault(const httplib::Request& req);
  const Device* authenticate(const httplib::Request& req) const;
  Pairing* find_pairing(const Json& selector);
  std::string new_code();
  Status load_state();
  void save_pairing_locked(const Pairing& p);
  void save_device_locked(const Device& d);
  void answer_meeting_api(const httplib::Request& req, httplib::Response& res, const std::string& device_id);
  Json request_entry(const httplib::Request& req) const;
  void append_log_locked(const Json& entry);

  bool gate_pages(const httplib::Request& req, httplib::Response& res);
  std::string sign_in_page(const std::string& next, bool wrong);
  void answer_app_api(const httplib::Request& req, httplib::Response& res);
  void answer_download(const httplib::Request& req, httplib::Response& res);
  std::string pair_page(const std::string& code, const std::string& notice);

  Options options_;
  std::string base_;
  httplib::Server server_;

  std::mutex mu_;
  // Held requests wait on this until the release count moves (or the service stops).
  std::condition_variable released_;
  uint64_t releases_ = 0;
  size_t held_ = 0;
  bool stopping_ = false;
  std::vector<Fault> faults_;
  std::vector<Pairing> pairings_;
  std::vector<Device> devices_;
  std::unique_ptr<Store> store_;
  std::string open_error_;  // why the storage folder could not be opened
  SignIn sign_in_;
  // Waveform peaks are binned by this much; the store keeps them per block.
  static constexpr int kPeakBinMs = 250;
  std::vector<Missing> missing_;
  std::vector<Json> requests_;
  Json plan_;
  Json org_;
  Json user_;
};

// Helpers shared with the pages.
std::string html_escape(const std::string& text);
std::string random_hex(size_t bytes);
// What the store keeps of a token or poll secret: its BLAKE2b-256 digest in hex (the secrets
// are 128 random bits or more, so a fast hash is enough).
std::string secret_hash(const std::string& secret);

}  // namespace devsvc
