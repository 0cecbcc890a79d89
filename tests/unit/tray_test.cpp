// The tray core's rules: what the icon, tooltip and menu show per state, how the engine's
// login output is read, the tray's small files, the start-up decision, and the supervisor and
// pairing driven against scripted fake engines.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <tuple>
#include <unistd.h>
#include <thread>

#include "core/paths.h"
#include "platform/child_process.h"
#include "spool/agent_state.h"
#include "support/fake_clock.h"
#include "support/fake_tray_shell.h"
#include "tray/install.h"
#include "tray/pairing.h"
#include "tray/presentation.h"
#include "tray/supervisor.h"
#include "tray/tray_files.h"
#include "tray/tray_paths.h"

namespace lumo::tray {
namespace {

namespace fs = std::filesystem;
using platform::MenuEntry;
using platform::TrayPicture;

// Uses LUMO_TEST_TMP when set, else the system temp folder; the process id in the name keeps
// concurrent runs apart, and the folder is wiped and recreated on every call.
fs::path fresh_dir(const std::string& name) {
  const char* base = std::getenv("LUMO_TEST_TMP");
  fs::path dir = fs::path(base ? base : fs::temp_directory_path().string()) /
                 ("tray-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Binary mode with truncation writes the text byte for byte over any earlier content; write
  // errors are not reported.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A missing file reads as a marker text so expectations show it as a mismatch.
std::string read_file(const fs::path& p) { return read_text_file(p).value_or("<missing>"); }

TrayState state(std::string engine, std::optional<std::string> account, std::optional<std::string> code = {},
                std::optional<std::string> title = {}, bool paused = false) {
  // Arguments follow TrayState's field order; a code that is present, even an empty one, is what
  // the tooltip and menu show as connecting.
  return TrayState{std::move(engine), std::move(account), std::move(code), std::move(title), paused};
}

TEST(TrayLook, TooltipAndPicturePerState) {
  struct Case {
    TrayState s;
    TrayPicture picture;
    std::string tooltip;
  };
  const std::string acct = "Org · Ana";
  // Rows show which condition wins: a pairing code, even empty, beats the account; a missing
  // account beats the engine state; pausing beats recording; only gravando gets the recording
  // picture, a missing title shows as reunião, and erro, parado and an empty state all read as
  // waiting.
  const std::vector<Case> cases = {
      {state("gravando", acct, std::string("")), TrayPicture::kGrey, "Brivan Lumo · conectando…"},
      {state("gravando", std::nullopt), TrayPicture::kGrey, "Brivan Lumo · não conectado"},
      {state("gravando", acct, {}, {}, true), TrayPicture::kGrey, "Brivan Lumo · gravação automática pausada"},
      {state("gravando", acct, {}, std::string("Daily")), TrayPicture::kRecording, "Brivan Lumo · gravando: Daily"},
      {state("gravando", acct), TrayPicture::kRecording, "Brivan Lumo · gravando: reunião"},
      {state("enviando", acct), TrayPicture::kNormal, "Brivan Lumo · enviando a reunião"},
      {state("erro", acct), TrayPicture::kNormal, "Brivan Lumo · aguardando reunião"},
      {state("parado", acct), TrayPicture::kNormal, "Brivan Lumo · aguardando reunião"},
      {state("", acct), TrayPicture::kNormal, "Brivan Lumo · aguardando reunião"},
  };
  for (const auto& c : cases) {
    const IconLook look = icon_look(c.s);
    EXPECT_EQ(look.picture, c.picture) << c.tooltip;
    EXPECT_EQ(look.tooltip, c.tooltip);
  }
}

TEST(TrayLook, LongTitleIsCutAt127Utf16UnitsInTheTooltipButNotInTheMenu) {
  const std::string title(200, 'a');
  const auto s = state("gravando", std::string("O · U"), {}, title);
  const std::string tip = icon_look(s).tooltip;
  // The prefix is 24 UTF-16 units (the middle dot is one unit but two UTF-8 bytes), so 127 units
  // leave 103 title characters; adding 103 to the prefix's byte size works because the title is
  // plain ASCII.
  EXPECT_EQ(tip, ("Brivan Lumo · gravando: " + title).substr(0, std::string("Brivan Lumo · gravando: ").size() + 103));
  const auto menu = build_menu(s, false);
  EXPECT_EQ(menu[1].text, "Gravando: " + title);
}

TEST(TrayLook, CutNeverSplitsACharacter) {
  // ç is one UTF-16 unit but two bytes, so two units take "aç".
  EXPECT_EQ(cut_utf16("ação", 2), "aç");
  EXPECT_EQ(cut_utf16("a😀b", 2), "a");   // the emoji needs two units
  EXPECT_EQ(cut_utf16("a😀b", 3), "a😀");
  EXPECT_EQ(cut_utf16("abc", 10), "abc");
  // An invalid byte counts as one unit and is kept as it is.
  EXPECT_EQ(cut_utf16("ab\xff" "cd", 3), "ab\xff");
}

// Flattens a menu to strings: separators become "---", other entries the id, a check mark right
// after it when checked, then the text, so whole menus compare as lists.
std::vector<std::string> menu_texts(const std::vector<MenuEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) {
    if (e.separator) {
      out.push_back("---");
    } else {
      out.push_back(std::to_string(e.id) + (e.checked ? "✓ " : " ") + e.text);
    }
  }
  return out;
}

TEST(TrayMenu, ItemsPerState) {
  const std::string acct = "Org · Ana";
  struct Case {
    TrayState s;
    bool local_copy;
    std::vector<std::string> items;
  };
  // Ids here: 0 for the account and status lines, 10 open, 11 connect or cancel, 12 pause or
  // resume, 13 quit, 14 log, 15 the copy toggle, 16 open copies. Copy items need an account, 15 is
  // checked and 16 shown only when local_copy is on, and the pause item vanishes while pairing.
  const std::vector<Case> cases = {
      {state("parado", std::nullopt), true,
       {"0 Não conectado", "---", "10 Abrir o Lumo", "11 Conectar à minha conta…", "14 Ver registro", "---", "13 Sair"}},
      {state("aguardando", acct), false,
       {"0 Org · Ana", "0 Aguardando reunião (Teams, Zoom, Meet)", "---", "10 Abrir o Lumo",
        "12 Pausar gravação automática", "11 Conectar outra conta…", "15 Guardar cópia em Documentos\\Lumo",
        "14 Ver registro", "---", "13 Sair"}},
      {state("aguardando", acct, {}, {}, true), true,
       {"0 Org · Ana", "0 Gravação automática pausada", "---", "10 Abrir o Lumo", "12 Retomar gravação automática",
        "11 Conectar outra conta…", "15✓ Guardar cópia em Documentos\\Lumo", "16 Abrir as cópias", "14 Ver registro",
        "---", "13 Sair"}},
      // Connecting while connected: the connecting line, no pause item, still the copy items.
      {state("gravando", acct, std::string("ABC-123")), true,
       {"0 Conectando… código ABC-123", "---", "10 Abrir o Lumo", "11 Cancelar a conexão",
        "15✓ Guardar cópia em Documentos\\Lumo", "16 Abrir as cópias", "14 Ver registro", "---", "13 Sair"}},
      {state("", std::nullopt, std::string("")), false,
       {"0 Conectando…", "---", "10 Abrir o Lumo", "11 Cancelar a conexão", "14 Ver registro", "---", "13 Sair"}},
  };
  for (const auto& c : cases) EXPECT_EQ(menu_texts(build_menu(c.s, c.local_copy)), c.items);

  // With an account, index 1 is the status line right under the account line; parado reads as
  // waiting.
  const std::vector<std::pair<TrayState, std::string>> status_lines = {
      {state("erro", acct), "Gravador com erro (veja o registro)"},
      {state("gravando", acct, {}, std::string("Daily")), "Gravando: Daily"},
      {state("gravando", acct), "Gravando: reunião"},
      {state("enviando", acct), "Enviando a reunião…"},
      {state("parado", acct), "Aguardando reunião (Teams, Zoom, Meet)"},
  };
  for (const auto& [s, line] : status_lines) {
    const auto m = build_menu(s, false);
    EXPECT_EQ(m[1].text, line);
    EXPECT_EQ(m[1].id, 0);
  }
}

TEST(PairingOutput, LinesOfLogin) {
  struct Case {
    std::string line;
    LoginLine::Kind kind;
    std::string value;
  };
  // The code line needs "Código:" with that capital and at least one space after the colon, and
  // its value is trimmed of spaces and tabs; an open line needs "Abra" plus whitespace, and its
  // value is the word after it, possibly empty.
  const std::vector<Case> cases = {
      {"Código: ABC-123", LoginLine::kCode, "ABC-123"},
      {"Código:   ABC-123  \t", LoginLine::kCode, "ABC-123"},
      {"Código:ABC-123", LoginLine::kOther, ""},  // no space after the colon
      {"código: ABC-123", LoginLine::kOther, ""},
      {"Abra https://x.test/pair?code=1 e confirme o código.", LoginLine::kOpen, "https://x.test/pair?code=1"},
      {"Abra    ", LoginLine::kOpen, ""},
      {"Abra", LoginLine::kOther, ""},
      {"conectado: Org · Ana", LoginLine::kOther, ""},
      {"", LoginLine::kOther, ""},
  };
  for (const auto& c : cases) {
    const LoginLine got = parse_login_line(c.line);
    EXPECT_EQ(got.kind, c.kind) << c.line;
    EXPECT_EQ(got.value, c.value) << c.line;
  }
}

TEST(PairingOutput, OnlyWebAddressesReachTheShell) {
  const std::string app = web_app_address();
  // Only http or https addresses, in any case and with something after "://", pass through; file
  // URLs, bare paths, script addresses, UNC paths and a bare scheme are replaced by the web app's
  // address.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://lumo.test/pair?code=1", "https://lumo.test/pair?code=1"},
      {"http://127.0.0.1:8080/pair", "http://127.0.0.1:8080/pair"},
      {"HTTPS://lumo.test/", "HTTPS://lumo.test/"},
      {"", app},
      {"https://", app},
      {"file:///C:/Windows/System32/calc.exe", app},
      {"C:\\Windows\\System32\\calc.exe", app},
      {"calc", app},
      {"javascript:alert(1)", app},
      {"\\\\server\\share\\x.exe", app},
  };
  for (const auto& [address, opened] : cases) EXPECT_EQ(verification_target(address), opened) << address;
  EXPECT_EQ(app, web_address() + "/app/");
}

TEST(PairingOutput, FailureMessageFromStandardError) {
  // The text after "Error: " is taken, with CR LF dropped and a doubled prefix stripped; an expiry
  // line is preferred over a later Error line; a warning with no Error line is returned as it is;
  // the waiting line alone, or no text, gives an empty message.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"esperando a confirmação (Ctrl+C cancela)...\nError: o código expirou\n", "o código expirou"},
      {"x\r\nError: não consegui falar com http://a: HTTP 503\r\n", "não consegui falar com http://a: HTTP 503"},
      {"o pareamento expirou antes da confirmação\nError: outro\n", "o pareamento expirou antes da confirmação"},
      {"aviso: não consegui gravar\n", "aviso: não consegui gravar"},
      {"Error: Error: duplo", "duplo"},
      {"esperando a confirmação (Ctrl+C cancela)...\n", ""},
      {"", ""},
  };
  for (const auto& [err, message] : cases) EXPECT_EQ(pairing_failure_message(err), message) << err;
}

// Hands out its text in small pieces, as a pipe does.
class StringPipe final : public platform::PipeReader {
 public:
  // chunk caps every read, 7 bytes by default, so lines and multi-byte characters are split across
  // reads.
  explicit StringPipe(std::string text, size_t chunk = 7) : text_(std::move(text)), chunk_(chunk) {}
  Result<size_t> read(char* buffer, size_t size) override {
    // Capped by the caller's buffer, the chunk and what is left; at the end of the text n is 0.
    const size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buffer);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::vector<std::string> read_lines(std::string text, size_t max_line = 64 * 1024) {
  // Feeds the text through LineReader with the given line limit and collects lines until next
  // reports false.
  StringPipe pipe(std::move(text));
  LineReader reader(pipe, max_line);
  std::vector<std::string> out;
  std::string line;
  while (reader.next(line)) out.push_back(line);
  return out;
}

TEST(PairingOutput, LineReaderEndsAtInvalidTextAndCutsRunawayLines) {
  // CR LF and LF both end a line, an empty line is kept, and a last line without a newline is
  // still returned.
  EXPECT_EQ(read_lines("a\r\nb\n\nc"), (std::vector<std::string>{"a", "b", "", "c"}));
  // Invalid UTF-8 ends the reading: neither the bad line nor anything after it is returned.
  EXPECT_EQ(read_lines("Código: X\n\xff\xfe\nAbra https://a\n"), (std::vector<std::string>{"Código: X"}));
  // A line over the limit yields its first 10 bytes; the rest of it is dropped and the next line
  // is read whole.
  EXPECT_EQ(read_lines(std::string(100, 'x') + "\nnext\n", 10), (std::vector<std::string>{std::string(10, 'x'), "next"}));
}

TEST(TrayFiles, AccountLabel) {
  const auto dir = fresh_dir("label");
  const auto cfg = dir / "config.json";
  // The label needs token_dpapi as a string, then joins the org name with the user's name, falling
  // back to the email, and ? for a missing or non-text part. A wrong or missing token, broken
  // JSON, a non-object, empty text and a missing file all give no label.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"({"token_dpapi":"ab","org":{"name":"Brivan"},"user":{"name":"Ana","email":"a@b"}})", "Brivan · Ana"},
      {R"({"token_dpapi":"ab","org":{"name":"Brivan"},"user":{"email":"a@b"}})", "Brivan · a@b"},
      {R"({"token_dpapi":"ab"})", "? · ?"},
      {R"({"token_dpapi":"ab","org":"Brivan","user":{"name":7}})", "? · ?"},
      {R"({"token_dpapi":12,"org":{"name":"Brivan"}})", std::nullopt},
      {R"({"org":{"name":"Brivan"}})", std::nullopt},
      {R"({"token_dpapi":"ab")", std::nullopt},
      {"[1,2]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, label] : cases) {
    write_file(cfg, text);
    EXPECT_EQ(read_account_label(cfg), label) << text;
  }
  fs::remove(cfg);
  EXPECT_EQ(read_account_label(cfg), std::nullopt);
}

TEST(TrayFiles, LocalCopySetting) {
  const auto dir = fresh_dir("settings");
  const auto file = dir / "settings.json";
  // Only the JSON literal true inside an object turns the copy on; strings, numbers, null, a
  // missing key, broken text and a bare true all read as off, as does a missing file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"local_copy":true})", true},   {R"({"local_copy":false})", false}, {R"({"local_copy":"true"})", false},
      {R"({"local_copy":1})", false},     {R"({"local_copy":null})", false},  {R"({})", false},
      {"{não é json", false},             {"true", false},
  };
  for (const auto& [text, on] : cases) {
    write_file(file, text);
    EXPECT_EQ(read_local_copy(file), on) << text;
  }
  EXPECT_FALSE(read_local_copy(dir / "missing.json"));
  ASSERT_TRUE(write_local_copy(file, true));
  EXPECT_EQ(read_file(file), R"({"local_copy":true})");
  ASSERT_TRUE(write_local_copy(file, false));
  EXPECT_EQ(read_file(file), R"({"local_copy":false})");
}

TEST(TrayFiles, LogLineFormat) {
  // The timestamp is zero-padded and bracketed, followed by a space, the message and a newline.
  EXPECT_EQ(log_line({2026, 3, 4, 5, 6, 7}, "app iniciado 0.3.5"), "[2026-03-04 05:06:07] app iniciado 0.3.5\n");
}

TEST(TrayFiles, LogRotatesOnlyAboveTheLimit) {
  const auto dir = fresh_dir("log");
  const auto log = dir / "logs" / "lumo.log";
  const auto old = dir / "logs" / "lumo.old.log";
  write_log(log, "primeira");  // creates the folder
  // Exactly at the limit: the next write must append, not rotate.
  fs::resize_file(log, kLogRotateBytes);
  write_log(log, "no limite");
  EXPECT_FALSE(fs::exists(old));
  const auto size = fs::file_size(log);
  EXPECT_GT(size, kLogRotateBytes);
  write_file(old, "anterior");
  // Now above the limit, the log replaces the old log, overwriting its earlier text, and the new
  // line starts a fresh file.
  write_log(log, "depois");
  EXPECT_EQ(fs::file_size(old), size);
  const std::string fresh = read_file(log);
  // The expected length comes from a line with a fixed-width timestamp, so any timestamp of that
  // shape matches.
  EXPECT_EQ(fresh.size(), std::string("[2026-01-01 00:00:00] depois\n").size());
  EXPECT_TRUE(fresh.ends_with("] depois\n")) << fresh;
}

TEST(TrayFiles, UnwritableLogIsDroppedSilently) {
  const auto dir = fresh_dir("log-blocked");
  // A file named logs blocks the folder, so write_log can neither create it nor write, and must
  // return without throwing.
  write_file(dir / "logs", "a file where the folder should be");
  write_log(dir / "logs" / "lumo.log", "perdida");
  EXPECT_FALSE(fs::exists(dir / "logs" / "lumo.log"));
}

TEST(StartRole, DecidedByArgumentsAndStartFolder) {
  const fs::path install = "/home/u/AppData/Local/Programs/Lumo";
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> exe;
    StartRole role;
  };
  // An exact --uninstall anywhere wins; otherwise the tray role needs the executable inside the
  // install folder, compared without regard to case; --first-run changes nothing, --uninstall=yes
  // is not the flag, and an unknown executable means install.
  const std::vector<Case> cases = {
      {{}, fs::path("/home/u/Downloads/lumo"), StartRole::kInstall},
      {{}, install / "lumo", StartRole::kTray},
      {{"--first-run"}, fs::path("/home/u/appdata/local/PROGRAMS/lumo/lumo"), StartRole::kTray},
      {{"--first-run", "--uninstall"}, install / "lumo", StartRole::kUninstall},
      {{"x", "--uninstall"}, fs::path("/tmp/lumo"), StartRole::kUninstall},
      {{"--uninstall=yes"}, install / "lumo", StartRole::kTray},
      {{}, std::nullopt, StartRole::kInstall},
  };
  for (const auto& c : cases) EXPECT_EQ(decide_role(c.args, c.exe, install), c.role);
  // Folder comparison ignores letter case, accented letters included, and trailing separators,
  // doubled ones too.
  EXPECT_TRUE(same_folder("C:\\Users\\Ana\\AppData\\Local\\Programs\\Lumo\\", "c:\\users\\ana\\appdata\\local\\programs\\lumo"));
  EXPECT_TRUE(same_folder("C:\\Usuários\\JOSÉ\\Lumo\\\\", "c:\\usuários\\josé\\lumo"));
  // One name being a prefix of the other is not the same folder.
  EXPECT_FALSE(same_folder("C:\\Lumo2", "C:\\Lumo"));
}

