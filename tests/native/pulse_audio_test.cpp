// The libpulse sound backend against real sound servers: a private PulseAudio per test (null
// sinks for the speakers and a virtual microphone), PipeWire with pipewire-pulse for the one
// behaviour that differs, and real players (paplay of tones made by sox).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/ticks.h"
#include "platform/clock.h"
#include "platform/linux/native_parts.h"
#include "platform/linux/pulse_timeline.h"
#include "support/temp_dir.h"

extern char** environ;

namespace lumo::platform::native_linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
const AudioStreamFormat kFormat{kRate, kChannels};

// ---- processes --------------------------------------------------------------------------

pid_t spawn(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Its own process group, so stopping it also stops what it started.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Waits at most `limit` for `pid` to end; its exit status, or -1 when it did not end.
int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -2;
    if (Clock::now() >= until) return -1;
    std::this_thread::sleep_for(20ms);
  }
}

// Stops `pid` and its process group.
void stop_process(pid_t pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(-pid, sig);
  // A frozen process takes the signal only once it runs again.
  kill(-pid, SIGCONT);
  if (wait_exit(pid, 3s) == -1) {
    kill(-pid, SIGKILL);
    wait_exit(pid, 3s);
  }
  // What the group leader left behind.
  kill(-pid, SIGKILL);
}

// Runs a command to its end (at most `limit`); whether it exited with 0.
bool run(const std::vector<std::string>& args, const fs::path& log, std::chrono::milliseconds limit = 10s) {
  const pid_t pid = spawn(args, log);
  if (pid < 0) return false;
  const int rc = wait_exit(pid, limit);
  if (rc == -1) stop_process(pid, SIGKILL);
  return rc == 0;
}

// What a command printed (at most `limit` for it to end).
std::string output_of(const std::vector<std::string>& args, const fs::path& file,
                      std::chrono::milliseconds limit = 10s) {
  fs::remove(file);
  if (!run(args, file, limit)) return {};
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Processes a test started; each is stopped by its pid when the test ends, pass or fail.
class Children {
 public:
  ~Children() { stop_all(); }
  pid_t start(const std::vector<std::string>& args, const fs::path& log) {
    const pid_t pid = spawn(args, log);
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }
  void stop(pid_t pid, int sig = SIGTERM) {
    stop_process(pid, sig);
    std::erase(pids_, pid);
  }
  void stop_all() {
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stop_process(*it);
    pids_.clear();
  }

 private:
  std::vector<pid_t> pids_;
};

bool poll_until(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds step = 50ms) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (ready()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
}

// ---- the sound server ---------------------------------------------------------------------

// One test's folders: `logs` under the build's test folder (logs, tones, the server's script;
// kept for a look after a failure), and `home`, a short folder in /tmp for HOME and the
// server's socket, whose path must fit the 108 bytes of sockaddr_un; removed at the end.
struct TestFolders {
  explicit TestFolders(const std::string& name) : logs(lumo::testing::fresh_test_dir("pulse_audio/" + name)) {
    char tmpl[] = "/tmp/lumo-pulse-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) home = tmpl;
  }
  ~TestFolders() {
    std::error_code ignored;
    if (!home.empty()) fs::remove_all(home, ignored);
  }
  TestFolders(const TestFolders&) = delete;
  TestFolders& operator=(const TestFolders&) = delete;

  fs::path logs;
  fs::path home;
};

std::unique_ptr<TestFolders> folders_for_this_test() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto folders = std::make_unique<TestFolders>(std::string(info->test_suite_name()) + "." + info->name());
  if (!folders->home.empty()) fs::create_directories(folders->home / "pulse");
  return folders;
}

// Points this process (the code under test and the players it starts) at the server whose
// runtime folder is `home`.
void use_server_in(const fs::path& home) {
  // Nothing started here may reach a D-Bus session of the desktop, or launch one of its own
  // that outlives the test.
  unsetenv("DISPLAY");
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  setenv("PULSE_RUNTIME_PATH", (home / "pulse").c_str(), 1);
  setenv("PULSE_SERVER", ("unix:" + (home / "pulse" / "native").string()).c_str(), 1);
}

class PulseServer {
 public:
  // Logs and the start-up script go to `logs`; the runtime folder is the one use_server_in named.
  explicit PulseServer(fs::path logs) : dir_(std::move(logs)) {}
  ~PulseServer() { stop(); }

