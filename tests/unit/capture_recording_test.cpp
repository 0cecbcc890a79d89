// Two capture workers recording together on the simulated desktop, into real track writers, as
// a recording session runs them; the sources play on a fake clock the workers and the test
// share in lockstep, so ten seconds of recording take a fraction of a second.
#include <gtest/gtest.h>
#include <opusfile.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/track_writer.h"
#include "capture/capture_worker.h"
#include "core/json.h"
#include "platform/clock.h"
#include "platform/sim/audio_endpoint_sim.h"
#include "support/capturing_console.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace lumo {
namespace {

// The capture workers' warnings, kept in order from any thread.
// The capture workers' warnings, kept for the assertions.
using Warnings = testing::CapturingConsole;

// The track writers report failed blocks on standard error, as in the engine.
Console& block_console() {
  static StdioConsole console;
  return console;
}

constexpr uint64_t kMs = 10'000;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t u32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The longest run of silent frames of channel 0, as {first second, seconds}.
std::pair<double, double> longest_silence(const std::string& wav, uint16_t channels) {
  size_t best_at = 0, best = 0, run = 0;
  const size_t frames = (wav.size() - 44) / (channels * 2U);
  for (size_t f = 0; f < frames; ++f) {
    const size_t at = 44 + f * channels * 2;
    const bool zero = wav[at] == 0 && wav[at + 1] == 0;
    run = zero ? run + 1 : 0;
    if (run > best) best = run, best_at = f + 1 - run;
  }
  return {best_at / 48000.0, best / 48000.0};
}

// Largest absolute sample of channel 0 between two instants of a 48 kHz WAV copy.
int max_abs(const std::string& wav, uint16_t channels, double from_s, double to_s) {
  int peak = 0;
  const auto first = static_cast<size_t>(from_s * 48000), last = static_cast<size_t>(to_s * 48000);
  for (size_t f = first; f < last; ++f) {
    const size_t at = 44 + f * channels * 2;
    if (at + 1 >= wav.size()) break;
    const auto v = static_cast<int16_t>(static_cast<uint8_t>(wav[at]) | static_cast<uint8_t>(wav[at + 1]) << 8);
    peak = std::max(peak, std::abs(static_cast<int>(v)));
  }
  return peak;
}

TEST(TwoTrackRecording, SystemAndMicRecordedForTenSecondsEndOnTheSameFrame) {
  const auto root = testing::fresh_test_dir("capture-two-tracks");
  const auto desk = root / "desk", meeting = root / "meeting";
  std::filesystem::create_directories(desk);
  std::filesystem::create_directories(meeting);
  // The meeting app's sound comes from a child process and starts a second late; the
  // microphone drops out at 3 s for 0.7 s.
  const Json desktop = {
      {"processes", {{{"pid", 700}, {"parent", 1}, {"exe", "Teams.exe"}}, {{"pid", 701}, {"parent", 700}, {"exe", "webview.exe"}}}},
      {"audio_sources",
       {{"mic", {{"tone_hz", 300}, {"amplitude", 0.3}, {"losses", {{{"at_ms", 3000}, {"ms", 700}}}}}},
        {"processes", {{"701", {{"tone_hz", 440}, {"amplitude", 0.4}}}, {"700", {{"start_ms", 1000}, {"activation_ms", 100}}}}}}}};
  std::ofstream(desk / "desktop.json") << desktop.dump();
  setenv("LUMO_SIM_DESKTOP", desk.c_str(), 1);

  // Both workers and this thread share the clock.
  testing::FakeClock clock;
  clock.run_in_lockstep(3);
  const auto endpoints = platform::sim::make_sim_audio_endpoints(std::chrono::seconds(10), clock);
  auto stop = std::make_shared<StopFlag>();
  Warnings warnings;
  CaptureServices env{endpoints.get(), &clock, &warnings};

  struct Track {
    const char* name;
    AudioSourceKind kind;
    uint16_t channels;
    FinishedBlockCounter finished = std::make_shared<std::atomic<uint32_t>>(0);
    std::future<Result<CaptureSummary>> result;
  };
  Track tracks[] = {{"system", AudioSourceKind::kProcessTree, 2}, {"mic", AudioSourceKind::kMicrophone, 1}};
  const auto t0 = static_cast<uint64_t>(clock.ticks_100ns());
  for (Track& t : tracks) {
    auto writer = create_track_writer(t.name, meeting / t.name, 48000, BlockCodec::kOpus, t.finished,
                                      block_console());
    ASSERT_TRUE(writer.ok()) << writer.error().to_string_alternate();
    CaptureRequest req;
    req.kind = t.kind;
    req.pid = 700;
    req.rate_hz = 48000;
    req.channels = t.channels;
    req.wav_path = root / (std::string(t.name) + ".wav");
    req.writer = std::move(writer).value();
    req.t0 = t0;
    req.stop = stop;
    req.peak = std::make_shared<std::atomic<uint32_t>>(0);
    t.result = std::async(std::launch::async, [req = std::move(req), &env, &clock]() mutable {
      auto summary = capture(std::move(req), env);
      clock.leave();
      return summary;
    });
  }
  clock.sleep_for(std::chrono::milliseconds(10'000));
  const auto stop_at = static_cast<uint64_t>(clock.ticks_100ns());
  stop->raise(stop_at);
  clock.leave();
  ASSERT_EQ(stop_at - t0, 10'000 * kMs);
  const uint64_t want_frames = (stop_at - t0) * 48000 / 10'000'000;

  std::vector<CaptureSummary> summaries;
  for (Track& t : tracks) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(t.result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto r = t.result.get();
    ASSERT_TRUE(r.ok()) << r.error().to_string_alternate();
    summaries.push_back(*r);
    EXPECT_EQ(r->frames, want_frames);
    EXPECT_EQ(r->chunks, 1U);
    EXPECT_EQ(t.finished->load(), 1U);

    const std::string wav = read_all(root / (std::string(t.name) + ".wav"));
    ASSERT_EQ(wav.size(), 44 + want_frames * t.channels * 2);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(wav, 4), wav.size() - 8);
    EXPECT_EQ(u32_at(wav, 40), wav.size() - 44);
    EXPECT_EQ(u32_at(wav, 24), 48000U);

    const auto ogg = meeting / t.name / "000001.ogg";
    ASSERT_TRUE(std::filesystem::exists(meeting / t.name / "000001.json"));
    int err = 0;
    OggOpusFile* of = op_open_file(ogg.c_str(), &err);
    ASSERT_NE(of, nullptr) << "opusfile error " << err;
    // The block holds one 16 kHz sample per three captured frames; the decoder gives 48 kHz.
    EXPECT_EQ(op_pcm_total(of, -1), static_cast<ogg_int64_t>(want_frames / 3 * 3));
    std::vector<float> pcm(5760);
    int64_t decoded = 0;
    for (int guard = 0; guard < 100'000; ++guard) {
      const int n = op_read_float(of, pcm.data(), static_cast<int>(pcm.size()), nullptr);
      ASSERT_GE(n, 0) << "decode error";
      if (n == 0) break;
      decoded += n;
    }
    op_free(of);
    EXPECT_EQ(decoded, static_cast<int64_t>(want_frames / 3 * 3));
  }

  // Alignment: silence where each source was not delivering, sound where it was.
  const std::string system = read_all(root / "system.wav"), mic = read_all(root / "mic.wav");
  EXPECT_EQ(max_abs(system, 2, 0.0, 1.0), 0);
  EXPECT_NEAR(max_abs(system, 2, 2.0, 3.0), 13107, 3);
  EXPECT_GE(summaries[0].padded_ms, 1000U);
  ASSERT_TRUE(summaries[0].first_packet_ms.has_value());
  EXPECT_GE(*summaries[0].first_packet_ms, 1000.0);
  // The outage begins 3 s after the microphone's first opening, which is close to t0, and
  // lasts at least its 0.7 s; at most one 0.5 s retry pause more.
  const auto [gap_at, gap_s] = longest_silence(mic, 1);
  EXPECT_GE(gap_at, 2.97);  // the last whole packet before the loss may end a little early
  EXPECT_LT(gap_at, 3.5);
  EXPECT_GE(gap_s, 0.7);
  EXPECT_LT(gap_s, 1.3);
  EXPECT_NEAR(max_abs(mic, 1, 1.0, 2.9), 9830, 3);
  EXPECT_NEAR(max_abs(mic, 1, 5.0, 9.0), 9830, 3);
  EXPECT_GE(summaries[1].padded_ms, 600U);
  const auto seen = warnings.err_texts();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "\náudio (mic): fonte reaberta, a gravação continua\n"), 1);
  unsetenv("LUMO_SIM_DESKTOP");
}

TEST(ProcessLoopbackRecording, AStreamThatReportsNoBufferSizeStillRecordsSound) {
  const auto root = testing::fresh_test_dir("capture-zero-buffer-size");
  const auto desk = root / "desk", meeting = root / "meeting";
  std::filesystem::create_directories(desk);
  std::filesystem::create_directories(meeting);
  // The process-loopback client reports a buffer of 0 frames, as some Windows builds do.
  const Json desktop = {{"processes", {{{"pid", 700}, {"parent", 1}, {"exe", "Teams.exe"}}}},
                        {"audio_sources", {{"processes", {{"700", {{"tone_hz", 440}, {"amplitude", 0.4}, {"buffer_frames", 0}}}}}}}};
  std::ofstream(desk / "desktop.json") << desktop.dump();
  setenv("LUMO_SIM_DESKTOP", desk.c_str(), 1);

  testing::FakeClock clock;
  clock.run_in_lockstep(2);
  const auto endpoints = platform::sim::make_sim_audio_endpoints(std::chrono::seconds(10), clock);
  auto stop = std::make_shared<StopFlag>();
  Warnings warnings;
  CaptureServices env{endpoints.get(), &clock, &warnings};
  auto writer =
      create_track_writer("system", meeting / "system", 48000, BlockCodec::kOpus, nullptr, block_console());
  ASSERT_TRUE(writer.ok()) << writer.error().to_string_alternate();
  CaptureRequest req;
  req.kind = AudioSourceKind::kProcessTree;
  req.pid = 700;
  req.rate_hz = 48000;
  req.channels = 2;
  req.wav_path = root / "system.wav";
  req.writer = std::move(writer).value();
  req.t0 = static_cast<uint64_t>(clock.ticks_100ns());
  req.stop = stop;
  req.peak = std::make_shared<std::atomic<uint32_t>>(0);
  auto result = std::async(std::launch::async, [req = std::move(req), &env, &clock]() mutable {
    auto summary = capture(std::move(req), env);
    clock.leave();
    return summary;
  });
  clock.sleep_for(std::chrono::milliseconds(1500));
  stop->raise(static_cast<uint64_t>(clock.ticks_100ns()));
  clock.leave();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error().to_string_alternate();

  const std::string wav = read_all(root / "system.wav");
  EXPECT_NEAR(max_abs(wav, 2, 0.3, 1.3), 13107, 3);
  const auto seen = warnings.err_texts();
  EXPECT_TRUE(seen.empty()) << seen.front();
  unsetenv("LUMO_SIM_DESKTOP");
}

}  // namespace
}  // namespace lumo