TEST(Install, EstimatedSize) {
  // Without the first size only the second counts: 4 078 080 / 1024 is 3982.5, truncated to 3982.
  EXPECT_EQ(estimated_size_kib(std::nullopt, 4'078'080), 3982u);
  // With both sizes, they are added before the division.
  EXPECT_EQ(estimated_size_kib(5'000'000, 4'078'080), (5'000'000u + 4'078'080u) / 1024);
}

TEST(Install, WriteWithRetriesGivesUpAfterItsAttempts) {
  const auto dir = fresh_dir("retries");
  write_file(dir / "blocked", "a file, not a folder");
  const std::vector<uint8_t> bytes = {1, 2, 3};
  const auto start = std::chrono::steady_clock::now();
  // Three attempts with 20 ms between them mean at least two waits, hence the 40 ms floor checked
  // below.
  auto st = write_with_retries(dir / "blocked" / "lumo.exe", bytes, 3, std::chrono::milliseconds(20));
  EXPECT_FALSE(st.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  ASSERT_TRUE(write_with_retries(dir / "ok.bin", bytes).ok());
  EXPECT_EQ(read_file(dir / "ok.bin"), std::string("\1\2\3"));
}

// ---- the supervisor against a scripted engine --------------------------------------------

// The supervisor's clock: the fake clock, whose sleeps also take a moment of real time so the
// scripted engine gets to run.
struct FakeTime {
  FakeTime() {
    // The 3 ms of real time per fake sleep lets the engine's process and the polling test thread
    // advance while the fake clock jumps.
    clock.on_sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); };
  }
  // The fake clock counts 100 ns ticks, so 10 000 ticks make one millisecond.
  int64_t now_ms() { return clock.ticks_100ns() / 10'000; }
  // The back-off pauses: every sleep longer than the supervisor's own polls.
  std::vector<int64_t> pauses() const {
    std::vector<int64_t> out;
    for (const auto d : clock.sleeps()) {
      // Sleeps no longer than the default idle poll are the supervisor's regular polls and are
      // left out.
      if (d > SupervisorTiming{}.idle) out.push_back(d.count());
    }
    return out;
  }
  testing::FakeClock clock;
};