  // Starts PulseAudio: speakers "spk" (default sink) and a virtual microphone "vmic"
  // (default source) that hears whatever is played into the sink "micfeed".
  bool start() {
    std::ofstream(dir_ / "server.pa") << "load-module module-native-protocol-unix\n"
                                         "load-module module-null-sink sink_name=spk\n"
                                         "set-default-sink spk\n"
                                         "load-module module-null-sink sink_name=micfeed\n"
                                         "load-module module-remap-source source_name=vmic master=micfeed.monitor\n"
                                         "set-default-source vmic\n";
    pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disable-shm=false", "-F",
                  (dir_ / "server.pa").string()},
                 dir_ / "pulseaudio.log");
    if (pid_ < 0) return false;
    return poll_until([&] { return run({"pactl", "info"}, dir_ / "pactl.log", 5s); }, 15s, 100ms);
  }
  void kill_now() {
    stop_process(pid_, SIGKILL);
    pid_ = -1;
  }
  // A hung server: the socket still accepts, nothing answers.
  void freeze() { kill(pid_, SIGSTOP); }
  void thaw() { kill(pid_, SIGCONT); }
  void stop() {
    stop_process(pid_);
    pid_ = -1;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

// ---- captured sound ------------------------------------------------------------------------

struct Piece {
  uint64_t qpc = 0;
  uint32_t frames = 0;
  bool silent = false;
  std::vector<float> mono;
};

// Everything one stream delivered, and what reading it returned last.
struct Capture {
  std::unique_ptr<AudioCaptureStream> stream;
  std::vector<Piece> pieces;
  Status last = ok_status();

  void read() {
    if (!last.ok()) return;
    last = stream->read_available([this](const AudioPacket& p) -> Status {
      Piece piece{p.qpc_100ns, p.frames, p.silent || p.data == nullptr, {}};
      if (!piece.silent) {
        piece.mono.resize(p.frames);
        const auto* s = reinterpret_cast<const uint8_t*>(p.data);
        for (uint32_t f = 0; f < p.frames; ++f) {
          float sum = 0;
          for (uint16_t c = 0; c < kChannels; ++c, s += 2) {
            sum += static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(s[0] | (s[1] << 8))));
          }
          piece.mono[f] = sum / kChannels / 32768.0f;
        }
      }
      pieces.push_back(std::move(piece));
      return ok_status();
    });
  }

  uint64_t end_qpc() const {
    return pieces.empty() ? 0 : pieces.back().qpc + ticks_in_frames(pieces.back().frames, kRate);
  }

  // The samples of [from, from + duration) on the clock, each piece at its position.
  std::vector<float> window(uint64_t from, uint64_t duration_ticks) const {
    std::vector<float> out(frames_in_ticks(duration_ticks, kRate), 0.0f);
    for (const Piece& p : pieces) {
      if (p.silent || p.qpc == 0) continue;
      const auto at = static_cast<int64_t>(p.qpc >= from ? frames_in_ticks(p.qpc - from, kRate)
                                                         : -static_cast<int64_t>(frames_in_ticks(from - p.qpc, kRate)));
      for (uint32_t f = 0; f < p.frames; ++f) {
        const int64_t i = at + f;
        if (i >= 0 && i < static_cast<int64_t>(out.size())) out[static_cast<size_t>(i)] = p.mono[f];
      }
    }
    return out;
  }
};

// Where consecutive packets do not meet: one starting before the previous one ended, or
// after it (beyond the 100 ns rounding of positions).
struct Seams {
  int overlaps = 0;
  int gaps = 0;
  size_t first = 0;
};
Seams seams(const Capture& c) {
  Seams out;
  for (size_t i = 1; i < c.pieces.size(); ++i) {
    const Piece& prev = c.pieces[i - 1];
    const int64_t seam =
        static_cast<int64_t>(c.pieces[i].qpc) - static_cast<int64_t>(prev.qpc + ticks_in_frames(prev.frames, kRate));
    if (seam >= -1 && seam <= 1) continue;
    if (out.overlaps + out.gaps == 0) out.first = i;
    (seam < 0 ? out.overlaps : out.gaps)++;
  }
  return out;
}

// Amplitude (0..1 of full scale) of the `hz` component (Goertzel).
double tone_level(const std::vector<float>& x, double hz) {
  if (x.empty()) return 0;
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

// The tones are played at 0.4 of full scale; what leaks in by mistake would be as loud.
constexpr double kHeard = 0.1;
constexpr double kAbsent = 0.01;
constexpr uint64_t kSecond = kTicksPerSecond;

// The level of `hz` over the last second the capture delivered.
double last_second_level(const Capture& c, double hz) {
  const uint64_t end = c.end_qpc();
  if (end < kSecond) return 0;
  return tone_level(c.window(end - kSecond, kSecond), hz);
}

// Reads every capture until `done` holds (at most `limit`).
bool pump(std::vector<Capture*> captures, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    captures.front()->stream->wait_for_data();
    for (Capture* c : captures) c->read();
    if (done()) return true;
    if (Clock::now() >= until) return false;
  }
}

// Reads every capture for `d`.
void pump_for(std::vector<Capture*> captures, std::chrono::milliseconds d) {
  pump(
      std::move(captures), [] { return false; }, d);
}

