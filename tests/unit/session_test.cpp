/*
 * Unit tests for the recorder's pure helpers and its session flow. The first block checks text and
 * JSON builders: the level meter, the status line and how it shrinks to the terminal width, the
 * meeting create body, the queue record, the session description, the frame totals, the dated
 * folder names, and the agent state file. The second block runs RecordingSession against fakes.
 * These are a clock, a desktop, scripted API answers, a console that captures output, and audio
 * endpoints that refuse or stay silent. The tests then check meta.json, the console text and the
 * returned exit code or error report.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "core/utf8.h"
#include "platform/wake_event.h"
#include "session/recording_session.h"
#include "session/session_records.h"
#include "spool/agent_state.h"
#include "support/capturing_console.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/scripted_api_client.h"
#include "support/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;

// Prefixes "session-" so each test's folder is kept apart from other suites' folders;
// fresh_test_dir is relied on to start it empty.
fs::path temp_dir(const std::string& name) { return testing::fresh_test_dir("session-" + name); }

std::string read_file(const fs::path& p) {
  // Binary mode keeps line endings untranslated, so the byte-exact comparisons against compact
  // JSON hold on every platform.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MeterText, LevelsAndBars) {
  struct Case {
    uint32_t peak;
    std::string text;
  };
  // The expected levels match 20·log10(peak/32767), rounded. For example, 1000 gives about -30.3
  // and so "-30", 3000 gives about -20.8 and so "-21", and 32000 gives about -0.2, which prints as
  // "-0". Peaks of 0 and 1 read as silence, and 20 (about -64 dB) still shows a level but no bars.
  // Every string has the same column width, so the status line keeps its layout.
  const Case cases[] = {
      {0, "  silêncio      "},
      {1, "  silêncio      "},
      {1000, " -30 dB ████      "},
      {3000, " -21 dB ██████    "},
      {32000, "  -0 dB █████████ "},
      {32767, "   0 dB ██████████"},
      {32768, "   0 dB ██████████"},
      {20, " -64 dB           "},
  };
  // Streaming the peak into the failure message names the case that broke.
  for (const auto& c : cases) EXPECT_EQ(meter_text(c.peak), c.text) << c.peak;
}

TEST(StatusLine, MetersQueueAndConnection) {
  const std::string quiet = "  silêncio      ";
  // Without a mic value the mic field is a dash, and without a queue view the queue and upload
  // fields are left out entirely.
  EXPECT_EQ(status_line(7, 0, std::nullopt, std::nullopt), "\r    7s  reunião " + quiet + "  |  microfone —");
  EXPECT_EQ(status_line(65, 0, 1000, std::nullopt),
            "\r   65s  reunião " + quiet + "  |  microfone  -30 dB ████      ");
  // 1572864 bytes is 1.5 × 1048576, shown as "1,5 MB" with a decimal comma. A six-digit second
  // count widens the field instead of being cut.
  EXPECT_EQ(status_line(123456, 0, 0, QueueView{3, 1572864, false}),
            "\r123456s  reunião " + quiet + "  |  microfone " + quiet + "  |  fila: 3 blocos  |  enviado: 1,5 MB");
  // The trailing "(sem conexão)" comes only from the third QueueView field being true.
  EXPECT_EQ(status_line(1, 0, 0, QueueView{0, 0, true}),
            "\r    1s  reunião " + quiet + "  |  microfone " + quiet + "  |  fila: 0 blocos  |  enviado: 0,0 MB  (sem conexão)");
}

// Terminal columns the text takes: one per character, none for the carriage return.
size_t shown_columns(const std::string& text) {
  // A UTF-8 character counts once: continuation bytes (10xxxxxx) are skipped, so "ê" (two bytes)
  // and "█" (three bytes) each add one column.
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 && c != '\r') ++n;
  }
  return n;
}

TEST(StatusLine, FitsTheTerminalWithoutWrapping) {
  const std::string quiet = "  silêncio      ";
  const QueueView queue{3, 1572864, false};
  // Wide enough: the full line, as before.
  EXPECT_EQ(status_line_for_width(65, 0, 1000, queue, 200), status_line(65, 0, 1000, queue) + "   ");
  // 80 columns: the time as m:ss and the meters without bars.
  EXPECT_EQ(status_line_for_width(65, 0, 1000, queue, 80),
            "\r 1:05  reunião silêncio  |  mic -30 dB  |  fila: 3  |  1,5 MB   ");
  // 92 columns: m:ss, and the bars still fit.
  EXPECT_EQ(status_line_for_width(65, 0, 1000, queue, 92),
            "\r 1:05  reunião " + quiet + "  |  microfone " + meter_text(1000) + "  |  fila: 3  |  1,5 MB   ");
  // A short line is left as it is; an hour and more reads h:mm:ss.
  EXPECT_EQ(status_line_for_width(3725, 0, 1000, std::nullopt, 80), status_line(3725, 0, 1000, std::nullopt) + "   ");
  // At 3725 s (1 h 2 min 5 s) the compact form shows 1:02:05. With no queue the line is already
  // short, so the call above keeps the long form even at 80 columns.
  EXPECT_EQ(status_line_for_width(3725, 0, 1000, queue, 80),
            "\r1:02:05  reunião silêncio  |  mic -30 dB  |  fila: 3  |  1,5 MB   ");

  struct Case {
    uint64_t secs;
    std::optional<uint32_t> mic;
    std::optional<QueueView> queue;
  };
  // The last case has the widest fields: a six-digit time, full-scale mic, 12345 blocks, 2^40
  // bytes sent and the offline notice. This forces the narrowest layouts.
  const Case cases[] = {
      {7, std::nullopt, std::nullopt},
      {65, 1000, queue},
      {123456, 32767, QueueView{12345, 1ull << 40, true}},
  };
  for (const auto& c : cases) {
    // 12 columns is narrower than any layout shown above. The checks still need the line to stay
    // under the width and valid UTF-8, so any cut must fall on a character boundary.
    for (size_t width : {12u, 40u, 60u, 80u, 100u, 132u}) {
      const std::string line = status_line_for_width(c.secs, 20000, c.mic, c.queue, width);
      // One column is left free so that writing the last character never wraps the cursor to a new
      // line.
      EXPECT_LE(shown_columns(line), width - 1) << c.secs << " at " << width << ": " << line;
      EXPECT_EQ(line.front(), '\r');
      EXPECT_TRUE(line.ends_with("   ")) << line;
      EXPECT_TRUE(valid_utf8(line)) << line;
    }
  }
}

TEST(SessionRecords, CreateBodyWithAndWithoutWindow) {
  const platform::LocalTime t{2026, 12, 14, 10, 5};
  // As the two results show, the first flag picks wav over opus and the second adds a mic track
  // beside the system track. Keys print in sorted order in the compact dump.
  CreateBodyInput in{"teams", "teams-app", "Reunião | Microsoft Teams", "c-1", "2026-12-14T13:05:00.000Z", false, true, t};
  EXPECT_EQ(json_compact(build_create_body(in)),
            R"({"app":"teams","client_meeting_id":"c-1","platform":"teams-app","source":"desktop",)"
            R"("started_at":"2026-12-14T13:05:00.000Z","title":"Reunião | Microsoft Teams","tracks":[)"
            R"({"channels":1,"codec":"opus","name":"system","sample_rate":16000},)"
            R"({"channels":1,"codec":"opus","name":"mic","sample_rate":16000}],"window_title":"Reunião | Microsoft Teams"})");

  // With no app, platform or window, the title falls back to "Gravação" plus the local time in
  // dd/mm/yyyy hh:mm. The missing fields come out as JSON null rather than being left out.
  CreateBodyInput bare{std::nullopt, std::nullopt, std::nullopt, "c-2", "x", true, false, t};
  const Json b = build_create_body(bare);
  EXPECT_EQ(b["title"], "Gravação 14/12/2026 10:05");
  EXPECT_TRUE(b["app"].is_null());
  EXPECT_TRUE(b["window_title"].is_null());
  ASSERT_EQ(b["tracks"].size(), 1u);
  EXPECT_EQ(b["tracks"][0]["codec"], "wav");
}

TEST(SessionRecords, InitialRecordKeepsTheCreateBody) {
  const Json body{{"client_meeting_id", "c-1"}, {"started_at", "S"}};
  // The record copies client_meeting_id and started_at from the create body and keeps the whole
  // body under "create". Its chunk counters start at zero for both tracks. The final true gives
  // codec "wav".
  const Json r = build_initial_record("http://h", body, std::nullopt, std::string("http://h/app/m"), true);
  EXPECT_EQ(json_compact(r),
            R"({"base_url":"http://h","chunks":{"mic":0,"system":0},"client_meeting_id":"c-1","codec":"wav",)"
            R"("create":{"client_meeting_id":"c-1","started_at":"S"},"duration_ms":null,"ended_at":null,"frames":0,)"
            R"("meeting_id":null,"meta":null,"started_at":"S","url":"http://h/app/m"})");
}

TEST(SessionRecords, DescriptionOfAnOfflineRunWithOneFailedTrack) {
  SessionDescriptionInput in;
  CaptureSummary s;
  s.frames = 72000;
  s.packets = 150;
  s.padded_ms = 10;
  s.chunks = 0;
  // 72000 frames at 48000 Hz give the "seconds":1.5 seen below.
  in.tracks.push_back(build_track_entry("mic", true, 1, s, 48000));
  in.errors.push_back("system: dispositivo ausente");
  in.rate_hz = 48000;
  in.source = "system-loopback";
  in.started_unix = 1700000000;
  // With no meeting folder, "upload" is null. The failed system track appears only in "errors",
  // not in "tracks".
  const Json d = build_session_description(in);
  EXPECT_EQ(json_compact(d),
            R"({"clock":"QPC, t0 comum às trilhas","errors":["system: dispositivo ausente"],"format":"pcm_s16le",)"
            R"("frames":null,"meeting":null,"sample_rate":48000,"source":"system-loopback","started_unix":1700000000,)"
            R"("tool":"lumo-cap 0.3.5","tracks":[{"channels":1,"chunks":0,"file":"mic.wav","first_packet_ms":null,)"
            R"("frames":72000,"name":"mic","packets":150,"padded_ms":10,"seconds":1.5}],"upload":null})");
  // An empty error list still serialises as an empty array, and a meeting folder adds the fixed
  // upload format block.
  in.errors.clear();
  in.has_meeting_folder = true;
  const Json connected = build_session_description(in);
  EXPECT_TRUE(connected["errors"].is_array());
  EXPECT_TRUE(connected["errors"].empty());
  EXPECT_EQ(json_compact(connected["upload"]), R"({"channels":1,"chunk_seconds":30,"codec":"opus","sample_rate":16000})");
}

TEST(SessionRecords, FramesSummaryAndSavedCount) {
  // The fields are arrived, saved, fps and windows. An empty window title is kept as an empty
  // string.
  const Json f = build_frames_summary(FramesTotals{12, 4, 1.0, {"A", ""}});
  EXPECT_EQ(json_compact(f), R"({"arrived":12,"fps":1.0,"saved":4,"windows":["A",""]})");
  EXPECT_EQ(saved_frames(f), 4u);
  // saved_frames gives 0 when "saved" is missing or negative, so a frames error never counts as
  // saved frames.
  EXPECT_EQ(saved_frames(Json{{"error", "x"}}), 0u);
  EXPECT_EQ(saved_frames(Json{{"saved", -3}}), 0u);
}

TEST(SessionRecords, DatedFolderName) {
  // Day, month and minute are zero-padded (02-01, 10h05), and the app name is appended after a
  // space.
  EXPECT_EQ(dated_folder_name(platform::LocalTime{2026, 12, 14, 10, 5}, "teams"), "14-12-2026 10h05 teams");
  EXPECT_EQ(dated_folder_name(platform::LocalTime{2027, 1, 2, 23, 59}, "reuniao"), "02-01-2027 23h59 reuniao");
}

TEST(AgentState, EachWriteReplacesTheWholeFileCompactly) {
  const fs::path dir = temp_dir("state");
  const AgentStateFile file(dir / "agent-state.json");
  // requested() is true whenever a path was given, even before the file exists.
  ASSERT_TRUE(file.requested());
  file.write(waiting_state());
  EXPECT_EQ(read_file(dir / "agent-state.json"), R"({"state":"aguardando"})");

  MeetingDetection d;
  d.id = "MSTeams_8wekyb3d8bbwe";
  d.app = App::kTeams;
  d.title = "Reunião | Microsoft Teams";
  d.platform = MeetingPlatform::kTeamsApp;
  // The detection id is not written. "since" is the Unix time passed in, and the app and platform
  // are written as their lowercase names.
  file.write(recording_state(d, 1700000000));
  EXPECT_EQ(read_file(dir / "agent-state.json"),
            R"({"app":"teams","platform":"teams-app","since":1700000000,"state":"gravando","title":"Reunião | Microsoft Teams"})");

  d.title.reset();
  d.platform.reset();
  // Empty title and platform are written as null, not omitted, so the file always has the same
  // keys in the recording state.
  file.write(recording_state(d, 0));
  EXPECT_EQ(read_file(dir / "agent-state.json"), R"({"app":"teams","platform":null,"since":0,"state":"gravando","title":null})");

  file.write(sending_state());
  EXPECT_EQ(read_file(dir / "agent-state.json"), R"({"state":"enviando"})");
  // Nothing but the state file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(AgentState, UnwritablePathAndNoPathAreSilent) {
  const fs::path dir = temp_dir("state-bad");
  // The parent folder is missing. write neither creates it nor throws, and it leaves no trace on
  // disk.
  AgentStateFile(dir / "missing" / "agent-state.json").write(sending_state());
  EXPECT_FALSE(fs::exists(dir / "missing"));
  const AgentStateFile none(std::nullopt);
  EXPECT_FALSE(none.requested());
  // With no path, write does nothing and must not throw.
  none.write(sending_state());
}

}  // namespace
}  // namespace lumo

namespace lumo {
namespace {

using testing::FakeDesktop;
using testing::ScriptedApiClient;
using testing::FakeClock;

// Endpoints whose every source refuses to open, as a machine without sound devices.
class RefusingEndpoints final : public platform::AudioEndpoints {
 public:
  // Each test can switch process loopback off to force the whole-system fallback.
  bool supports_process_loopback() const override { return process_loopback; }
  Result<std::unique_ptr<platform::AudioThread>> enter_thread() override {
    return std::make_unique<platform::AudioThread>();
  }
  Result<std::unique_ptr<platform::AudioCaptureStream>> open(platform::AudioSourceKind kind, uint32_t,
                                                              platform::AudioStreamFormat) override {
    {
      // Every requested source kind is recorded under the mutex, and opened_kinds copies the list
      // under the same lock.
      std::lock_guard lock(mutex);
      kinds.push_back(kind);
    }
    // The explicit unique_ptr to the base stream makes the value match the Result's type.
    if (mute) return std::unique_ptr<platform::AudioCaptureStream>(std::make_unique<MuteStream>());
    // Holds the refusals back (at most 5 s) until the test opens the gate.
    for (int i = 0; i < 500 && gate && !gate->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Error("dispositivo ausente");
  }
  // A source that opens but never delivers a packet, as a sound server that is not there.
  class MuteStream final : public platform::AudioCaptureStream {
   public:
    uint32_t buffer_frames() const override { return 0; }
    // Sleeping here keeps the reader's wait loop from spinning while no data ever comes.
    void wait_for_data() override { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }
    // Returns success without ever calling the taker, so each track ends with zero packets.
    Status read_available(const platform::AudioPacketTaker&) override { return ok_status(); }
    void stop() override {}
  };
  std::vector<platform::AudioSourceKind> opened_kinds() {
    std::lock_guard lock(mutex);
    return kinds;
  }
  std::shared_ptr<std::atomic<bool>> gate;
  bool process_loopback = true;
  bool mute = false;
  std::mutex mutex;
  std::vector<platform::AudioSourceKind> kinds;
};

// Bundles the fakes one RecordingSession needs. client stays null unless a test sets it, so the
// API factory hands the session no client. config_deletions counts calls to the device-config
// deletion callback.
struct SessionRig {
  FakeClock clock{std::chrono::system_clock::now()};
  FakeDesktop desktop;
  RefusingEndpoints endpoints;
  Cancellation cancel{platform::make_wake_event()};
  testing::CapturingConsole console;
  std::shared_ptr<ScriptedApiClient> client;
  int config_deletions = 0;
  fs::path dir;

  explicit SessionRig(const std::string& name) : dir(temp_dir(name)) {}

  SessionServices services() {
    // The arguments are positional and must follow SessionServices' field order. The fixed local
    // time produces the dated titles checked below, and the fixed id names the queue folder in the
    // unauthorized test.
    return SessionServices{clock,
                           desktop.desktop(),
                           CaptureServices{&endpoints, &clock, &console},
                           [this]() -> std::shared_ptr<ApiClient> { return client; },
                           [this] {
                             ++config_deletions;
                             return true;
                           },
                           [this] { return dir / "queue"; },
                           [] { return platform::LocalTime{2026, 12, 14, 10, 5}; },
                           []() -> Result<std::string> { return std::string("0b5b2f0c-1111-4222-8333-444455556666"); },
                           std::nullopt,
                           FrameLoopServices{},
                           console};
  }
};

// Offline with no mic, the only source is the refused system loopback. run still returns ok with
// exit code 1, after writing meta.json and printing it to stdout.
TEST(RecordingSession, ASourceThatNeverOpensStillDescribesTheRecordingAndFails) {
  SessionRig rig("refused");
  RecordOptions o;
  o.system = true;
  o.offline = true;
  o.no_mic = true;
  o.out = path_utf8(rig.dir / "local");
  RecordingSession session(o, rig.services(), rig.cancel);
  auto status = session.run();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 1);
  const Json meta = Json::parse(read_file(rig.dir / "local" / "meta.json"));
  EXPECT_EQ(meta["errors"], Json({"system: dispositivo ausente"}));
  EXPECT_EQ(meta["tracks"], Json::array());
  EXPECT_EQ(meta["source"], "system-loopback");
  EXPECT_TRUE(meta["upload"].is_null());
  EXPECT_EQ(rig.console.out_text(), json_pretty(meta) + "\n");
  EXPECT_THAT(rig.console.err_text(),
              ::testing::HasSubstr("gravando system-loopback → " + path_utf8(rig.dir / "local")));
  EXPECT_THAT(rig.console.err_text(), ::testing::EndsWith("Error: falha em 1 trilha(s)\n"));
  // Offline runs never create the queue folder.
  EXPECT_FALSE(fs::exists(rig.dir / "queue"));
}

// Both sources open but stay silent. With no_mic unset there are two tracks, and secs = 1 ends the
// run after a second.
TEST(RecordingSession, ARecordingWhoseTracksNeverGotAPacketFails) {
  SessionRig rig("mute");
  rig.endpoints.mute = true;
  RecordOptions o;
  o.system = true;
  o.offline = true;
  o.no_frames = true;
  o.secs = 1;
  o.out = path_utf8(rig.dir / "local");
  RecordingSession session(o, rig.services(), rig.cancel);
  auto status = session.run();
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(*status, 1);
  const Json meta = Json::parse(read_file(rig.dir / "local" / "meta.json"));
  EXPECT_EQ(meta["errors"], Json({"nenhum som gravado: nenhuma trilha recebeu dados da sua fonte"}));
  ASSERT_EQ(meta["tracks"].size(), 2u);
  for (const auto& t : meta["tracks"]) EXPECT_EQ(t["packets"], 0);
  EXPECT_THAT(rig.console.err_text(),
              ::testing::EndsWith("Error: nenhum som gravado: nenhuma trilha recebeu dados da sua fonte\n"));
}

TEST(RecordingSession, AProcessTargetRecordsTheWholeSystemWhereProcessLoopbackIsMissing) {
  // Both branches run in one test, each in its own rig folder, so their outputs stay separate.
  for (const bool process_loopback : {true, false}) {
    SCOPED_TRACE(process_loopback);
    SessionRig rig(process_loopback ? "tree" : "no-tree");
    rig.endpoints.process_loopback = process_loopback;
    RecordOptions o;
    o.pid = "4321";
    o.offline = true;
    o.no_mic = true;
    o.no_frames = true;
    o.out = path_utf8(rig.dir / "local");
    RecordingSession session(o, rig.services(), rig.cancel);
    auto status = session.run();
    ASSERT_TRUE(status.ok()) << status.error().message();
    const Json meta = Json::parse(read_file(rig.dir / "local" / "meta.json"));
    const auto kinds = rig.endpoints.opened_kinds();
    ASSERT_FALSE(kinds.empty());
    const auto want = process_loopback ? platform::AudioSourceKind::kProcessTree
                                       : platform::AudioSourceKind::kSystemLoopback;
    // Every open call used the same kind. The session never mixes per-process and whole-system
    // sources.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), want), static_cast<long>(kinds.size()));
    const std::string notice = "aviso: este Windows não grava o som de um só programa";
    if (process_loopback) {
      EXPECT_NE(meta["source"], "system-loopback");
      EXPECT_THAT(rig.console.err_text(), ::testing::Not(::testing::HasSubstr(notice)));
    } else {
      EXPECT_EQ(meta["source"], "system-loopback");
      EXPECT_THAT(rig.console.err_text(), ::testing::HasSubstr(notice));
    }
  }
}

// The frame loop fails on its second run (fetch_add returns the old value, 1), so runs after the
// first failure are counted apart.
TEST(RecordingSession, FramesThreadSumsEveryRunOfTheFrameLoop) {
  SessionRig rig("frames");
  rig.desktop.titles[77] = "Reunião | Microsoft Teams";
  auto services = rig.services();
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The recording ends (its source given up) only after the frame loop ran once.
  rig.endpoints.gate = std::make_shared<std::atomic<bool>>(false);
  auto gate = rig.endpoints.gate;
  services.choose_window = [](const std::optional<std::string>& title,
                              const std::optional<std::string>& exe) -> Result<WindowChoice> {
    EXPECT_EQ(title, std::optional<std::string>("Reunião"));
    EXPECT_FALSE(exe.has_value());
    return WindowChoice{77, App::kTeams, "Reunião | Microsoft Teams"};
  };
  services.run_frame_loop = [runs, gate](const FrameLoopInputs& r, std::shared_ptr<const StopFlag>) -> Result<FrameLoopCounts> {
    gate->store(true);
    EXPECT_EQ(r.window, 77u);
    EXPECT_TRUE(r.local_folder.has_value());
    EXPECT_FALSE(r.queue_frames_folder.has_value());
    EXPECT_FALSE(r.video.has_value());
    // Only the second call fails. Any later runs succeed again and add to the totals.
    if (runs->fetch_add(1) == 1) return Error("captura perdida");
    return FrameLoopCounts{5, 2};
  };
  RecordOptions o;
  o.system = true;
  o.offline = true;
  o.no_mic = true;
  o.window = "Reunião";
  o.out = path_utf8(rig.dir / "local");
  auto status = RecordingSession(o, std::move(services), rig.cancel).run();
  ASSERT_TRUE(status.ok());
  const Json meta = Json::parse(read_file(rig.dir / "local" / "meta.json"));
  const Json& frames = meta["frames"];
  const int n = runs->load();
  ASSERT_GE(n, 1);
  EXPECT_EQ(frames["windows"].size(), static_cast<size_t>(n));
  EXPECT_EQ(frames["windows"][0], "Reunião | Microsoft Teams");
  // windows gets one entry per run, but the failed run adds no counts. For n = 3, two runs count,
  // giving arrived 10 and saved 4.
  const uint64_t good_runs = n >= 2 ? n - 1 : n;
  EXPECT_EQ(frames["arrived"], 5 * good_runs);
  EXPECT_EQ(frames["saved"], 2 * good_runs);
  EXPECT_EQ(frames["fps"], 1.0);
  if (n >= 2) {
    // The failure is reported on its own line with the "capturas:" prefix.
    EXPECT_THAT(rig.console.err_text(), ::testing::HasSubstr("\ncapturas: captura perdida\n"));
  }
}

TEST(RecordingSession, OptionAndTargetErrors) {
  struct Case {
    RecordOptions options;
    bool connected;
    std::string report;
  };
  RecordOptions none;
  none.offline = true;
  RecordOptions bad_pid = none;
  bad_pid.pid = "12x";
  RecordOptions missing = none;
  missing.process = "zoom.exe";
  RecordOptions rate;
  rate.system = true;
  // 44100 is not a multiple of 16000, which matters only when a client is present to upload to.
  rate.rate_hz = 44100;
  const Case cases[] = {
      {none, false, "Error: informe --process EXE, --pid N, --system ou --auto\n"},
      {bad_pid, false, "Error: --pid inválido\n\nCaused by:\n    invalid digit found in string\n"},
      {missing, false, "Error: nenhum processo zoom.exe rodando\n"},
      {rate, true, "Error: --rate precisa ser múltiplo de 16000 para enviar à nuvem\n"},
  };
  for (const auto& c : cases) {
    SessionRig rig("errors");
    if (c.connected) rig.client = std::make_shared<ScriptedApiClient>();
    RecordingSession session(c.options, rig.services(), rig.cancel);
    auto status = session.run();
    ASSERT_FALSE(status.ok()) << c.report;
    EXPECT_EQ(status.error().report(), c.report);
  }
}

TEST(RecordingSession, CreateAnsweredUnauthorizedForgetsTheDevice) {
  SessionRig rig("unauthorized");
  // Only the POST (the meeting create) is refused; any other request would succeed.
  rig.client = std::make_shared<ScriptedApiClient>([](const testing::RecordedRequest& r) {
    if (r.method == "POST") return ApiResult::unauthorized();
    return ApiResult::ok(200, Json::object());
  });
  RecordOptions o;
  o.system = true;
  // Not offline, so the session writes the queue folder and then tries the create.
  auto status = RecordingSession(o, rig.services(), rig.cancel).run();
  ASSERT_FALSE(status.ok());
  const auto folder = rig.dir / "queue" / "0b5b2f0c-1111-4222-8333-444455556666";
  EXPECT_EQ(status.error().message(),
            "o servidor recusou o token deste dispositivo (401): rode lumo-cap login. A gravação ficou guardada neste "
            "computador (" + path_utf8(folder) + ") e será enviada pela conta que fizer o próximo login aqui (depois "
            "rode lumo-cap flush)");
  // The 401 deletes the device configuration exactly once.
  EXPECT_EQ(rig.config_deletions, 1);
  // The folder was written before the create, so a crash in between orphans nothing; what was
  // captured is a finished recording there.
  const Json record = Json::parse(read_file(folder / "meeting.json"));
  EXPECT_EQ(record["client_meeting_id"], "0b5b2f0c-1111-4222-8333-444455556666");
  EXPECT_TRUE(record["meeting_id"].is_null());
  EXPECT_TRUE(record["ended_at"].is_string()) << record.dump();
  const auto requests = rig.client->requests();
  // After the refusal, no further request is made.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].json["title"], "Gravação 14/12/2026 10:05");
  EXPECT_TRUE(requests[0].json["app"].is_null());
}

TEST(RecordingSession, AutoModeCancelledWhileWaitingWritesOnlyTheWaitingState) {
  SessionRig rig("auto-cancel");
  auto services = rig.services();
  services.state_file = rig.dir / "agent-state.json";
  RecordOptions o;
  o.auto_mode = true;
  o.offline = true;
  // Cancellation is requested before run, so auto mode returns from its wait at once with exit
  // code 0.
  rig.cancel.request();
  auto status = RecordingSession(o, std::move(services), rig.cancel).run();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(read_file(rig.dir / "agent-state.json"), R"({"state":"aguardando"})");
  // Only the waiting notice is printed; no detection or recording follows.
  EXPECT_EQ(rig.console.err_text(), "esperando uma reunião começar (Ctrl+C cancela)...\n");
}

}  // namespace
}  // namespace lumo