class SupervisorTest : public ::testing::Test {
 protected:
  // Each test gets a folder named after itself, with data, install and roaming parts laid out
  // under it, and starts connected.
  void SetUp() override {
    dir_ = fresh_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    paths_.data_dir = dir_ / "Lumo";
    paths_.install_dir = dir_ / "Programs";
    paths_.engine_exe = paths_.install_dir / "lumo-cap";
    paths_.log_file = paths_.data_dir / "logs" / "lumo.log";
    paths_.state_file = paths_.data_dir / "agent-state.json";
    paths_.stop_file = paths_.data_dir / "agent-stop";
    paths_.settings_file = paths_.data_dir / "settings.json";
    paths_.config_file = dir_ / "Roaming" / "config.json";
    fs::create_directories(paths_.data_dir);
    connect();
  }

  void TearDown() override {
    // Asking to quit and waiting up to 20 s for the worker turns a stuck supervisor into a failure
    // instead of a hung run.
    shared_->quit_requested.raise(0);
    if (worker_) {
      EXPECT_TRUE(worker_->join_for(std::chrono::seconds(20)));
    }
  }

  // A config with a token string, which read_account_label shows as O · U.
  void connect() { write_file(paths_.config_file, R"({"token_dpapi":"ab","org":{"name":"O"},"user":{"name":"U"}})"); }