// Whether a listing succeeded and names `pid`.
bool lists(const Result<std::vector<AudioSessionEntry>>& sessions, pid_t pid) {
  if (!sessions.ok()) return false;
  for (const auto& e : *sessions) {
    if (e.pid == static_cast<uint32_t>(pid)) return true;
  }
  return false;
}

Capture open_capture(AudioEndpoints& endpoints, AudioSourceKind kind, uint32_t pid = 0) {
  Capture c;
  auto opened = endpoints.open(kind, pid, kFormat);
  if (!opened.ok()) {
    ADD_FAILURE() << "open: " << fmt::format("{:#}", opened.error());
    c.last = std::move(opened).error();
    return c;
  }
  c.stream = std::move(opened).value();
  return c;
}

// ---- fixture ------------------------------------------------------------------------------

class PulseAudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_ = folders_for_this_test();
    ASSERT_FALSE(folders_->home.empty()) << "mkdtemp falhou";
    dir_ = folders_->logs;
    use_server_in(folders_->home);
    server_ = std::make_unique<PulseServer>(dir_);
    ASSERT_TRUE(server_->start()) << "PulseAudio não subiu; veja " << (dir_ / "pulseaudio.log");
  }
  void TearDown() override {
    players_.stop_all();
    server_.reset();
    folders_.reset();
  }

  // A WAV of `seconds` of a sine at `hz`, 0.4 of full scale.
  fs::path tone(double hz, int seconds) {
    const fs::path wav = dir_ / fmt::format("tone_{}_{}.wav", hz, seconds);
    if (!fs::exists(wav)) {
      EXPECT_TRUE(run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav.string(), "synth",
                       std::to_string(seconds), "sine", fmt::format("{}", hz), "vol", "0.4"},
                      dir_ / "sox.log"));
    }
    return wav;
  }
  pid_t play(double hz, const std::string& sink = "spk", int seconds = 30) {
    return players_.start({"paplay", "--device=" + sink, tone(hz, seconds).string()}, dir_ / "players.log");
  }
  // A player under a shell that stays its parent: the shell's pid is the tree's root.
  pid_t play_under_shell(const std::string& script) {
    return players_.start({"sh", "-c", script}, dir_ / "players.log");
  }

  std::unique_ptr<TestFolders> folders_;
  fs::path dir_;  // logs and tones
  std::unique_ptr<PulseServer> server_;
  Children players_;
  std::unique_ptr<AudioEndpoints> endpoints_ = make_pulse_audio_endpoints();
};

// ---- placement and mixing on the clock (no server) ----------------------------------------

// A stream of 10 ms pieces (480 frames at 48 kHz) whose piece i is made over frames
// [480 i, 480 (i + 1)) and reaches the placer `lateness[i]` frames after its last frame.
// Returns where each piece's frame 0 was placed (nullopt: dropped whole) and checks that no
// two placements overlap.
std::vector<std::optional<int64_t>> place_stream(const std::vector<int64_t>& lateness) {
  ArrivalPlacer placer(/*gap*/ 2880, /*drift window*/ 96000, /*drift*/ 960);
  std::vector<std::optional<int64_t>> placed;
  int64_t placed_end = INT64_MIN;
  int64_t last_arrival = INT64_MIN;
  for (size_t i = 0; i < lateness.size(); ++i) {
    const int64_t arrival = 480 * static_cast<int64_t>(i + 1) + lateness[i];
    EXPECT_GE(arrival, last_arrival) << "the case must keep arrivals in order";
    last_arrival = arrival;
    const Placement p = placer.place(arrival, 480);
    if (p.skip >= 480) {
      placed.push_back(std::nullopt);
      continue;
    }
    EXPECT_GE(p.start, placed_end) << "piece " << i << " overlaps the one before";
    placed_end = p.start + (480 - p.skip);
    placed.push_back(p.start - p.skip);
  }
  return placed;
}

