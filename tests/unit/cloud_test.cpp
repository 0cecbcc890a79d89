/*
 * Tests the cloud account layer: where its folders and base URL come from, hex and config.json
 * credential storage, the simulated data-protection backend, how HTTP answers are classified, the
 * login pairing loop, the status command, the queue summary, and the libcurl client talking to a
 * raw loopback socket. ScopedEnv puts environment variables back at scope exit, FakeProtection
 * stands in for the key facility, and ScriptedClient replays a queue of ApiResults while recording
 * each request with the fake clock's slept time. AccountFixture joins these into AccountServices,
 * so login and show_status run against a throwaway LUMO_HOME. Each wire test starts a RawPeer that
 * accepts one connection per canned answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "api/api_client.h"
#include "cloud/account.h"
#include "cloud/config.h"
#include "cloud/curl_api_client.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "main/status.h"
#include "platform/backend.h"
#include "platform/data_folders.h"
#include "platform/environment.h"
#include "queue/queue_summary.h"
#include "support/capturing_console.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace lumo {
namespace {
namespace fs = std::filesystem;

// A null value means unset. On Windows, _putenv_s with an empty value removes the variable, so
// null is mapped to an empty string there.
void set_env(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Sets variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Only the first set of a name in a scope records the old value. Later sets of the same name
  // therefore still restore the value from before the scope. An unset variable is recorded as
  // nullopt, so the destructor unsets it again.
  ScopedEnv& set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    set_env(name, value);
    return *this;
  }
  ~ScopedEnv() {
    // Puts back every recorded name. A nullopt entry becomes a null value, which set_env turns
    // into an unset.
    for (auto& [name, value] : saved_) set_env(name.c_str(), value ? value->c_str() : nullptr);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

fs::path fresh_dir(const std::string& name) { return testing::fresh_test_dir("cloud-" + name); }

// Creates the parent folders first, so nested paths such as m1/system/000001.ogg can be written in
// one call. Binary mode writes the bytes as given.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A key named by one byte: blobs carry the key byte and the bytes XORed with it, so a blob
// made under another key fails to open, as with the real facility.
class FakeProtection : public platform::DataProtection {
 public:
  explicit FakeProtection(uint8_t key) : key_(key) {}
  // The string_view argument is ignored. For key 0x5A, the clear byte 't' (0x74) seals to {0x5A,
  // 0x2E}.
  Result<platform::Bytes> protect(std::span<const uint8_t> clear, std::string_view) override {
    // The login test expects this exact text back, which shows that sealing errors reach the user
    // unchanged.
    if (fail_protect) return Error("Acesso negado. (0x5)");
    platform::Bytes out{key_};
    for (uint8_t b : clear) out.push_back(b ^ key_);
    return out;
  }
  Result<platform::Bytes> unprotect(std::span<const uint8_t> blob) override {
    // A blob whose first byte is not this key's byte is refused, as is an empty blob. That is how
    // "other key" blobs fail to open.
    if (blob.empty() || blob[0] != key_) return Error("wrong key");
    platform::Bytes out;
    for (size_t i = 1; i < blob.size(); ++i) out.push_back(blob[i] ^ key_);
    return out;
  }
  bool fail_protect = false;

 private:
  uint8_t key_;
};

using testing::FakeClock;

// The account commands' clock: a fixed wall time (paired_at), ticks counting only the sleeps.
testing::FakeClockStart account_clock_start() {
  // Because ticks start at zero, total_slept equals the sum of every sleep. frozen_wall keeps the
  // wall time unchanged across those sleeps, so the paired_at written after polling ends in .123
  // milliseconds whatever the polls waited.
  return {.ticks_100ns = 0,
          .wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'781'000'000'123)),
          .frozen_wall = true};
}

// One recorded request. at_ms is the fake clock's slept total when the request was made, which
// lets tests check the poll spacing.
struct Call {
  std::string method;
  std::string path;
  Json body;
  int64_t at_ms;
};

// Answers requests from a script, in order; an exhausted script answers Transient.
class ScriptedClient : public ApiClient {
 public:
  // The clock is held by reference, so it must outlive the client. In AccountFixture, clock is
  // declared before client, so client is destroyed first.
  ScriptedClient(std::string base, const FakeClock& clock) : base_(std::move(base)), clock_(clock) {}
  const std::string& base_url() const override { return base_; }
  ApiResult get(const std::string& path) override { return next("GET", path, nullptr); }
  ApiResult post_json(const std::string& path, const Json& value) override { return next("POST", path, value); }
  // Content type, headers and body are dropped. Only the method and path are recorded, with a null
  // body.
  ApiResult put_bytes(const std::string& path, const std::string&, const HeaderList&, const std::string&) override {
    return next("PUT", path, nullptr);
  }
  // Consumed front to back, one entry per request, whatever the method or path.
  std::deque<ApiResult> script;
  std::vector<Call> calls;
  // Set by the fixture's factory to the token the code under test asked for. Tests read it to tell
  // a tokenless login client from a status client that carries the stored token.
  std::optional<std::string> token;

 private:
  ApiResult next(const char* method, const std::string& path, Json body) {
    // The call is recorded before the script is consulted, so requests made after the script runs
    // out are still counted in calls.
    calls.push_back({method, path, std::move(body), clock_.total_slept().count()});
    if (script.empty()) return ApiResult::transient("script exhausted");
    ApiResult r = std::move(script.front());
    script.pop_front();
    return r;
  }
  std::string base_;
  const FakeClock& clock_;
};

// One engine home (LUMO_HOME) with scripted service, clock and key, and captured output.
class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a folder named after itself. LUMO_URL carries a trailing slash, and made_base
    // is expected without it, which checks the trimming.
    home = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    env.set("LUMO_HOME", path_utf8(home).c_str()).set("LUMO_URL", "http://svc.test/").set("COMPUTERNAME", "SALA-01");
    // The client's own base_url has no trailing slash.
    client = std::make_shared<ScriptedClient>("http://svc.test", clock);
  }

  // The factory records the base and token it was asked for and always hands back the same shared
  // client. The script and calls therefore carry across every client the code under test creates.
  AccountServices services() {
    return AccountServices{
        protection, clock,
        [this](std::string base, std::optional<std::string> token) {
          made_base = base;
          client->token = std::move(token);
          return client;
        },
        [this] { return build; }, console,
        // Read as the engine's entry reads them, at the time of the call.
        CloudSettings{config_dir(), platform::env_var("LUMO_URL"), platform::env_var("COMPUTERNAME")}};
  }

  // By default the run is never cancelled.
  Status run_login(CancelCheck cancelled = [] { return false; }) { return login(services(), cancelled); }

  static ApiResult start_ok(Json extra = Json::object()) {
    Json body{{"code", "ABC123"}, {"pair_id", "p1"}, {"poll_secret", 42}, {"verify_url", "http://svc.test/pair"}};
    // update overwrites the defaults key by key. A null in extra replaces the value rather than
    // removing it, which the verify_url fallback test relies on.
    body.update(extra);
    return ApiResult::ok(200, body);
  }
  static ApiResult approved(Json extra = Json::object()) {
    Json body{{"status", "approved"},
              {"device_token", "tok-secreto"},
              {"device_id", 7},
              {"device_name", "Sala"},
              {"org", {{"name", "Acme"}}},
              {"user", {{"email", "ana@acme.com"}}}};
    // Same merge as start_ok, so a case can null out or retype one field of an otherwise complete
    // approval.
    body.update(extra);
    return ApiResult::ok(200, body);
  }

  fs::path home;
  ScopedEnv env;
  FakeProtection protection{0x5A};
  FakeClock clock{account_clock_start()};
  std::shared_ptr<ScriptedClient> client;
  std::string made_base;
  // A build at or above 22000 shows as Windows 11, so the start request carries "Windows 11
  // 22631".
  Result<std::string> build = std::string("22631");
  testing::CapturingConsole console;
};

// --- directories and base URL ---------------------------------------------------------------

TEST(CloudConfig, DirectoriesFollowTheEnvironment) {
  struct Case {
    const char *home, *appdata, *local;
    fs::path config, queue;
  };
  // A set LUMO_HOME holds both the config and the queue. Without it, the config goes under
  // APPDATA/Lumo and the queue under LOCALAPPDATA/Lumo/queue, with "." used for whichever is
  // unset. An empty LUMO_HOME yields an empty config path and a bare relative "queue".
  const Case cases[] = {
      {"/d/dados", "/r", "/l", "/d/dados", fs::path("/d/dados") / "queue"},
      {nullptr, "/r", "/l", fs::path("/r") / "Lumo", fs::path("/l") / "Lumo" / "queue"},
      {nullptr, nullptr, nullptr, fs::path(".") / "Lumo", fs::path(".") / "Lumo" / "queue"},
      {"", "/r", "/l", "", "queue"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("LUMO_HOME", c.home).set("APPDATA", c.appdata).set("LOCALAPPDATA", c.local);
    EXPECT_EQ(config_dir(), c.config) << (c.home ? c.home : "(unset)");
    EXPECT_EQ(queue_dir(), c.queue);
    // The config file is always config.json inside whichever folder config_dir() chose.
    EXPECT_EQ(config_file(config_dir()), c.config / "config.json");
  }
}

TEST(CloudConfig, BaseUrlPrefersEnvironmentThenStoredThenDefaultAndDropsTrailingSlashes) {
  struct Case {
    const char* lumo_url;
    std::optional<std::string> stored;
    std::string expected;
  };
  const std::string def = default_base_url();
  // A LUMO_URL that is set and non-empty wins even when trimming leaves nothing: "///" gives ""
  // rather than a fallback. An empty or non-UTF-8 LUMO_URL falls through to the stored URL, and
  // then to the default. Trailing slashes are trimmed from either source.
  const Case cases[] = {
      {"http://a.test///", "http://b.test", "http://a.test"},
      {"///", std::nullopt, ""},
      {"", std::string("http://b.test//"), "http://b.test"},
      {nullptr, std::string("http://b.test"), "http://b.test"},
      {nullptr, std::nullopt, def},
      {"\xff\xfe", std::string("http://b.test"), "http://b.test"},  // not UTF-8: ignored
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("LUMO_URL", c.lumo_url);
    EXPECT_EQ(resolve_base_url(platform::env_var("LUMO_URL"), c.stored), c.expected) << (c.lumo_url ? c.lumo_url : "(unset)");
  }
  // The built-in default is https and already has no trailing slash.
  EXPECT_TRUE(def.starts_with("https://")) << def;
  EXPECT_FALSE(def.ends_with("/"));
}

TEST(CloudConfig, HexDecoding) {
  // Mixed-case input decodes, and an empty string decodes to an empty byte vector rather than
  // failing.
  EXPECT_EQ(hex_decode("00ff7Fa0"), (platform::Bytes{0x00, 0xff, 0x7f, 0xa0}));
  EXPECT_EQ(hex_decode(""), platform::Bytes{});
  // Odd lengths, non-hex characters, spaces and sign characters all fail.
  for (const char* bad : {"abc", "zz", "0g", " 1", "+1", "-1"}) EXPECT_FALSE(hex_decode(bad)) << bad;
  // Every byte value survives an encode-decode round trip. Encoding always produces lowercase.
  const platform::Bytes all = [] {
    platform::Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(hex_decode(hex_encode(all)), all);
  EXPECT_EQ(hex_encode(platform::Bytes{0xAB, 0x01}), "ab01");
}

// --- config.json ------------------------------------------------------------------------------

class CredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Only LUMO_HOME is set, so config_dir() points at this test's own folder.
    env.set("LUMO_HOME", path_utf8(home).c_str());
  }
  Json good_config() {
    // The non-ASCII é checks that UTF-8 survives sealing. The stored base_url keeps its trailing
    // slash, and load_credential returns it as is.
    auto sealed = protect_token("tok-é", protection);
    return Json{{"base_url", "http://svc.test/"}, {"device_name", "Sala"}, {"token_dpapi", hex_encode(*sealed)}};
  }
  fs::path home;
  ScopedEnv env;
  FakeProtection protection{0x21};
};

TEST_F(CredentialTest, LoadsTokenAndStoredBaseUrl) {
  ASSERT_TRUE(write_config(config_dir(), good_config()).ok());
  auto cred = load_credential(config_dir(), protection);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "tok-é");
  EXPECT_EQ(cred->base_url, "http://svc.test/");
  EXPECT_EQ(json_string(cred->config, "device_name"), "Sala");
}

// Every broken variant must read as not logged in, never as an error.
TEST_F(CredentialTest, AnythingWrongReadsAsNotLoggedIn) {
  Json good = good_config();
  const std::string hex = good["token_dpapi"];
  FakeProtection other_key(0x22);
  // An invalid UTF-8 pair is sealed directly, bypassing protect_token, so only the UTF-8 check
  // after unsealing can refuse it.
  auto not_utf8 = protection.protect(std::vector<uint8_t>{0xC3, 0x28}, "");
  // hex.substr(1) makes the length odd. The last three cases seal tokens holding CR LF, NUL or
  // ESC, which the load refuses after unsealing. The curl tests show that such bytes also stop a
  // request before it is sent.
  const std::map<std::string, std::string> cases = {
      {"not JSON", "{\"token_dpapi\": "},
      {"not an object", "[]"},
      {"no token", Json{{"base_url", "x"}}.dump()},
      {"token is a number", Json{{"token_dpapi", 1234}}.dump()},
      {"odd length", Json{{"token_dpapi", hex.substr(1)}}.dump()},
      {"not hex", Json{{"token_dpapi", "zz" + hex.substr(2)}}.dump()},
      {"other key", Json{{"token_dpapi", hex_encode(*other_key.protect(std::vector<uint8_t>{'t'}, ""))}}.dump()},
      {"clear text not UTF-8", Json{{"token_dpapi", hex_encode(*not_utf8)}}.dump()},
      {"line break in the token", Json{{"token_dpapi", hex_encode(*protect_token("tok\r\nX-Injected: yes", protection))}}.dump()},
      {"NUL in the token", Json{{"token_dpapi", hex_encode(*protect_token(std::string("tok\0x", 5), protection))}}.dump()},
      {"ESC in the token", Json{{"token_dpapi", hex_encode(*protect_token("tok\x1b[2J", protection))}}.dump()},
  };
  for (const auto& [name, text] : cases) {
    write_text(home / "config.json", text);
    EXPECT_FALSE(load_credential(config_dir(), protection)) << name;
  }
  // Removing the file last adds the missing-file case after the malformed ones.
  fs::remove(home / "config.json");
  EXPECT_FALSE(load_credential(config_dir(), protection)) << "missing file";
}

TEST_F(CredentialTest, UppercaseHexAndMissingBaseUrl) {
  Json config = good_config();
  std::string hex = config["token_dpapi"];
  // Uppercase hex must load too. Erasing base_url makes the credential fall back to
  // default_base_url().
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  config["token_dpapi"] = hex;
  config.erase("base_url");
  ASSERT_TRUE(write_config(config_dir(), config).ok());
  auto cred = load_credential(config_dir(), protection);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "tok-é");
  EXPECT_EQ(cred->base_url, default_base_url());
}

TEST_F(CredentialTest, WriteIsPrettySortedAndAFailedWriteKeepsTheEarlierFile) {
  const fs::path nested = home / "a" / "b";
  env.set("LUMO_HOME", path_utf8(nested).c_str());
  // LUMO_HOME points two folders deep, so the write must create them. The expected text is
  // indented by two spaces, keys sorted at every level, non-ASCII kept raw, with no trailing
  // newline.
  ASSERT_TRUE(write_config(config_dir(), Json{{"z", 1}, {"a", {{"y", nullptr}, {"b", "é"}}}}).ok());
  const std::string first = read_text(nested / "config.json");
  EXPECT_EQ(first, "{\n  \"a\": {\n    \"b\": \"é\",\n    \"y\": null\n  },\n  \"z\": 1\n}");

  // The temporary name is taken by a folder, so the write cannot happen.
  fs::create_directories(nested / "config.json.tmp");
  // With the temporary path blocked the write fails, and config.json keeps its first contents byte
  // for byte.
  EXPECT_FALSE(write_config(config_dir(), Json{{"z", 2}}).ok());
  EXPECT_EQ(read_text(nested / "config.json"), first);
}

TEST_F(CredentialTest, DeleteConfigSaysWhetherThereWasOne) {
  ASSERT_TRUE(write_config(config_dir(), good_config()).ok());
  // Returns true only when a file was actually removed, so a second delete reports false.
  EXPECT_TRUE(delete_config(config_dir()));
  EXPECT_FALSE(fs::exists(home / "config.json"));
  EXPECT_FALSE(delete_config(config_dir()));
}

TEST_F(CredentialTest, UnwritableConfigFolderIsAnError) {
  write_text(home / "file", "x");
  // A regular file sits in the folder path, so creating the folders fails. The error message must
  // name the path, which here contains "file".
  env.set("LUMO_HOME", path_utf8(home / "file" / "sub").c_str());
  auto written = write_config(config_dir(), Json::object());
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find("file"), std::string::npos) << written.error().message();
}

// --- the real data protection -----------------------------------------------------------------

#ifndef _WIN32
TEST(DataProtection, SealsForThisUsersKeyOnly) {
  // Two HOME folders play two users of the same simulated backend.
  const fs::path a = fresh_dir("dp-user-a");
  const fs::path b = fresh_dir("dp-user-b");
  ScopedEnv env;
  // XDG_CONFIG_HOME is unset so the key location comes from HOME, as checked at
  // .config/lumo/data-protection.key.
  env.set("XDG_CONFIG_HOME", nullptr).set("HOME", path_utf8(a).c_str());
  const auto backend = platform::make_sim_backend();
  auto& dp = *backend.data_protection;
  const std::string secret = "segredo";
  auto blob = protect_token(secret, dp);
  ASSERT_TRUE(blob.ok()) << blob.error().message();
  // The clear secret must not appear anywhere in the sealed bytes.
  EXPECT_EQ(std::string(blob->begin(), blob->end()).find(secret), std::string::npos);
  auto again = protect_token(secret, dp);
  EXPECT_NE(*blob, *again) << "a fresh nonce per blob";
  EXPECT_EQ(unprotect_token(*blob, dp).value(), secret);

  const fs::path key = a / ".config" / "lumo" / "data-protection.key";
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  // The key file is readable and writable only by its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Flipping one bit in every seventh byte, header included, must make unsealing fail. Truncating
  // the blob to ten bytes must fail as well.
  for (size_t i = 0; i < blob->size(); i += 7) {
    platform::Bytes altered = *blob;
    altered[i] ^= 0x01;
    EXPECT_FALSE(dp.unprotect(altered).ok()) << "byte " << i;
  }
  EXPECT_FALSE(dp.unprotect(platform::Bytes(blob->begin(), blob->begin() + 10)).ok());

  // Switching HOME to user b without sealing anything leaves no key to open the blob. After b
  // seals once and so has a key of its own, a's blob still fails.
  env.set("HOME", path_utf8(b).c_str());
  EXPECT_FALSE(dp.unprotect(*blob).ok()) << "no key yet for user b";
  ASSERT_TRUE(protect_token("outro", dp).ok());
  EXPECT_FALSE(dp.unprotect(*blob).ok()) << "user b's own key";
}
#endif

// --- responses --------------------------------------------------------------------------------

TEST(ApiResponse, Classification) {
  using K = ApiResult::Kind;
  // The HTML body is 306 bytes. The 210 copies of ç take 420 bytes, and the 400-byte cut keeps
  // exactly 200 of them. Both fallbacks therefore keep 200 characters of the body.
  const std::string html = "<html>" + std::string(300, 'x');
  std::string multibyte;
  for (int i = 0; i < 210; ++i) multibyte += "ç";
  struct Case {
    int status;
    std::string body;
    K kind;
    std::string message;
    Json json;
  };
  // Any 2xx is Ok, with the body parsed after trimming whitespace; trailing garbage or non-JSON
  // gives a null body. 401 is Unauthorized with an empty message. 408, 429 and 5xx are Transient,
  // and other 4xx, 3xx and 600 are Rejected. A string error.message replaces the "HTTP status
  // body" fallback; anything else keeps the fallback.
  const Case cases[] = {
      {200, R"({"a":1})", K::kOk, "", Json{{"a", 1}}},
      {201, " \r\n\t{\"a\":1} \n", K::kOk, "", Json{{"a", 1}}},
      {200, R"({"a":1} x)", K::kOk, "", nullptr},
      {204, "", K::kOk, "", nullptr},
      {299, "não é json", K::kOk, "", nullptr},
      {401, R"({"error":{"message":"x"}})", K::kUnauthorized, "", nullptr},
      {503, html, K::kTransient, "HTTP 503 " + html.substr(0, 200), nullptr},
      {408, "", K::kTransient, "HTTP 408 ", nullptr},
      {429, R"({"error":{"message":"devagar"}})", K::kTransient, "devagar", nullptr},
      {599, "x", K::kTransient, "HTTP 599 x", nullptr},
      {400, "", K::kRejected, "HTTP 400 ", nullptr},
      {404, R"({"error":{"message":"x"}})", K::kRejected, "x", nullptr},
      {409, R"({"error":{"message":3}})", K::kRejected, R"(HTTP 409 {"error":{"message":3}})", nullptr},
      {410, R"({"error":"expirou"})", K::kRejected, R"(HTTP 410 {"error":"expirou"})", nullptr},
      {422, multibyte, K::kRejected, "HTTP 422 " + multibyte.substr(0, 400), nullptr},
      {302, "", K::kRejected, "HTTP 302 ", nullptr},
      {600, "", K::kRejected, "HTTP 600 ", nullptr},
  };
  for (const Case& c : cases) {
    ApiResult r = classify_response(c.status, c.body);
    EXPECT_EQ(r.kind, c.kind) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(r.message, c.message) << c.status;
    // The body is checked only for Ok. The status must be kept for Ok, Rejected and Transient
    // alike.
    if (c.kind == K::kOk) {
      EXPECT_EQ(r.body, c.json) << c.body;
      EXPECT_EQ(r.status, c.status);
    }
    if (c.kind == K::kRejected || c.kind == K::kTransient) {
      EXPECT_EQ(r.status, c.status);
    }
  }
}

TEST(ApiResponse, ServiceMessagesComeBackWithControlCharactersEscaped) {
  // Control bytes come back as uppercase \xHH, and CR and LF as \r and \n. This holds both for
  // error.message and for the raw-body fallback.
  EXPECT_EQ(classify_response(400, R"({"error":{"message":"no\u001b[2J\u0007\r\nlumo> "}})").message,
            "no\\x1B[2J\\x07\\r\\nlumo> ");
  EXPECT_EQ(classify_response(503, "linha 1\r\nlinha 2\x1b]0;t\x07").message, "HTTP 503 linha 1\\r\\nlinha 2\\x1B]0;t\\x07");
}

TEST(ApiResponse, MessageCountsCharactersAndReplacesBrokenBytes) {
  // The count is in characters. A broken byte becomes the three-byte replacement character and
  // counts as one. A four-byte sequence is kept whole as one character.
  EXPECT_EQ(utf8_prefix("a\xff" "b", 2), "a\xEF\xBF\xBD");
  EXPECT_EQ(utf8_prefix("çã", 1), "ç");
  EXPECT_EQ(utf8_prefix("\xF0\x9F\x98\x80z", 1), "\xF0\x9F\x98\x80");
  EXPECT_TRUE(valid_utf8("ação \xF0\x9F\x98\x80"));
  // Each sequence breaks a different UTF-8 rule and must be refused.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

// --- login ------------------------------------------------------------------------------------

TEST(AccountTexts, CodeDisplay) {
  // A dash goes after the third byte only when the code is six bytes long and that split falls
  // between characters. "ÁBCDE" (six bytes) becomes "ÁB-CDE", while "ABÁÇ" (also six bytes) would
  // split Á, so it stays whole. Other lengths are shown unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC123", "ABC-123"}, {"ABCDE", "ABCDE"},   {"ABCDEFG", "ABCDEFG"},
      {"ÁBCDE", "ÁB-CDE"},  {"ABÁÇ", "ABÁÇ"},     {"", ""},
  };
  for (const auto& [code, shown] : cases) EXPECT_EQ(display_code(code), shown) << code;
}

TEST(AccountTexts, OperatingSystemText) {
  // Builds from 22000 up read as Windows 11 and lower ones as Windows 10. A leading + is accepted.
  // 4294967295 still parses, but one more, trailing letters, an empty string or a read error all
  // show build 0.
  const std::pair<Result<std::string>, std::string> cases[] = {
      {std::string("22631"), "Windows 11 22631"}, {std::string("22000"), "Windows 11 22000"},
      {std::string("21999"), "Windows 10 21999"}, {std::string("+19045"), "Windows 10 19045"},
      {std::string("4294967295"), "Windows 11 4294967295"}, {std::string("4294967296"), "Windows 10 0"},
      {std::string("19045a"), "Windows 10 0"},    {std::string(""), "Windows 10 0"},
      {Error("não há"), "Windows 10 0"},
  };
  for (const auto& [build, text] : cases) EXPECT_EQ(os_text(build), text);
}

TEST(AccountTexts, DeviceNameFromTheEnvironment) {
  ScopedEnv env;
  env.set("COMPUTERNAME", "SALA-01");
  // An empty name stays empty. Only an unset or non-UTF-8 value falls back to "Windows".
  EXPECT_EQ(local_device_name(platform::env_var("COMPUTERNAME")), "SALA-01");
  env.set("COMPUTERNAME", "");
  EXPECT_EQ(local_device_name(platform::env_var("COMPUTERNAME")), "");
  env.set("COMPUTERNAME", "\xff");
  EXPECT_EQ(local_device_name(platform::env_var("COMPUTERNAME")), "Windows");
  env.set("COMPUTERNAME", nullptr);
  EXPECT_EQ(local_device_name(platform::env_var("COMPUTERNAME")), "Windows");
}

TEST_F(AccountFixture, ApprovedPairingStoresTheSealedTokenAndPrintsTheAccount) {
  // Only the last answer ends the wait. A 202 with no body, a pending status and a 201 carrying
  // approved each lead to another poll.
  client->script = {start_ok(), ApiResult::ok(202, nullptr), ApiResult::ok(200, Json{{"status", "pending"}}),
                    ApiResult::ok(201, Json{{"status", "approved"}}), approved()};
  ASSERT_TRUE(run_login().ok()) << console.err_text();

  EXPECT_EQ(made_base, "http://svc.test");
  // Pairing asks the factory for a client without a token.
  EXPECT_FALSE(client->token);
  ASSERT_EQ(client->calls.size(), 5u);
  EXPECT_EQ(client->calls[0].path, "/api/pair/start");
  // device_name comes from COMPUTERNAME and os from the fixture's build.
  EXPECT_EQ(client->calls[0].body,
            (Json{{"device_name", "SALA-01"}, {"os", "Windows 11 22631"}, {"version", "0.3.5"}}));
  for (size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(client->calls[i].path, "/api/pair/poll");
    EXPECT_EQ(client->calls[i].body, (Json{{"pair_id", "p1"}, {"poll_secret", 42}}));
    // The first poll already waits 3000 ms, so poll i is made at i*3000 ms of slept time.
    EXPECT_EQ(client->calls[i].at_ms, static_cast<int64_t>(i) * 3000) << "one poll every 3 s";
  }
  EXPECT_EQ(console.out_text(), "\nCódigo: ABC-123\n\nAbra http://svc.test/pair e confirme o código.\n"
                 "conectado: Acme · ana@acme.com · dispositivo Sala\n");
  EXPECT_EQ(console.err_text(), "esperando a confirmação (Ctrl+C cancela)...\n");

  const std::string text = read_text(home / "config.json");
  // Only the sealed token reaches the disk; the clear token text must not appear in it.
  EXPECT_EQ(text.find("tok-secreto"), std::string::npos);
  Json config = Json::parse(text);
  // The stored base_url is the trimmed one, not the raw LUMO_URL.
  EXPECT_EQ(config["base_url"], "http://svc.test");
  EXPECT_EQ(config["device_id"], 7);
  EXPECT_EQ(config["user"], (Json{{"email", "ana@acme.com"}}));
  // Taken from the frozen wall clock, with milliseconds kept.
  EXPECT_EQ(config["paired_at"], "2026-06-09T10:13:20.123Z");
  // device_name comes from the approval, not from COMPUTERNAME.
  EXPECT_TRUE(config["device_name"] == "Sala");
  auto cred = load_credential(config_dir(), protection);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->token, "tok-secreto");
}

TEST_F(AccountFixture, ApprovalAnswerShownWithFallbacks) {
  struct Case {
    Json extra;
    std::string line;
  };
  // A null org or an org that is a plain string prints "?". A string user name is preferred over
  // email, and a non-string name with no email prints "?". A non-string device_name in the
  // approval falls back to the local name SALA-01.
  const Case cases[] = {
      {Json{{"org", nullptr}, {"user", {{"name", "Ana"}, {"email", "a@b"}}}, {"device_name", 5}},
       "conectado: ? · Ana · dispositivo SALA-01\n"},
      {Json{{"org", "Acme"}, {"user", {{"name", 1}}}}, "conectado: ? · ? · dispositivo Sala\n"},
  };
  for (const Case& c : cases) {
    // Console and calls are reset per case. Each successful login rewrites the same config.json.
    console.clear();
    client->calls.clear();
    client->script = {start_ok(), approved(c.extra)};
    ASSERT_TRUE(run_login().ok());
    EXPECT_TRUE(console.out_text().ends_with(c.line)) << console.out_text();
  }
}

TEST_F(AccountFixture, LoginFailures) {
  struct Case {
    std::string name;
    std::deque<ApiResult> script;
    std::string error;
  };
  // A transient or rejected start names the base URL. A 401 on start means refused. A start
  // without a string code, or with no JSON, reports a missing code. On a poll, 401 means refused,
  // 410 means expired, and other rejections append the service message. An unusable approval
  // reports its own cause even though the trailing 401 is what ends the loop. Tokens over 8 KiB
  // are refused with their byte count.
  const Case cases[] = {
      {"start unreachable", {ApiResult::transient("Could not connect")},
       "não consegui falar com http://svc.test: Could not connect"},
      {"start rejected", {ApiResult::rejected(404, "HTTP 404 ")}, "não consegui falar com http://svc.test: HTTP 404 "},
      {"start unauthorized", {ApiResult::unauthorized()}, "http://svc.test recusou o pareamento"},
      {"no code", {ApiResult::ok(200, Json{{"code", 123456}})}, "resposta sem code"},
      {"start not JSON", {ApiResult::ok(200, nullptr)}, "resposta sem code"},
      {"poll 401", {start_ok(), ApiResult::unauthorized()}, "pareamento recusado (401)"},
      {"poll 410", {start_ok(), ApiResult::rejected(410, "gone")}, "o código expirou; rode lumo-cap login de novo"},
      {"poll 403", {start_ok(), ApiResult::rejected(403, "bloqueado")}, "pareamento recusado: bloqueado"},
      {"no token", {start_ok(), approved(Json{{"device_token", nullptr}})}, "aprovado sem device_token"},
      {"token not a string", {start_ok(), approved(Json{{"device_token", 12}})}, "aprovado sem device_token"},
      // The 401 after each unusable answer ends a login that would otherwise poll on.
      {"approval not JSON or too deep", {start_ok(), ApiResult::ok(200, nullptr), ApiResult::unauthorized()},
       "o servidor respondeu ao pareamento com um JSON inválido ou aninhado demais; nada foi gravado"},
      {"approval too large",
       {start_ok(), ApiResult::transient(ApiResult::Cause::kTooLarge, "passou de 1 MiB"), ApiResult::unauthorized()},
       "resposta do pareamento inutilizável: passou de 1 MiB; nada foi gravado"},
      {"token too long", {start_ok(), approved(Json{{"device_token", std::string(8 * 1024 + 1, 't')}})},
       "o servidor enviou um device_token longo demais (8193 bytes); nada foi gravado"},
  };
  for (const Case& c : cases) {
    // Only the script is replaced between cases. Calls accumulate but are not checked here.
    client->script = c.script;
    auto r = run_login();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // No case may leave a config.json behind, since every failure comes before anything is
    // written.
    EXPECT_FALSE(fs::exists(home / "config.json")) << c.name;
  }
}

TEST_F(AccountFixture, TransientPollsAreReportedEachTimeAndPollingContinues) {
  // Every transient poll prints its own line with the message, and polling goes on. A null
  // verify_url makes the "Abra" line show the base URL instead.
  client->script = {start_ok(Json{{"verify_url", nullptr}}), ApiResult::transient("timeout"),
                    ApiResult::transient("HTTP 503 x", 503), ApiResult::transient("timeout"), approved()};
  ASSERT_TRUE(run_login().ok());
  EXPECT_EQ(console.err_text(), "esperando a confirmação (Ctrl+C cancela)...\n"
                 "sem resposta do servidor (timeout); tentando de novo\n"
                 "sem resposta do servidor (HTTP 503 x); tentando de novo\n"
                 "sem resposta do servidor (timeout); tentando de novo\n");
  EXPECT_TRUE(console.out_text().starts_with("\nCódigo: ABC-123\n\nAbra http://svc.test e confirme o código.\n"))
      << console.out_text();
}

TEST_F(AccountFixture, CancellationDuringTheWaitStopsWithinAStep) {
  client->script = {start_ok(), ApiResult::ok(200, Json{{"status", "pending"}}), approved()};
  std::atomic<bool> cancelled{false};
  // The wait is taken in steps shorter than the 3 s poll interval, with the cancel check between
  // them. After the one poll at 3000 ms, the step that brings the total to 4000 sets the flag, and
  // the login stops before a second poll.
  clock.on_sleep = [&](std::chrono::milliseconds slept) {
    const int64_t ms = slept.count();
    if (ms >= 4000) cancelled = true;
  };
  auto r = run_login([&] { return cancelled.load(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "cancelado");
  // Exactly 4000 ms slept and two calls, start plus one poll, show the stop came at the next step
  // rather than at the next poll.
  EXPECT_EQ(clock.total_slept().count(), 4000);
  EXPECT_EQ(client->calls.size(), 2u);
  EXPECT_FALSE(fs::exists(home / "config.json"));
}

TEST_F(AccountFixture, ExistingConnectionIsNamedAndKeptUntilApproval) {
  auto sealed = protect_token("velho", protection);
  // An earlier connection exists. Its device name is announced, and a failed pairing must leave
  // its file untouched.
  ASSERT_TRUE(write_config(config_dir(), Json{{"device_name", "Antigo"}, {"token_dpapi", hex_encode(*sealed)}}).ok());
  const std::string before = read_text(home / "config.json");
  client->script = {start_ok(), ApiResult::rejected(410, "x")};
  EXPECT_FALSE(run_login().ok());
  EXPECT_TRUE(console.err_text().starts_with("já conectado como Antigo; um novo pareamento substitui o atual\n"))
      << console.err_text();
  EXPECT_EQ(read_text(home / "config.json"), before);

  console.clear();
  // A non-string stored device_name is announced as "?". This time the approval replaces the old
  // token.
  ASSERT_TRUE(write_config(config_dir(), Json{{"device_name", 3}, {"token_dpapi", hex_encode(*sealed)}}).ok());
  client->script = {start_ok(), approved()};
  ASSERT_TRUE(run_login().ok());
  EXPECT_TRUE(console.err_text().starts_with("já conectado como ?;")) << console.err_text();
  EXPECT_EQ(load_credential(config_dir(), protection)->token, "tok-secreto");
}

TEST_F(AccountFixture, SealingOrWritingFailuresFailTheLogin) {
  // A sealing failure fails the login with the protection's own message.
  protection.fail_protect = true;
  client->script = {start_ok(), approved()};
  auto sealed = run_login();
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(), "Acesso negado. (0x5)");

  protection.fail_protect = false;
  write_text(home / "blocker", "x");
  // A regular file in the LUMO_HOME path makes the write fail. The "conectado:" line must then be
  // absent, since success is reported only after the write.
  env.set("LUMO_HOME", path_utf8(home / "blocker" / "lumo").c_str());
  client->script = {start_ok(), approved()};
  EXPECT_FALSE(run_login().ok());
  EXPECT_EQ(console.out_text().find("conectado:"), std::string::npos);
}

// --- status -----------------------------------------------------------------------------------

TEST_F(AccountFixture, StatusWithoutLoginShowsTheQueue) {
  // Without a credential, no request is made. The queue summary and the queue folder are still
  // printed.
  ASSERT_TRUE(show_status(services(), queue_dir()).ok());
  EXPECT_EQ(console.out_text(), "sem login (lumo-cap login para conectar)\n"
                 "fila local: 0 reunião(ões), 0 arquivo(s) pendente(s), 0,0 MB\n"
                 "fila em " + path_utf8(home / "queue") + "\n");
  EXPECT_TRUE(client->calls.empty());
}

TEST_F(AccountFixture, StatusAsksTheServiceWithTheStoredToken) {
  auto sealed = protect_token("tok", protection);
  ASSERT_TRUE(write_config(config_dir(), Json{{"base_url", "http://stored.test"}, {"token_dpapi", hex_encode(*sealed)}}).ok());
  // With LUMO_URL unset, the stored base_url is used to build the client, and the stored token is
  // handed to the factory.
  env.set("LUMO_URL", nullptr);
  client->script = {ApiResult::ok(200, Json{{"device", {{"id", "d1"}, {"name", "Sala"}}},
                                           {"org", {{"name", "Acme"}}},
                                           {"plan", {{"code", "pro"}, {"max_minutes_month", 1.5}, {"video", true}}},
                                           {"user", {{"name", "Ana"}, {"email", "a@b"}}}})};
  ASSERT_TRUE(show_status(services(), queue_dir()).ok());
  EXPECT_EQ(made_base, "http://stored.test");
  EXPECT_EQ(client->token, "tok");
  ASSERT_EQ(client->calls.size(), 1u);
  EXPECT_EQ(client->calls[0].path, "/api/device/me");
  // max_minutes_month keeps its fraction (1.5), and video true is printed as "sim".
  EXPECT_EQ(console.out_text(), "servidor:     http://stored.test\n"
                 "organização:  Acme\n"
                 "usuário:      Ana <a@b>\n"
                 "dispositivo:  Sala (d1)\n"
                 "plano:        pro · 1.5 min/mês · vídeo sim\n"
                 "fila local: 0 reunião(ões), 0 arquivo(s) pendente(s), 0,0 MB\n");
}

TEST_F(AccountFixture, StatusOnRevocationDeletesTheConfig) {
  auto sealed = protect_token("tok", protection);
  ASSERT_TRUE(write_config(config_dir(), Json{{"token_dpapi", hex_encode(*sealed)}}).ok());
  // A 401 from the service still returns ok. It deletes config.json and prints the revocation line
  // before the queue line.
  client->script = {ApiResult::unauthorized()};
  ASSERT_TRUE(show_status(services(), queue_dir()).ok());
  EXPECT_TRUE(console.out_text().starts_with("o token deste dispositivo foi revogado; rode lumo-cap login\nfila local:"))
      << console.out_text();
  EXPECT_FALSE(fs::exists(home / "config.json"));
}

TEST(QueueSummary, CountsPendingBlocksAndFramesOfMeetingFolders) {
  const fs::path q = fresh_dir("queue-summary");
  write_text(q / "m1" / "meeting.json", "{}");
  // Only folders holding meeting.json count as meetings, so m1 and m2 count while orphan and
  // stray.json do not. Pending files are digit-named (an optional leading +) with the extension
  // each folder takes: ogg or wav in system, ogg in mic, mp4 in video, jpg in frames. Uppercase
  // extensions, other suffixes, the enviados and other folders, and a twenty-digit number are
  // skipped.
  const std::pair<const char*, size_t> files[] = {
      {"m1/system/000001.ogg", 1000}, {"m1/system/+12.wav", 100}, {"m1/mic/0012.ogg", 10},
      {"m1/video/000001.mp4", 1},     {"m1/frames/00060000.jpg", 5},
      // Not pending:
      {"m1/system/000001.json", 7000}, {"m1/system/000002.part", 7000}, {"m1/system/12a.ogg", 7000},
      {"m1/system/000003.OGG", 7000}, {"m1/system/000004.recusado", 7000}, {"m1/frames/00001.png", 7000},
      {"m1/enviados/system/000001.ogg", 7000}, {"m1/other/000001.ogg", 7000}, {"m1/frames/000001.ogg", 7000},
      {"m1/system/99999999999999999999.ogg", 7000}, {"orphan/system/000001.ogg", 7000},
  };
  for (const auto& [name, size] : files) write_text(q / name, std::string(size, 'x'));
  write_text(q / "m2" / "meeting.json", "{}");
  write_text(q / "stray.json", "{}");
  const QueueSummary sum = summarize_queue(q);
  EXPECT_EQ(sum.meetings, 2u);
  EXPECT_EQ(sum.pending_files, 5u);
  // 1000 + 100 + 10 + 1 + 5 = 1116 bytes from the five pending files.
  EXPECT_EQ(sum.pending_bytes, 1116u);
  // 3565158 bytes divided by 1048576 is about 3.39999, which rounds to one decimal as 3,4, with a
  // comma as the decimal mark.
  EXPECT_EQ(queue_summary_line(QueueSummary{3, 4, 3565158}), "fila local: 3 reunião(ões), 4 arquivo(s) pendente(s), 3,4 MB");
  // A missing queue folder sums to zero instead of failing.
  EXPECT_EQ(summarize_queue(q / "absent").meetings, 0u);
}

// --- the libcurl client on the wire -----------------------------------------------------------

#ifndef _WIN32
// A one-connection-at-a-time HTTP peer on 127.0.0.1 that records each raw request and
// answers with canned bytes, so the exact request the client writes can be checked.
class RawPeer {
 public:
  // addr is zeroed, so the port is 0 and the OS picks a free one, which getsockname reads back.
  // The serving thread starts only after the port is known.
  explicit RawPeer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting down and closing the listening socket makes an accept still waiting fail, so serve
  // returns even when fewer requests came than answers. The thread can then be joined.
  ~RawPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Each request is appended before its answer is sent, so once a client call has returned, its
  // request is in this list.
  std::vector<std::string> requests;

 private:
  void serve() {
    // One accepted connection per canned answer, in order. The connection is closed after each
    // answer, matching the answers' Connection: close.
    for (const std::string& answer : answers_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      size_t need = std::string::npos;
      // Reads until the header block plus Content-Length body bytes have arrived, or until the
      // client stops sending.
      while (need == std::string::npos || req.size() < need) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
        const size_t end = req.find("\r\n\r\n");
        if (need == std::string::npos && end != std::string::npos) {
          size_t body = 0;
          const size_t cl = req.find("Content-Length: ");
          // Content-Length counts only when it appears inside the header block; 16 is the length
          // of "Content-Length: ". The match is case-sensitive.
          if (cl != std::string::npos && cl < end) body = std::stoul(req.substr(cl + 16));
          // For example, headers ending at offset 100 with a 7-byte body need 100 + 4 + 7 = 111
          // bytes.
          need = end + 4 + body;
        }
      }
      requests.push_back(req);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> answers_;
  std::thread thread_;
};

// Keeps the last header's CRLF, so any header, the last one included, can be found as "\r\nName:
// value\r\n".
std::string header_block(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 2); }

TEST(CurlApiClient, PutSendsHeadersInOrderWithTheBodyAndToken) {
  // Content-Length 11 matches the {"ok":true} body exactly.
  RawPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}"});
  auto client = make_api_client(peer.url(), std::string("tok"));
  // The body holds a NUL and a 0xFF byte, checking that it is sent as raw bytes.
  const std::string body("\0\x01\xffOggS", 7);
  ApiResult r = client->put_bytes("/api/meetings/m1/chunks/system/1", "audio/ogg; codecs=opus",
                                  {{"X-Lumo-Start-Ms", "30000"}, {"X-Lumo-Duration-Ms", ""}}, body);
  ASSERT_EQ(r.kind, ApiResult::Kind::kOk) << r.message;
  EXPECT_EQ(r.body, (Json{{"ok", true}}));
  ASSERT_EQ(peer.requests.size(), 1u);
  const std::string& req = peer.requests[0];
  const std::string head = header_block(req);
  EXPECT_TRUE(head.starts_with("PUT /api/meetings/m1/chunks/system/1 HTTP/1.1\r\n")) << head;
  const size_t ct = head.find("\r\nContent-Type: audio/ogg; codecs=opus\r\n");
  const size_t auth = head.find("\r\nAuthorization: Bearer tok\r\n");
  const size_t start = head.find("\r\nX-Lumo-Start-Ms: 30000\r\n");
  const size_t duration = head.find("\r\nX-Lumo-Duration-Ms:\r\n");
  ASSERT_NE(ct, std::string::npos) << head;
  ASSERT_NE(auth, std::string::npos) << head;
  ASSERT_NE(start, std::string::npos) << head;
  ASSERT_NE(duration, std::string::npos) << head;
  // Content-Type comes first, then Authorization, then the extra headers in list order. An empty
  // value is sent as "Name:" with nothing after the colon.
  EXPECT_LT(ct, auth);
  EXPECT_LT(auth, start);
  EXPECT_LT(start, duration);
  EXPECT_NE(head.find("\r\nUser-Agent: lumo-cap/0.3.5\r\n"), std::string::npos);
  // No Expect header is sent, so the body follows the headers without waiting for a 100 Continue.
  EXPECT_EQ(head.find("Expect:"), std::string::npos);
  EXPECT_TRUE(req.ends_with("\r\n\r\n" + body));
}

TEST(CurlApiClient, PostJsonAndGetWithoutToken) {
  RawPeer peer({"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\nfora",
                "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  auto client = make_api_client(peer.url(), std::nullopt);
  // The JSON body goes out compact with keys sorted, as the final check on the request's ending
  // shows.
  ApiResult posted = client->post_json("/api/pair/start", Json{{"b", 1}, {"a", "ç"}});
  EXPECT_EQ(posted.kind, ApiResult::Kind::kTransient);
  // The 503 body becomes the message, in the same format that classify_response gives.
  EXPECT_EQ(posted.message, "HTTP 503 fora");
  ApiResult got = client->get("/api/device/me");
  EXPECT_EQ(got.kind, ApiResult::Kind::kUnauthorized);
  ASSERT_EQ(peer.requests.size(), 2u);
  EXPECT_TRUE(peer.requests[0].starts_with("POST /api/pair/start HTTP/1.1\r\n"));
  EXPECT_NE(peer.requests[0].find("\r\nContent-Type: application/json; charset=utf-8\r\n"), std::string::npos);
  EXPECT_TRUE(peer.requests[0].ends_with("\r\n\r\n{\"a\":\"ç\",\"b\":1}"));
  // A client made without a token sends no Authorization header.
  EXPECT_EQ(peer.requests[0].find("Authorization"), std::string::npos);
  EXPECT_TRUE(peer.requests[1].starts_with("GET /api/device/me HTTP/1.1\r\n"));
}

TEST(CurlApiClient, NoRequestLeavesWithAControlByteInAHeader) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    std::string content_type;
    HeaderList headers;
  };
  // A control byte in the token, the content type, an extra value or an extra name, including DEL,
  // must each stop the request before it is sent.
  const Case cases[] = {
      {"token CR LF", "tok\r\nX-Injected: yes", "audio/ogg", {}},
      {"token NUL", std::string("tok\0X", 5), "audio/ogg", {}},
      {"content type LF", "tok", "audio/ogg\nX-Injected: yes", {}},
      {"content type ESC", "tok", "audio/ogg\x1b[2J", {}},
      {"extra value CR", "tok", "audio/ogg", {{"X-Lumo-Start-Ms", "0\rX-Injected: yes"}}},
      {"extra value DEL", std::nullopt, "audio/ogg", {{"X-Lumo-Start-Ms", "0\x7f"}}},
      {"extra name", std::nullopt, "audio/ogg", {{"X-Injected: yes\r\nX-Lumo", "1"}}},
  };
  for (const Case& c : cases) {
    // A fresh peer per case, with one answer that only a request which really left can consume.
    RawPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"});
    auto client = make_api_client(peer.url(), c.token);
    ApiResult r = client->put_bytes("/x", c.content_type, c.headers, "body");
    EXPECT_EQ(r.kind, ApiResult::Kind::kRejected) << c.name;
    // Status 0 marks a refusal made locally, with no HTTP exchange.
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_NE(r.message.find("com caractere de controle; a requisição não foi enviada"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("tok"), std::string::npos) << "the token stays out of messages: " << r.message;
    // The peer's one answer is left for a request that never came; a clean client reaches it.
    auto clean = make_api_client(peer.url(), std::nullopt);
    EXPECT_EQ(clean->get("/ok").kind, ApiResult::Kind::kOk);
    ASSERT_EQ(peer.requests.size(), 1u) << c.name;
    EXPECT_TRUE(peer.requests[0].starts_with("GET /ok ")) << c.name;
  }
}

TEST(CurlApiClient, AnswersLargerThanOneMebibyteAreCutOffAsTransient) {
  const std::string big(2 * 1024 * 1024, 'x');
  // The first answer is 2 MiB and must be cut off. The second is a JSON string whose body is 1 MiB
  // minus 2 bytes, and it must parse whole, which also shows the client works again after an
  // aborted transfer.
  RawPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big,
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(1024 * 1024 - 2) +
                    "\r\nConnection: close\r\n\r\n\"" + std::string(1024 * 1024 - 4, 'y') + "\""});
  auto client = make_api_client(peer.url(), std::nullopt);
  ApiResult r = client->get("/big");
  EXPECT_EQ(r.kind, ApiResult::Kind::kTransient);
  EXPECT_EQ(r.message, "a resposta do servidor passou de 1 MiB; transferência interrompida");
  ApiResult fits = client->get("/fits");
  ASSERT_EQ(fits.kind, ApiResult::Kind::kOk) << fits.message;
  EXPECT_EQ(fits.body.get<std::string>().size(), 1024u * 1024 - 4);
}

TEST(CurlApiClient, BrokenTransfersAndRefusedConnectionsAreTransient) {
  // Content-Length promises 100 bytes but only four arrive before the peer closes. A short
  // transfer like this is transient, with status 0 and a non-empty message.
  RawPeer peer({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\""});
  auto client = make_api_client(peer.url(), std::nullopt);
  ApiResult broken = client->get("/x");
  EXPECT_EQ(broken.kind, ApiResult::Kind::kTransient);
  EXPECT_EQ(broken.status, 0);
  EXPECT_FALSE(broken.message.empty());

  auto nowhere = make_api_client("http://127.0.0.1:9", std::nullopt);
  // A refused connection is transient, and its message names the host.
  ApiResult refused = nowhere->get("/x");
  EXPECT_EQ(refused.kind, ApiResult::Kind::kTransient);
  EXPECT_NE(refused.message.find("127.0.0.1"), std::string::npos) << refused.message;

  // A URL with a non-http scheme also comes back transient.
  auto other_scheme = make_api_client("file:///etc", std::nullopt);
  EXPECT_EQ(other_scheme->get("/passwd").kind, ApiResult::Kind::kTransient);
}
#endif

}  // namespace
}  // namespace lumo