  // The engine: a shell script. Every call appends its arguments to calls.txt.
  void engine(const std::string& body) {
    // The script first appends its arguments as one line to calls.txt, then runs the given body;
    // the owner permissions below make it executable.
    write_file(paths_.engine_exe, "#!/bin/sh\necho \"$*\" >> '" + (dir_ / "calls.txt").string() + "'\n" + body);
    fs::permissions(paths_.engine_exe, fs::perms::owner_all);
  }

  void start() {
    SupervisorServices d;
    d.paths = paths_;
    d.copies_folder = [this] { return dir_ / "Documents" / "Lumo"; };
    d.shared = shared_;
    d.shell = shell_;
    d.spawn = platform::spawn_hidden;
    d.clock = &time_->clock;  // kept alive by the body's copy of time_
    d.timing.upload_hang_limit = hang_limit_;
    // The body captures the FakeTime pointer so the clock handed over as a raw pointer outlives
    // the supervisor; the stop token goes unused, since quitting goes through quit_requested.
    auto w = Worker<Unit>::start("supervisor", [d, time = time_](std::stop_token) -> Result<Unit> {
      run_supervisor(d);
      return Unit{};
    });
    ASSERT_TRUE(w.ok());
    worker_ = std::move(w).value();
  }

  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(read_file(dir_ / "calls.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  template <typename Pred>
  bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
    // Polls every 10 ms of real time and checks once more after the limit, so a condition met at
    // the deadline still counts.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::string log() { return read_file(paths_.log_file); }

  fs::path dir_;
  TrayPaths paths_;
  std::shared_ptr<TrayShared> shared_ = std::make_shared<TrayShared>();
  std::shared_ptr<testing::FakeTrayShell> shell_ = std::make_shared<testing::FakeTrayShell>();
  std::shared_ptr<FakeTime> time_ = std::make_shared<FakeTime>();
  std::unique_ptr<Worker<Unit>> worker_;
  // Read only by start(), so a test changes it before calling start().
  std::chrono::milliseconds hang_limit_ = std::chrono::seconds(30);
};

TEST_F(SupervisorTest, QuickFailuresBackOffFiveTenFifteenAndFlushOnlyFirst) {
  // flush exits 0 and every other run prints a line and exits 3, so each recording run is a quick
  // failure.
  engine("[ \"$1\" = flush ] && exit 0\necho falhou; exit 3\n");
  start();
  ASSERT_TRUE(eventually([&] { return time_->pauses().size() >= 3; }));
  shared_->quit_requested.raise(0);
  ASSERT_TRUE(worker_->join_for(std::chrono::seconds(20)));
  EXPECT_TRUE(shared_->supervisor_finished.raised());
  const auto p = time_->pauses();
  // The back-off grows by 5 s per quick failure in a row.
  EXPECT_EQ(std::vector<int64_t>(p.begin(), p.begin() + 3), (std::vector<int64_t>{5000, 10000, 15000}));
  const auto c = calls();
  ASSERT_GE(c.size(), 4u);
  // Only the first start is a flush; later restarts go straight back to recording.
  EXPECT_EQ(c[0], "flush");
  EXPECT_EQ(c[1], "record --auto");
  EXPECT_EQ(c[2], "record --auto");
  // The engine's own output follows the start line in the log.
  EXPECT_NE(log().find("] gravador automático iniciado\nfalhou\n"), std::string::npos) << log();
  EXPECT_NE(log().find("] gravador terminou (erro)\n"), std::string::npos);
  EXPECT_EQ(shared_->copy().engine_state, "erro");
}

TEST_F(SupervisorTest, CleanExitsRestartAtOnceWithoutBackOff) {
  // Every run, flush included, exits 0 at once.
  engine("exit 0\n");
  start();
  ASSERT_TRUE(eventually([&] { return calls().size() >= 4; }));
  shared_->quit_requested.raise(0);
  ASSERT_TRUE(worker_->join_for(std::chrono::seconds(20)));
  EXPECT_TRUE(time_->pauses().empty());
  EXPECT_NE(log().find("gravador terminou (ok)"), std::string::npos);
}

TEST_F(SupervisorTest, FollowsTheStateFileAndPausingWritesTheStopFileOnce) {
  write_local_copy(paths_.settings_file, true);
  hang_limit_ = std::chrono::seconds(900);  // the fake clock runs fast while the engine finishes
  // The script records the two file variables it got, reports recording with a title, waits for
  // the stop file, reports sending and exits cleanly shortly after.
  engine(
      "[ \"$1\" = flush ] && exit 0\n"
      "env | grep -E '^LUMO_(STATE|STOP)_FILE=' | sort >> '" + (dir_ / "env.txt").string() + "'\n"
      "printf '%s' '{\"app\":\"teams\",\"platform\":null,\"since\":1,\"state\":\"gravando\",\"title\":\"Daily\"}' > \"$LUMO_STATE_FILE\"\n"
      "while [ ! -e \"$LUMO_STOP_FILE\" ]; do sleep 0.02; done\n"
      "printf '%s' '{\"state\":\"enviando\"}' > \"$LUMO_STATE_FILE\"\n"
      "sleep 0.2; exit 0\n");
  start();
  ASSERT_TRUE(eventually([&] { return shared_->copy().engine_state == "gravando"; }));
  EXPECT_EQ(shared_->copy().meeting_title, "Daily");
  const auto b = shell_->balloons();
  // One balloon for the recording, however often the state file is read.
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].first, "Gravando a reunião");
  EXPECT_EQ(b[0].second, "Daily\nAvise os participantes de que a reunião está sendo gravada.");
  EXPECT_NE(log().find("] gravando: Daily\n"), std::string::npos);
  // With local copy on, the recording run gets --out-root pointing at the copies folder, which
  // exists by then.
  EXPECT_EQ(calls()[1], "record --auto --out-root " + (dir_ / "Documents" / "Lumo").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "Documents" / "Lumo"));

  // Pausing through the shared state makes the supervisor write the stop file.
  shared_->update([](TrayState& s) { s.auto_paused = true; });
  ASSERT_TRUE(eventually([&] { return shared_->copy().engine_state == "parado"; }));
  EXPECT_EQ(read_file(paths_.stop_file), "1");
  EXPECT_NE(log().find("gravador terminou (ok)"), std::string::npos) << log();
  EXPECT_EQ(read_file(dir_ / "env.txt"), "LUMO_STATE_FILE=" + paths_.state_file.string() +
                                             "\nLUMO_STOP_FILE=" + paths_.stop_file.string() + "\n");
  EXPECT_EQ(calls().size(), 2u);  // paused: no new run
}