TEST(ArrivalPlacer, PiecesKeepTheirTruePlaceThroughJitterAndStalls) {
  struct Case {
    const char* name;
    std::vector<int64_t> lateness;
  };
  // Our thread stalled from frame `from` for `frames`: what was made meanwhile arrives at once.
  auto stall = [](size_t pieces, int64_t from, int64_t frames) {
    std::vector<int64_t> lateness;
    for (size_t i = 0; i < pieces; ++i) {
      const int64_t made_end = 480 * static_cast<int64_t>(i + 1);
      lateness.push_back(made_end >= from && made_end < from + frames ? from + frames - made_end : 0);
    }
    return lateness;
  };
  const Case cases[] = {
      {"jitter", {0, 1440, 1000, 600, 900, 420, 5, 700, 220, 10}},
      {"stall of 200 ms", stall(40, 960, 9600)},
      // Longer than the skip threshold, but handed over all at once.
      {"stall of 1 s", stall(150, 960, 48000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = place_stream(c.lateness);
    for (size_t i = 0; i < placed.size(); ++i) {
      ASSERT_TRUE(placed[i].has_value()) << "piece " << i;
      EXPECT_EQ(*placed[i], 480 * static_cast<int64_t>(i)) << "piece " << i;
    }
  }
}

TEST(ArrivalPlacer, ALateFirstPieceGivesWayToTheTruePlacesWithoutOverlap) {
  // The first piece comes 1,000 frames late, the rest on time: after the first ones (whose
  // frames that would overlap are dropped, never placed twice) every piece is in place.
  const auto placed = place_stream({1000, 520, 40, 0, 0, 0});
  EXPECT_EQ(placed[0], 1000);
  for (size_t i = 3; i < placed.size(); ++i) EXPECT_EQ(placed[i], 480 * static_cast<int64_t>(i)) << "piece " << i;
}

TEST(ArrivalPlacer, AStreamThatSkippedIsPlacedByArrivalOnceTheSkipLasts) {
  // The stream delivers nothing for 2 s (its app paused): pieces 3 on were made 96,000 frames
  // later than their count says.
  std::vector<int64_t> lateness = {0, 0, 0};
  for (int i = 0; i < 20; ++i) lateness.push_back(96000);
  const auto placed = place_stream(lateness);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(placed[i], 480 * static_cast<int64_t>(i));
  // The first pieces after the pause cannot be told from a stall of ours; once the lateness
  // has lasted (60 ms of arrivals), pieces are back in their true place.
  for (size_t i = 12; i < placed.size(); ++i)
    EXPECT_EQ(placed[i], 480 * static_cast<int64_t>(i) + 96000) << "piece " << i;
}

TEST(ArrivalPlacer, FollowsAStreamClockSlowerThanTheSystems) {
  ArrivalPlacer placer(2880, 96000, 960);
  // Each 480-frame piece takes 490 frames of system time: the lag grows by 10 per piece.
  int64_t last_start = 0;
  int64_t arrival = 0;
  for (int i = 0; i < 600; ++i) {
    arrival += 490;
    last_start = placer.place(arrival, 480).start;
  }
  // Without following, the last piece would sit 5,990 frames before its arrival.
  EXPECT_LT(arrival - 480 - last_start, 2000);
}

TEST(TimelineMix, SumsStreamsInPlaceAndFillsTheRestWithSilence) {
  TimelineMix mix(1, 100, 48000);
  const std::vector<uint8_t> a = {0x10, 0x00, 0x10, 0x00};  // 16, 16
  const std::vector<uint8_t> b = {0x01, 0x00, 0xff, 0x7f};  // 1, 32767
  mix.add(150, a.data(), 2);
  mix.add(151, b.data(), 2);
  std::vector<MixedPacket> out;
  mix.emit_until(260, [&](MixedPacket&& p) { out.push_back(std::move(p)); });
  ASSERT_EQ(out.size(), 3U);
  EXPECT_EQ(out[0].start, 0);
  EXPECT_EQ(out[0].frames, 100U);
  EXPECT_TRUE(out[0].pcm.empty());  // nothing played: silence
  EXPECT_EQ(out[1].start, 100);
  ASSERT_EQ(out[1].pcm.size(), 200U);
  auto sample = [&](size_t i) { return static_cast<int16_t>(out[1].pcm[2 * i] | (out[1].pcm[2 * i + 1] << 8)); };
  EXPECT_EQ(sample(50), 16);
  EXPECT_EQ(sample(51), 17);
  EXPECT_EQ(sample(52), 32767);  // clipped, not wrapped
  EXPECT_EQ(sample(53), 0);
  EXPECT_EQ(out[2].start, 200);
  EXPECT_EQ(out[2].frames, 60U);
  // Too late for what was handed out: dropped and counted.
  mix.add(250, a.data(), 2);
  EXPECT_EQ(mix.dropped_late_frames(), 2U);
}

// ---- PulseAudio ---------------------------------------------------------------------------

TEST_F(PulseAudioTest, AppCaptureHoldsOnlyItsProcessTreeAndTheSystemMonitorHoldsEverything) {
  const pid_t shell = play_under_shell("paplay --device=spk " + tone(440, 30).string() + "; true");
  const pid_t other = play(1000);
  ASSERT_GT(shell, 0);
  ASSERT_GT(other, 0);
  Capture tree_a = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(shell));
  Capture tree_b = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(other));
  Capture system = open_capture(*endpoints_, AudioSourceKind::kSystemLoopback);
  ASSERT_TRUE(tree_a.stream && tree_b.stream && system.stream);
  EXPECT_TRUE(endpoints_->supports_process_loopback());

  const auto heard_all = [&] {
    return last_second_level(tree_a, 440) > kHeard && last_second_level(tree_b, 1000) > kHeard &&
           last_second_level(system, 440) > kHeard && last_second_level(system, 1000) > kHeard;
  };
  ASSERT_TRUE(pump({&tree_a, &tree_b, &system}, heard_all, 15s))
      << "a: " << last_second_level(tree_a, 440) << " b: " << last_second_level(tree_b, 1000)
      << " system: " << last_second_level(system, 440) << "/" << last_second_level(system, 1000);
  pump_for({&tree_a, &tree_b, &system}, 1000ms);
  ASSERT_TRUE(tree_a.last.ok() && tree_b.last.ok() && system.last.ok());

  struct Case {
    const char* name;
    const Capture& capture;
    double heard_hz;
    double absent_hz;
  };
  const Case cases[] = {{"shell's child", tree_a, 440, 1000}, {"player", tree_b, 1000, 440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GT(last_second_level(c.capture, c.heard_hz), kHeard);
    EXPECT_LT(last_second_level(c.capture, c.absent_hz), kAbsent);
  }
  EXPECT_GT(last_second_level(system, 440), kHeard);
  EXPECT_GT(last_second_level(system, 1000), kHeard);

  // Positions: each app packet starts where the previous one ended; the monitor's packets
  // never overlap (a gap is allowed where the server really skipped); all stay near the clock.
  for (const Capture* c : {&tree_a, &tree_b}) {
    const auto s = seams(*c);
    EXPECT_EQ(s.overlaps + s.gaps, 0) << "first at packet " << s.first;
  }
  const auto system_seams = seams(system);
  EXPECT_EQ(system_seams.overlaps, 0) << "first at packet " << system_seams.first;
  EXPECT_LE(system_seams.gaps, 2);
  const uint64_t now = static_cast<uint64_t>(real_clock().ticks_100ns());
  for (const Capture* c : {&tree_a, &tree_b, &system}) {
    EXPECT_LE(c->end_qpc(), now);
    EXPECT_GT(c->end_qpc(), now - kSecond);
  }
}

TEST_F(PulseAudioTest, MicrophoneHoldsWhatTheVirtualMicrophoneHears) {
  ASSERT_GT(play(700, "micfeed"), 0);
  ASSERT_GT(play(440, "spk"), 0);
  Capture mic = open_capture(*endpoints_, AudioSourceKind::kMicrophone);
  ASSERT_TRUE(mic.stream);
  ASSERT_TRUE(pump(
      {&mic}, [&] { return last_second_level(mic, 700) > kHeard; }, 15s))
      << last_second_level(mic, 700);
  pump_for({&mic}, 500ms);
  EXPECT_TRUE(mic.last.ok());
  EXPECT_GT(last_second_level(mic, 700), kHeard);
  EXPECT_LT(last_second_level(mic, 440), kAbsent);
}

TEST_F(PulseAudioTest, AppThatRestartsItsStreamKeepsBeingCaptured) {
  // Two streams one after the other in the same tree: the second is a new sink-input.
  const pid_t shell = play_under_shell("paplay --device=spk " + tone(440, 2).string() + "; paplay --device=spk " +
                                       tone(660, 30).string() + "; true");
  ASSERT_GT(shell, 0);
  Capture app = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(shell));
  ASSERT_TRUE(app.stream);
  ASSERT_TRUE(pump(
      {&app}, [&] { return last_second_level(app, 440) > kHeard; }, 15s));
  ASSERT_TRUE(pump(
      {&app}, [&] { return last_second_level(app, 660) > kHeard; }, 15s));
  EXPECT_TRUE(app.last.ok());
}

TEST_F(PulseAudioTest, AppStreamMovedToAnotherSinkKeepsBeingCaptured) {
  const pid_t player = play(440);
  ASSERT_GT(player, 0);
  Capture app = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(player));
  ASSERT_TRUE(app.stream);
  ASSERT_TRUE(pump(
      {&app}, [&] { return last_second_level(app, 440) > kHeard; }, 15s));
  // The user switches the app to other speakers: its sink-input moves to "micfeed".
  const std::string inputs = output_of({"pactl", "list", "short", "sink-inputs"}, dir_ / "sink-inputs.txt");
  const std::string index = inputs.substr(0, inputs.find('\t'));
  ASSERT_FALSE(index.empty()) << inputs;
  ASSERT_TRUE(run({"pactl", "move-sink-input", index, "micfeed"}, dir_ / "pactl.log"));
  const uint64_t moved = static_cast<uint64_t>(real_clock().ticks_100ns());
  ASSERT_TRUE(pump(
      {&app}, [&] { return app.end_qpc() > moved + 2 * kSecond && last_second_level(app, 440) > kHeard; }, 15s))
      << last_second_level(app, 440);
  EXPECT_TRUE(app.last.ok());
}

TEST_F(PulseAudioTest, AppWithoutStreamGetsSilenceThatAdvancesWithTheClock) {
  // A process that never plays: its track is silence, delivered by the clock.
  const pid_t quiet = players_.start({"sleep", "60"}, dir_ / "players.log");
  ASSERT_GT(play(440), 0);  // someone else plays meanwhile
  Capture app = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(quiet));
  ASSERT_TRUE(app.stream);
  const uint64_t opened = static_cast<uint64_t>(real_clock().ticks_100ns());
  ASSERT_TRUE(pump(
      {&app}, [&] { return app.end_qpc() > opened + 2 * kSecond; }, 10s));
  const uint64_t now = static_cast<uint64_t>(real_clock().ticks_100ns());
  EXPECT_TRUE(app.last.ok());
  ASSERT_FALSE(app.pieces.empty());
  for (const Piece& p : app.pieces) EXPECT_TRUE(p.silent);
  // Contiguous from the first packet on, and close behind the clock at the end.
  const auto s = seams(app);
  EXPECT_EQ(s.overlaps + s.gaps, 0) << "first at packet " << s.first;
  EXPECT_LE(app.pieces.front().qpc, opened);
  EXPECT_LE(app.end_qpc(), now);
  EXPECT_GT(app.end_qpc(), now - kSecond);
}