TEST_F(SupervisorTest, EngineIgnoringTheStopFileIsKilledAfterItsLimit) {
  // The engine reports waiting and then sleeps, never looking at the stop file.
  engine("[ \"$1\" = flush ] && exit 0\nprintf '%s' '{\"state\":\"aguardando\"}' > \"$LUMO_STATE_FILE\"\nexec sleep 600\n");
  start();
  ASSERT_TRUE(eventually([&] { return shared_->copy().engine_state == "aguardando"; }));
  const int64_t asked = time_->now_ms();
  // Removing the config disconnects, which makes the supervisor ask the engine to stop.
  fs::remove(paths_.config_file);  // disconnected
  ASSERT_TRUE(eventually([&] { return log().find("gravador terminou (erro)") != std::string::npos; }));
  // The kill comes 120 s of fake time after the stop was asked, with under 5 s of polling slack.
  EXPECT_GE(time_->now_ms() - asked, 120'000);
  EXPECT_LT(time_->now_ms() - asked, 125'000);
  EXPECT_EQ(read_file(paths_.stop_file), "1");
  ASSERT_TRUE(eventually([&] { return !shell_->balloons().empty(); }));
  EXPECT_EQ(shell_->balloons().back(),
            (std::pair<std::string, std::string>{"Este computador foi desconectado",
                                                 "Clique no ícone do Lumo e escolha Conectar à minha conta."}));
  EXPECT_TRUE(time_->pauses().empty());  // a run longer than 20 s is no quick failure
}

TEST_F(SupervisorTest, UploadHangIsKilledAndTheNextRunFlushesFirst) {
  // The engine reports sending and then hangs, so the upload hang limit applies.
  engine("[ \"$1\" = flush ] && exit 0\nprintf '%s' '{\"state\":\"enviando\"}' > \"$LUMO_STATE_FILE\"\nexec sleep 600\n");
  start();
  ASSERT_TRUE(eventually([&] { return calls().size() >= 3; }));
  shared_->quit_requested.raise(0);
  EXPECT_NE(log().find("] gravador travado no encerramento há 15 min: reiniciando\n"), std::string::npos);
  const auto c = calls();
  EXPECT_EQ(c[0], "flush");
  EXPECT_EQ(c[1], "record --auto");
  // The run after the killed one starts with a flush again.
  EXPECT_EQ(c[2], "flush");
}

TEST_F(SupervisorTest, EngineThatCannotStartIsRetriedAfterThirtySecondsWithoutFlush) {
  // With no script, spawning fails before any engine runs.
  start();  // no engine file
  ASSERT_TRUE(eventually([&] { return time_->pauses().size() >= 2; }));
  shared_->quit_requested.raise(0);
  // A failed start waits 30 s, longer than a quick failure's first 5 s back-off.
  EXPECT_EQ(time_->pauses()[0], 30'000);
  // The system's error text follows the message in the log.
  EXPECT_NE(log().find("] não consegui iniciar o gravador: No such file or directory\n"), std::string::npos) << log();
  EXPECT_EQ(shared_->copy().engine_state, "erro");
}

TEST(AgentStateFile, UnreadableTextShowsWaiting) {
  // Anything without a text state, including broken JSON and empty text, reads as aguardando; a
  // null title reads as no title.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {R"({"state":"gravando","title":"X"})", "gravando", "X"},
      {R"({"state":"gravando","title":null})", "gravando", std::nullopt},
      {R"({"state":"enviando"})", "enviando", std::nullopt},
      {R"({"state":7})", "aguardando", std::nullopt},
      {R"({"state":"grav)", "aguardando", std::nullopt},
      {"", "aguardando", std::nullopt},
  };
  for (const auto& [text, word, title] : cases) {
    const auto st = parse_agent_state(text);
    EXPECT_EQ(st.state, word) << text;
    EXPECT_EQ(st.title, title) << text;
  }
}

// ---- pairing against a scripted login ----------------------------------------------------

class PairingTest : public SupervisorTest {
 protected:
  // The open and error_box callbacks capture the caller's vectors by reference, so those vectors
  // must outlive the Pairing.
  std::unique_ptr<Pairing> make(std::vector<std::string>& opened, std::vector<std::string>& boxes) {
    PairingServices d;
    d.paths = paths_;
    d.shared = shared_;
    d.shell = shell_;
    d.spawn = platform::spawn_hidden;
    d.open = [&opened](const std::string& t) { opened.push_back(t); };
    d.error_box = [&boxes](const std::string& t) { boxes.push_back(t); };
    return std::make_unique<Pairing>(std::move(d));
  }
};

TEST_F(PairingTest, CodeAndAddressThenConnected) {
  // Pairing starts disconnected; the script writes the config only once released.
  fs::remove(paths_.config_file);
  fs::create_directories(paths_.data_dir);
  // The relative go path resolves in the data folder, where the test writes it; the address
  // offered is a file URL, which the test expects to be replaced before opening.
  engine("echo\necho 'Código: ABC-123'\necho\necho 'Abra file:///etc/passwd e confirme o código.'\n"
         "echo 'esperando' >&2\n"
         "while [ ! -e go ]; do sleep 0.02; done\n"
         "printf '%s' '{\"token_dpapi\":\"ab\",\"org\":{\"name\":\"Org\"},\"user\":{\"email\":\"a@b\"}}' > '" +
         paths_.config_file.string() + "'\nexit 0\n");
  std::vector<std::string> opened, boxes;
  auto pairing = make(opened, boxes);
  ASSERT_TRUE(pairing->start());
  // A second start while one runs still reports success but launches no second login, as calls
  // shows below.
  ASSERT_TRUE(pairing->start());  // one at a time
  ASSERT_TRUE(eventually([&] { return shared_->copy().pairing_code == "ABC-123"; }));
  ASSERT_TRUE(eventually([&] { return shell_->balloons().size() == 1; }));
  EXPECT_EQ(shell_->balloons()[0].second, "Confirme o código ABC-123 no navegador que abriu.");
  write_file(paths_.data_dir / "go", "");
  ASSERT_TRUE(pairing->join_for(std::chrono::seconds(10)));
  // The file URL was replaced by the web app's address.
  EXPECT_EQ(opened, std::vector<std::string>{web_app_address()});
  EXPECT_EQ(shared_->copy().pairing_code, std::nullopt);
  ASSERT_EQ(shell_->balloons().size(), 2u);
  EXPECT_EQ(shell_->balloons()[1].first, "Pronto, conectado");
  // The label comes from the config the script wrote, with the email in place of the missing user
  // name.
  EXPECT_EQ(shell_->balloons()[1].second, "Org · a@b\nO Lumo grava sozinho quando uma reunião começar no Teams, Zoom ou Meet.");
  EXPECT_NE(log().find("] pareado: Org · a@b\n"), std::string::npos);
  EXPECT_EQ(calls(), std::vector<std::string>{"login"});
  EXPECT_TRUE(boxes.empty());
}

TEST_F(PairingTest, ExpiredCodeShowsTheEnginesLine) {
  // The Error line on standard error becomes the message in the balloon and the log.
  engine("echo 'Código: X'\necho 'esperando' >&2\necho 'Error: o código expirou' >&2\nexit 1\n");
  std::vector<std::string> opened, boxes;
  auto pairing = make(opened, boxes);
  ASSERT_TRUE(pairing->start());
  ASSERT_TRUE(pairing->join_for(std::chrono::seconds(10)));
  ASSERT_EQ(shell_->balloons().size(), 1u);
  EXPECT_EQ(shell_->balloons()[0], (std::pair<std::string, std::string>{"Pareamento não concluído", "o código expirou"}));
  EXPECT_NE(log().find("] pareamento não concluído: o código expirou\n"), std::string::npos);
}

TEST_F(PairingTest, CancelBeforeTheCodeEndsQuietly) {
  engine("sleep 600; sleep 600\n");  // a child of the engine holds the pipes too
  std::vector<std::string> opened, boxes;
  auto pairing = make(opened, boxes);
  ASSERT_TRUE(pairing->start());
  ASSERT_TRUE(eventually([&] { return calls().size() == 1; }));
  // Cancelling before any code line ends the pairing without a balloon, and the log line has an
  // empty reason.
  pairing->cancel();
  ASSERT_TRUE(pairing->join_for(std::chrono::seconds(10)));
  EXPECT_TRUE(shell_->balloons().empty());
  EXPECT_EQ(shared_->copy().pairing_code, std::nullopt);
  EXPECT_NE(log().find("] pareamento não concluído: \n"), std::string::npos);
}

TEST_F(PairingTest, EngineThatCannotStartShowsTheErrorBox) {
  std::vector<std::string> opened, boxes;
  auto pairing = make(opened, boxes);
  // No engine file: start still returns true and the failure reaches the error box.
  ASSERT_TRUE(pairing->start());
  ASSERT_TRUE(pairing->join_for(std::chrono::seconds(10)));
  EXPECT_EQ(boxes, std::vector<std::string>{"Não consegui iniciar o pareamento: No such file or directory"});
  EXPECT_EQ(shared_->copy().pairing_code, std::nullopt);
  // A pairing that never started writes nothing to the log.
  EXPECT_FALSE(fs::exists(paths_.log_file));
}

}  // namespace
}  // namespace lumo::tray