TEST_F(PulseAudioTest, LostServerFailsTheStreamAndANewServerOpensAgain) {
  Capture mic = open_capture(*endpoints_, AudioSourceKind::kMicrophone);
  Capture app = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(mic.stream && app.stream);
  pump_for({&mic, &app}, 300ms);
  ASSERT_TRUE(mic.last.ok() && app.last.ok());

  server_->kill_now();
  // wait_for_data returns (it never blocks for good) and the loss comes out of the read.
  ASSERT_TRUE(pump(
      {&mic, &app}, [&] { return !mic.last.ok() && !app.last.ok(); }, 5s));
  for (const Capture* c : {&mic, &app}) {
    EXPECT_EQ(c->last.error().message().rfind("servidor de som caiu: ", 0), 0U) << c->last.error().message();
  }

  for (AudioSourceKind kind :
       {AudioSourceKind::kMicrophone, AudioSourceKind::kSystemLoopback, AudioSourceKind::kProcessTree}) {
    const auto started = Clock::now();
    auto down = endpoints_->open(kind, static_cast<uint32_t>(getpid()), kFormat);
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message().rfind("servidor de som indisponível: ", 0), 0U) << down.error().message();
    EXPECT_LT(Clock::now() - started, 3s);
  }

  server_ = std::make_unique<PulseServer>(dir_);
  ASSERT_TRUE(server_->start());
  ASSERT_GT(play(700, "micfeed"), 0);
  Capture again = open_capture(*endpoints_, AudioSourceKind::kMicrophone);
  ASSERT_TRUE(again.stream);
  EXPECT_TRUE(pump(
      {&again}, [&] { return last_second_level(again, 700) > kHeard; }, 15s));
}

TEST_F(PulseAudioTest, SessionsListPlayersAndMicrophoneUsersButNotLoopbackRecorders) {
  auto sessions = make_pulse_audio_sessions();
  const pid_t player = play(440);
  const pid_t mic_user = players_.start({"parec", "-d", "vmic", "/dev/null"}, dir_ / "players.log");
  const pid_t loopback_user = players_.start({"parec", "-d", "spk.monitor", "/dev/null"}, dir_ / "players.log");
  ASSERT_GT(player, 0);
  ASSERT_GT(mic_user, 0);
  ASSERT_GT(loopback_user, 0);
  // Our own loopback recording is no microphone use either.
  Capture system = open_capture(*endpoints_, AudioSourceKind::kSystemLoopback);
  ASSERT_TRUE(system.stream);
  // Players whose process property is no pid are left out.
  const std::vector<std::string> bad_pids = {"abc", "0", "-7", "4294967296", "12x", ""};
  for (const std::string& bad : bad_pids) {
    players_.start({"paplay", "--device=spk", "--property=application.process.id=" + bad, tone(440, 30).string()},
                   dir_ / "players.log");
  }

  Result<std::vector<AudioSessionEntry>> render = std::vector<AudioSessionEntry>{};
  Result<std::vector<AudioSessionEntry>> capture = std::vector<AudioSessionEntry>{};
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string inputs = output_of({"pactl", "list", "sink-inputs"}, dir_ / "sink-inputs.txt");
        for (const std::string& bad : bad_pids) {
          if (inputs.find("application.process.id = \"" + bad + "\"") == std::string::npos) return false;
        }
        render = sessions->list_sessions(AudioFlow::kRender);
        capture = sessions->list_sessions(AudioFlow::kCapture);
        return lists(render, player) && lists(capture, mic_user);
      },
      10s, 100ms));
  ASSERT_TRUE(render.ok() && capture.ok());
  ASSERT_EQ(render->size(), 1U);
  EXPECT_EQ(render->front(), (AudioSessionEntry{static_cast<uint32_t>(player), AudioSessionState::kActive}));
  EXPECT_FALSE(lists(render, mic_user));
  EXPECT_FALSE(lists(capture, loopback_user));
  EXPECT_FALSE(lists(capture, getpid()));
  EXPECT_FALSE(lists(capture, player));
  // The virtual microphone's own stream (module-remap-source) has no process: never listed.
  for (const auto& e : *capture) EXPECT_NE(e.pid, 0U);

  // A player that ended leaves the list.
  players_.stop(player);
  EXPECT_TRUE(poll_until([&] { return !lists(sessions->list_sessions(AudioFlow::kRender), player); }, 5s));

  // No server: an error, quickly; a new server is found again by the same object.
  server_->kill_now();
  for (AudioFlow flow : {AudioFlow::kRender, AudioFlow::kCapture}) {
    const auto started = Clock::now();
    auto down = sessions->list_sessions(flow);
    ASSERT_FALSE(down.ok());
    EXPECT_NE(down.error().message().find("servidor de som"), std::string::npos) << down.error().message();
    EXPECT_LT(Clock::now() - started, 3s);
  }
  server_ = std::make_unique<PulseServer>(dir_);
  ASSERT_TRUE(server_->start());
  EXPECT_TRUE(sessions->list_sessions(AudioFlow::kRender).ok());
}

TEST_F(PulseAudioTest, AHungServerGetsErrorsInBoundedTimeNotHangs) {
  auto sessions = make_pulse_audio_sessions();
  ASSERT_TRUE(sessions->list_sessions(AudioFlow::kRender).ok());
  Capture app = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(getpid()));
  ASSERT_TRUE(app.stream);

  server_->freeze();
  // The listing asks on its open connection, a new stream has to connect: both give up.
  const auto started = Clock::now();
  auto listed = sessions->list_sessions(AudioFlow::kCapture);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().message().rfind("servidor de som não respondeu a tempo", 0), 0U) << listed.error().message();
  auto opened = endpoints_->open(AudioSourceKind::kMicrophone, 0, kFormat);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message().rfind("servidor de som indisponível: ", 0), 0U) << opened.error().message();
  EXPECT_LT(Clock::now() - started, 10s);
  // The app's track goes on by the clock meanwhile.
  const uint64_t before = app.end_qpc();
  pump_for({&app}, 500ms);
  EXPECT_TRUE(app.last.ok());
  EXPECT_GT(app.end_qpc(), before + kSecond / 4);

  server_->thaw();
  EXPECT_TRUE(poll_until([&] { return sessions->list_sessions(AudioFlow::kCapture).ok(); }, 10s, 100ms));
}

TEST_F(PulseAudioTest, OpenRefusesAnImpossibleFormatClearly) {
  struct Case {
    AudioStreamFormat format;
  };
  for (const Case& c : {Case{{0, 2}}, Case{{48000, 0}}, Case{{48000, 300}}}) {
    auto r = endpoints_->open(AudioSourceKind::kMicrophone, 0, c.format);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind("formato de som inválido", 0), 0U) << r.error().message();
  }
}

// ---- PipeWire -----------------------------------------------------------------------------

bool installed(const char* program) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    if (access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// PipeWire, its session manager and its PulseAudio server in a private D-Bus session, with
// the same speakers "spk" and a virtual microphone "vmic" as the PulseAudio tests.
class PipeWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"pipewire", "pipewire-pulse", "wireplumber", "dbus-run-session"}) {
      if (!installed(p)) GTEST_SKIP() << p << " não está instalado";
    }
    folders_ = folders_for_this_test();
    ASSERT_FALSE(folders_->home.empty()) << "mkdtemp falhou";
    dir_ = folders_->logs;
    use_server_in(folders_->home);
    // WirePlumber and pipewire-pulse give up when PipeWire's socket is not there yet (on a
    // busy machine it takes a while): they start once it is.
    children_.start({"dbus-run-session", "--", "sh", "-c",
                     "pipewire & i=0; while [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ] && [ $i -lt 300 ]; do "
                     "sleep 0.05; i=$((i + 1)); done; wireplumber & pipewire-pulse & wait"},
                    dir_ / "pipewire.log");
    // pipewire-pulse answers before WirePlumber has set up the defaults ("@DEFAULT_SINK@"
    // until then), and refuses to change them meanwhile.
    ASSERT_TRUE(poll_until(
        [&] {
          const std::string info = output_of({"pactl", "info"}, dir_ / "pactl-info.txt", 5s);
          return !info.empty() && info.find("@DEFAULT_SINK@") == std::string::npos;
        },
        15s, 100ms))
        << "PipeWire não subiu; veja " << (dir_ / "pipewire.log");
    for (const std::vector<std::string>& cmd :
         {std::vector<std::string>{"pactl", "load-module", "module-null-sink", "sink_name=spk"},
          std::vector<std::string>{"pactl", "load-module", "module-null-sink", "sink_name=vmic",
                                   "media.class=Audio/Source/Virtual"}}) {
      ASSERT_TRUE(run(cmd, dir_ / "pactl.log")) << cmd.back();
    }
    for (const std::vector<std::string>& cmd : {std::vector<std::string>{"pactl", "set-default-sink", "spk"},
                                                std::vector<std::string>{"pactl", "set-default-source", "vmic"}}) {
      ASSERT_TRUE(poll_until([&] { return run(cmd, dir_ / "pactl.log"); }, 10s, 100ms)) << cmd[1];
    }
  }
  void TearDown() override {
    children_.stop_all();
    folders_.reset();
  }

  fs::path tone(double hz, int seconds) {
    const fs::path wav = dir_ / fmt::format("tone_{}_{}.wav", hz, seconds);
    EXPECT_TRUE(run({"sox", "-n", "-r", "48000", "-c", "1", "-b", "16", wav.string(), "synth", std::to_string(seconds),
                     "sine", fmt::format("{}", hz), "vol", "0.4"},
                    dir_ / "sox.log"));
    return wav;
  }

  std::unique_ptr<TestFolders> folders_;
  fs::path dir_;  // logs and tones
  Children children_;
  std::unique_ptr<AudioEndpoints> endpoints_ = make_pulse_audio_endpoints();
};

TEST_F(PipeWireTest, AppCaptureDoesNotHearOthersAfterTheAppsStreamEnds) {
  const fs::path other_tone = tone(1000, 30);
  const pid_t app = children_.start({"sh", "-c", "paplay --device=spk " + tone(440, 3).string() + "; exec sleep 60"},
                                    dir_ / "players.log");
  Capture capture = open_capture(*endpoints_, AudioSourceKind::kProcessTree, static_cast<uint32_t>(app));
  Capture system = open_capture(*endpoints_, AudioSourceKind::kSystemLoopback);
  ASSERT_TRUE(capture.stream && system.stream);
  ASSERT_TRUE(pump(
      {&capture, &system}, [&] { return last_second_level(capture, 440) > kHeard; }, 15s))
      << last_second_level(capture, 440);
  children_.start({"paplay", "--device=spk", other_tone.string()}, dir_ / "players.log");
  // The app's stream ends after its 3 s tone; the capture goes on for 2 s of silence while
  // the other player is heard on the system monitor.
  ASSERT_TRUE(pump(
      {&capture, &system}, [&] { return last_second_level(capture, 440) < kAbsent; }, 15s));
  pump_for({&capture, &system}, 2000ms);
  EXPECT_TRUE(capture.last.ok());
  const uint64_t end = std::min(capture.end_qpc(), system.end_qpc());
  ASSERT_GT(end, 2 * kSecond);
  EXPECT_GT(tone_level(system.window(end - 2 * kSecond, 2 * kSecond), 1000), kHeard);
  EXPECT_LT(tone_level(capture.window(end - 2 * kSecond, 2 * kSecond), 1000), kAbsent);
}

TEST_F(PipeWireTest, SessionsListPlayersAndMicrophoneUsersButNotLoopbackRecorders) {
  auto sessions = make_pulse_audio_sessions();
  const pid_t player = children_.start({"paplay", "--device=spk", tone(440, 30).string()}, dir_ / "players.log");
  const pid_t mic_user = children_.start({"parec", "-d", "vmic", "/dev/null"}, dir_ / "players.log");
  const pid_t loopback_user = children_.start({"parec", "-d", "spk.monitor", "/dev/null"}, dir_ / "players.log");
  Capture mic = open_capture(*endpoints_, AudioSourceKind::kMicrophone);
  ASSERT_TRUE(mic.stream);
  Result<std::vector<AudioSessionEntry>> render = std::vector<AudioSessionEntry>{};
  Result<std::vector<AudioSessionEntry>> capture = std::vector<AudioSessionEntry>{};
  // Each listing may catch a stream PipeWire has not linked yet.
  ASSERT_TRUE(poll_until(
      [&] {
        render = sessions->list_sessions(AudioFlow::kRender);
        capture = sessions->list_sessions(AudioFlow::kCapture);
        return lists(render, player) && lists(capture, mic_user) && lists(capture, getpid());
      },
      10s, 100ms));
  EXPECT_FALSE(lists(capture, loopback_user));
  EXPECT_FALSE(lists(capture, player));
  EXPECT_FALSE(lists(render, mic_user));
}

}  // namespace
}  // namespace lumo::platform::native_linux
