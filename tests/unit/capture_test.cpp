/*
 * Unit tests for the capture worker, each run synchronously on the test thread against scripted
 * endpoints and a fake clock. A Rig holds the shared pieces: the clock, the stop flag, the peak
 * meter, a script of source openings, a sink log and a console that keeps warnings. Each test
 * fills the script and calls capture() once. It then checks the float samples the sink received,
 * the optional WAV copy, the summary counts and the warning texts. Every position and stop instant
 * is in 100 ns ticks from t0, so at 48 kHz one millisecond is 48 frames and one 480-frame packet
 * is 10 ms.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/capture_worker.h"
#include "core/paths.h"
#include "support/capture_fakes.h"
#include "support/capturing_console.h"

namespace lumo {
namespace {

using testing::FakeClock;
using testing::FakeOpen;
using testing::FakePacket;
using testing::FakeWake;
using testing::RecordingSink;
using testing::ScriptedEndpoints;
using testing::SinkLog;

// One millisecond in clock ticks; at_ms(10) is t0 + 100000, and a packet stamped there belongs at
// frame 480 of a 48 kHz track.
constexpr int64_t kMs = 10'000;  // ticks

std::filesystem::path temp_dir(const std::string& name) {
  // LUMO_TEST_TMP chooses the base directory; without it the tests use /tmp.
  const char* base = std::getenv("LUMO_TEST_TMP");
  auto dir = std::filesystem::path(base ? base : "/tmp") / ("capture-" + name);
  // Wiping the directory matters because several cases reuse one name, and each WAV check needs a
  // file written only by its own run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The WAV copy's samples after its 44-byte header.
std::vector<int16_t> wav_samples(const std::string& file) {
  std::vector<int16_t> out;
  // Samples are little-endian 16-bit, read in pairs; the bound drops a trailing odd byte instead
  // of reading past the end.
  for (size_t i = 44; i + 1 < file.size(); i += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(file[i]) | static_cast<uint8_t>(file[i + 1]) << 8));
  }
  return out;
}

uint32_t u32_at(const std::string& file, size_t at) {
  uint32_t v = 0;
  // Assembles a little-endian 32-bit value from the highest byte down; in the 44-byte WAV header,
  // offset 4 holds the file size minus 8, offset 24 the sample rate and offset 40 the data size.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(file[at + static_cast<size_t>(i)]);
  return v;
}

// One worker against a scripted source and a fake clock; t0 is the clock's start.
struct Rig {
  FakeClock clock;
  // The clock must be declared before t0, because members initialise in declaration order and t0
  // reads the clock.
  uint64_t t0 = static_cast<uint64_t>(clock.ticks_100ns());
  std::shared_ptr<StopFlag> stop = std::make_shared<StopFlag>();
  std::shared_ptr<std::atomic<uint32_t>> peak = std::make_shared<std::atomic<uint32_t>>(0);
  // The endpoints hold the clock and stop flag, so both must be declared above them.
  ScriptedEndpoints endpoints{clock, stop};
  std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
  testing::CapturingConsole console;  // the warnings, on err
  uint32_t rate = 48000;
  uint16_t channels = 1;
  // Left empty, the request carries no WAV path and no copy is checked.
  std::optional<std::filesystem::path> wav;

  uint64_t at_ms(int64_t ms) const { return t0 + static_cast<uint64_t>(ms * kMs); }

  // Each call builds a new request and environment, but the writer logs into the shared sink, so
  // its samples outlive the run.
  Result<CaptureSummary> run(AudioSourceKind kind = AudioSourceKind::kMicrophone, uint32_t pid = 0) {
    return capture(request(kind, pid), environment());
  }

  CaptureRequest request(AudioSourceKind kind = AudioSourceKind::kMicrophone, uint32_t pid = 0) {
    CaptureRequest req;
    req.kind = kind;
    req.pid = pid;
    req.rate_hz = rate;
    req.channels = channels;
    req.wav_path = wav;
    // A new RecordingSink per request; it logs into the Rig's shared SinkLog.
    req.writer = std::make_unique<RecordingSink>(sink, channels);
    req.t0 = t0;
    req.stop = stop;
    req.peak = peak;
    return req;
  }

  CaptureServices environment() {
    CaptureServices env;
    env.endpoints = &endpoints;
    env.clock = &clock;
    env.console = &console;
    return env;
  }
};

FakeWake wake(int64_t advance_ms, std::vector<FakePacket> packets = {}) {
  FakeWake w;
  // A wake with no packets only moves the clock forward by its advance.
  w.advance_ticks = advance_ms * kMs;
  w.packets = std::move(packets);
  return w;
}

// The default of 480 frames is 10 ms at 48 kHz; `fill` is the sample value given to the packet's
// frames unless `samples` is set.
FakePacket packet(uint64_t qpc, int16_t fill, uint32_t frames = 480) {
  FakePacket p;
  p.qpc = qpc;
  p.fill = fill;
  p.frames = frames;
  return p;
}

FakeOpen stream(std::vector<FakeWake> wakes) {
  FakeOpen o;
  o.wakes = std::move(wakes);
  return o;
}

// An opening that fails; its text shows up inside the worker's warning and, on giving up, as the
// returned error.
FakeOpen refusal(const std::string& text) {
  FakeOpen o;
  o.fail = Error(text);
  return o;
}

// Runs of equal values: {value, count} in order.
std::vector<std::pair<float, size_t>> runs(const std::vector<float>& v) {
  // Compresses a sequence so long silences compare cheaply: {0, 0, kA, kA, kA} becomes {{0, 2},
  // {kA, 3}}, with values compared exactly.
  std::vector<std::pair<float, size_t>> out;
  for (float x : v) {
    if (out.empty() || out.back().first != x) out.push_back({x, 0});
    ++out.back().second;
  }
  return out;
}

std::vector<std::pair<float, size_t>> runs(const std::vector<int16_t>& v) {
  // Converting the WAV's int16 samples lets the raw copy and the sink's floats share one
  // comparison.
  std::vector<float> f(v.begin(), v.end());
  return runs(f);
}

// The sink receives samples scaled by 1/32768, so a packet filled with 1000 arrives as kA and one
// filled with 2000 as kB.
constexpr float kA = 1000.0f / 32768.0f;
constexpr float kB = 2000.0f / 32768.0f;

TEST(CaptureWorker, PacketAheadOfTheTrackIsPrecededBySilenceOnlyBeyond20Ms) {
  struct Case {
    const char* name;
    int64_t second_packet_offset_ms;  // where the second packet claims to start
    size_t silence_before_second;     // frames inserted in front of it
  };
  // The track stands at 10 ms after the first packet; a claim 21 ms ahead adds 21 × 48 = 1008
  // silent frames, while 20 ms ahead adds none.
  const Case cases[] = {
      {"on time", 10, 0},
      {"20 ms ahead is taken as is", 30, 0},
      {"21 ms ahead gets exactly the missing frames", 31, 1008},
      {"one second ahead", 1010, 48000},
      {"early is never trimmed", 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.wav = temp_dir("gap") / "mic.wav";
    rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(0), 1000)}),
                                           wake(c.second_packet_offset_ms, {packet(rig.at_ms(c.second_packet_offset_ms), 2000)})}));
    auto r = rig.run();
    ASSERT_TRUE(r.ok()) << r.error().to_string_alternate();
    // The stop instant is 10 ms + offset after t0; whatever is left after the packets is tail.
    const size_t end = static_cast<size_t>(10 + c.second_packet_offset_ms) * 48;
    // For the 31 ms case: end = 41 × 48 = 1968 and second_at = 480 + 1008 = 1488, so the second
    // packet ends exactly at the stop and no tail follows.
    const size_t second_at = 480 + c.silence_before_second;
    std::vector<std::pair<float, size_t>> want = {{kA, 480}};
    if (c.silence_before_second) want.push_back({0.0f, c.silence_before_second});
    want.push_back({kB, 480});
    if (end > second_at + 480) want.push_back({0.0f, end - second_at - 480});
    EXPECT_EQ(runs(rig.sink->samples), want);
    // Early packets are never trimmed: with offset 5 the stop is 15 × 48 = 720 frames, but both
    // packets still give 960, and the summary reports the larger.
    EXPECT_EQ(r->frames, std::max(end, second_at + 480));
    std::vector<std::pair<float, size_t>> want_wav;
    // The WAV holds the raw int16 values, so the expected float levels map back to 1000 and 2000.
    for (auto [v, n] : want) want_wav.push_back({v == kA ? 1000.0f : v == kB ? 2000.0f : 0.0f, n});
    EXPECT_EQ(runs(wav_samples(read_all(*rig.wav))), want_wav);
    EXPECT_EQ(r->packets, 2U);
  }
}

TEST(CaptureWorker, SoundReadAfterTheStopInstantIsCutOff) {
  struct Case {
    const char* name;
    int64_t stop_ms;
    int64_t late_packet_ms;
    std::vector<std::pair<float, size_t>> want;
  };
  // Stop at 15 ms is frame 720 and the late packet starts at 480, so 240 of its frames remain; a
  // packet at 40 ms after a 30 ms stop leaves only 960 silent frames.
  const Case cases[] = {
      {"packet straddling the stop keeps its first part", 15, 10, {{kA, 480}, {kB, 240}}},
      {"packet wholly after the stop is dropped", 10, 10, {{kA, 480}}},
      {"gap before a late packet is filled up to the stop only", 30, 40, {{kA, 480}, {0.0f, 960}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    FakeWake late = wake(40, {packet(rig.at_ms(c.late_packet_ms), 2000)});
    late.stop_at = rig.at_ms(c.stop_ms);
    rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(0), 1000)}), late}));
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(runs(rig.sink->samples), c.want);
    // The frame count is the stop instant in every case, though the late wake advances the clock a
    // full 40 ms.
    EXPECT_EQ(r->frames, static_cast<uint64_t>(c.stop_ms) * 48);
    // A packet that is dropped or cut still counts as read.
    EXPECT_EQ(r->packets, 2U);
  }
}

TEST(CaptureWorker, SourceOpeningOneSecondLateGivesLeadingSilence) {
  Rig rig;
  rig.endpoints.script.push_back(refusal("ocupado"));
  rig.endpoints.script.push_back(refusal("ocupado"));
  rig.endpoints.script.push_back(
      stream({wake(10, {packet(rig.at_ms(1000), 1000)}), wake(10, {packet(rig.at_ms(1010), 1000)})}));
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->first_packet_ms.has_value());
  EXPECT_DOUBLE_EQ(*r->first_packet_ms, 1000.0);
  // The two refusals delay the source by a full second, so 1000 ms of padding is 48000 frames and
  // 48000 + 960 gives the 48960 total.
  EXPECT_EQ(r->padded_ms, 1000U);
  EXPECT_EQ(r->frames, 48960U);
  EXPECT_EQ(runs(rig.sink->samples), (std::vector<std::pair<float, size_t>>{{0.0f, 48000}, {kA, 960}}));
  // Two refusals produce one warning: the worker reports only the first failure of a run of
  // refusals, and later ones only at the 20th and 40th.
  ASSERT_EQ(rig.console.err_texts().size(), 1U);
  EXPECT_EQ(rig.console.err_texts()[0], "\náudio (mic): não consegui abrir a fonte (ocupado); tentando de novo\n");
}

TEST(CaptureWorker, StopBeforeTheSourceEverOpenedIsAllSilenceToTheStopInstant) {
  Rig rig;
  rig.rate = 44100;
  rig.channels = 2;
  rig.t0 -= 3333;  // the stop comes with the third attempt: 1 s plus 3333 ticks after t0
  rig.wav = temp_dir("never-opened") / "system.wav";
  rig.endpoints.stop_at_attempt = 3;
  auto r = rig.run(AudioSourceKind::kProcessTree, 4242);
  ASSERT_TRUE(r.ok()) << r.error().to_string_alternate();
  EXPECT_EQ(r->frames, 44114U);  // 10,003,333 ticks × 44100 / 10^7, rounded down
  EXPECT_EQ(r->packets, 0U);
  EXPECT_FALSE(r->first_packet_ms.has_value());
  EXPECT_EQ(r->padded_ms, 1000U);
  EXPECT_EQ(rig.sink->samples.size(), 44114U);
  // Even with no packets the sink is flushed once and joined, so the track closes normally.
  EXPECT_EQ(rig.sink->flushes, 1);
  EXPECT_TRUE(rig.sink->joined);
  const std::string file = read_all(*rig.wav);
  // Two channels of 16 bits make 4 bytes per frame, giving 44 + 176456 bytes.
  ASSERT_EQ(file.size(), 44U + 44114U * 4);
  EXPECT_EQ(u32_at(file, 40), 44114U * 4);
  EXPECT_EQ(u32_at(file, 4), 44114U * 4 + 36);
  // Every data byte after the header is zero, so the copy holds only padding.
  EXPECT_EQ(file.find_first_not_of('\0', 44), std::string::npos);
  ASSERT_EQ(rig.console.err_texts().size(), 1U);
  EXPECT_EQ(rig.console.err_texts()[0],
            "\náudio (process-tree:4242): não consegui abrir a fonte (dispositivo ausente); tentando de novo\n");
}

TEST(CaptureWorker, TwentyFirstFailureOfANeverOpenedSourceEndsTheWorkerWithTheLastError) {
  Rig rig;
  rig.wav = temp_dir("give-up") / "mic.wav";
  for (int i = 1; i <= 25; ++i) rig.endpoints.script.push_back(refusal(fmt::format("falha {}", i)));
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  // Of 25 scripted refusals only 21 are tried; the 21st ends the worker, and its text is the
  // returned error.
  EXPECT_EQ(r.error().to_string_alternate(), "falha 21");
  EXPECT_EQ(rig.endpoints.attempts, 21);
  EXPECT_EQ(rig.console.err_texts(), (std::vector<std::string>{
                              "\náudio (mic): não consegui abrir a fonte (falha 1); tentando de novo\n",
                              "\náudio (mic): não consegui abrir a fonte (falha 20); tentando de novo\n"}));
  // A worker that never opened does not flush the track, and its WAV copy holds only the header.
  EXPECT_EQ(rig.sink->flushes, 0);
  EXPECT_EQ(read_all(*rig.wav).size(), 44U);
  // The endpoint layer was left once, even though the worker ended in error.
  EXPECT_EQ(rig.endpoints.left, 1);
}

TEST(CaptureWorker, SourceOpenedOnceIsRetriedWithoutLimitAndStaysAligned) {
  Rig rig;
  FakeWake lost = wake(10);
  lost.lose = Error("GetNextPacketSize").context("a placa sumiu");
  rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(0), 1000)}), lost}));
  for (int i = 1; i <= 45; ++i) rig.endpoints.script.push_back(refusal(fmt::format("falha {}", i)));
  // 45 retries of 500 ms plus the 300 ms pause: the source is back 22.82 s after t0.
  const int64_t back = 20 + 300 + 45 * 500;
  rig.endpoints.script.push_back(
      stream({wake(10, {packet(rig.at_ms(back), 2000)}), wake(10, {packet(rig.at_ms(back + 10), 2000)})}));
  auto r = rig.run();
  ASSERT_TRUE(r.ok()) << r.error().to_string_alternate();
  // 47 attempts: the first opening, the 45 refusals and the successful reopening.
  EXPECT_EQ(rig.endpoints.attempts, 47);
  EXPECT_EQ(rig.console.err_texts(), (std::vector<std::string>{
                              "\náudio (mic): a fonte caiu (a placa sumiu: GetNextPacketSize); reabrindo\n",
                              "\náudio (mic): não consegui abrir a fonte (falha 1); tentando de novo\n",
                              "\náudio (mic): não consegui abrir a fonte (falha 20); tentando de novo\n",
                              "\náudio (mic): não consegui abrir a fonte (falha 40); tentando de novo\n",
                              "\náudio (mic): fonte reaberta, a gravação continua\n"}));
  const size_t back_frames = static_cast<size_t>(back) * 48;
  // back_frames is 22820 × 48 = 1095360, so the silence fills from the end of the first packet to
  // exactly where the reopened stream's first packet claims to start.
  EXPECT_EQ(runs(rig.sink->samples),
            (std::vector<std::pair<float, size_t>>{{kA, 480}, {0.0f, back_frames - 480}, {kB, 960}}));
  EXPECT_EQ(r->frames, back_frames + 960);
  EXPECT_EQ(r->packets, 3U);
  // Both streams that opened are stopped, the lost one as well as the last.
  EXPECT_EQ(rig.endpoints.streams_stopped, 2);
}

TEST(CaptureWorker, LossMidRecordingKeepsWavAndTrackOnTheClock) {
  Rig rig;
  rig.channels = 2;
  rig.wav = temp_dir("loss") / "system.wav";
  FakeWake lost = wake(10);
  lost.lose = Error("AUDCLNT_E_DEVICE_INVALIDATED");
  rig.endpoints.script.push_back(
      stream({wake(10, {packet(rig.at_ms(0), 1000)}), wake(10, {packet(rig.at_ms(10), 1000)}), lost}));
  // Lost at 30 ms, reopened after the 300 ms pause.
  rig.endpoints.script.push_back(
      stream({wake(10, {packet(rig.at_ms(330), 2000)}), wake(10, {packet(rig.at_ms(340), 2000)})}));
  auto r = rig.run(AudioSourceKind::kSystemLoopback);
  ASSERT_TRUE(r.ok());
  // Loss at 30 ms after two packets (960 frames); the reopened stream starts at 330 ms, frame
  // 15840, so the gap is 15840 − 960 = 14880 frames.
  const std::vector<std::pair<float, size_t>> want = {{kA, 960}, {0.0f, 14880}, {kB, 960}};
  EXPECT_EQ(runs(rig.sink->samples), want);
  EXPECT_EQ(r->frames, 16800U);  // 350 ms at 48 kHz: the stop instant
  // 14880 silent frames at 48 per millisecond is 310 ms of padding.
  EXPECT_EQ(r->padded_ms, 310U);
  EXPECT_EQ(r->packets, 4U);
  // The WAV keeps both channels, so each run in the stereo copy is twice the sink's mono frame
  // count.
  EXPECT_EQ(runs(wav_samples(read_all(*rig.wav))),
            (std::vector<std::pair<float, size_t>>{{1000.0f, 1920}, {0.0f, 29760}, {2000.0f, 1920}}));
  // One warning for the loss and one for the reopening.
  EXPECT_EQ(rig.console.err_texts().size(), 2U);
}

TEST(CaptureWorker, SilentAndEmptyPacketsAreSilenceAndLeaveThePeakAlone) {
  struct Case {
    const char* name;
    FakePacket p;
    uint32_t peak_before;
    uint32_t peak_after;
    float first_sample;
  };
  FakePacket silent = packet(0, 5000, 4);
  silent.silent = true;
  FakePacket no_data = packet(0, 5000, 4);
  no_data.null_data = true;
  FakePacket loud = packet(0, 0, 2);
  loud.samples = {100, -200, -32768, 300};
  FakePacket quiet = packet(0, 1000, 2);
  const Case cases[] = {
      {"silent flag", silent, 7, 7, 0.0f},
      {"no data", no_data, 7, 7, 0.0f},
      {"-32768 counts as 32768", loud, 7, 32768, -50.0f / 32768.0f},
      {"the meter is never lowered", quiet, 30000, 30000, kA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.channels = 2;
    rig.wav = temp_dir("silent") / "x.wav";
    // The meter starts from a set value to show that silence leaves it alone and that a quieter
    // packet does not lower it.
    rig.peak->store(c.peak_before);
    rig.endpoints.script.push_back(stream({wake(0, {c.p})}));
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(rig.peak->load(), c.peak_after);
    ASSERT_EQ(rig.sink->samples.size(), c.p.frames);
    EXPECT_EQ(rig.sink->samples[0], c.first_sample);
    const auto wav = wav_samples(read_all(*rig.wav));
    ASSERT_EQ(wav.size(), c.p.frames * 2U);
    // Only silent packets are checked to give a WAV that is zero throughout.
    if (c.first_sample == 0.0f) {
      EXPECT_EQ(runs(wav).size(), 1U);
    }
  }
}

TEST(CaptureWorker, FramesAreMixedDownToTheMeanOfTheirChannels) {
  struct Case {
    uint16_t channels;
    std::vector<int16_t> frame;
    float want;
  };
  // The mean of −32768 and −32767 keeps its half, −32767.5, so mixing divides in floating point
  // rather than rounding to an integer.
  const Case cases[] = {
      {2, {1000, -3000}, (1000.0f - 3000.0f) / 2.0f / 32768.0f},
      {1, {-32768}, -1.0f},
      {2, {32767, 32767}, 32767.0f / 32768.0f},
      {2, {-32768, -32767}, -32767.5f / 32768.0f},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.channels = c.channels;
    FakePacket p = packet(0, 0, 1);
    p.samples = c.frame;
    rig.endpoints.script.push_back(stream({wake(0, {p})}));
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(rig.sink->samples.size(), 1U);
    EXPECT_EQ(rig.sink->samples[0], c.want);
  }
}

TEST(CaptureWorker, GarbageFromTheEndpointIsLossOrNoCorrectionNeverACrash) {
  Rig rig;
  FakePacket huge = packet(rig.at_ms(0), 1000, 50'000);
  FakePacket future = packet(UINT64_MAX, 2000, 480);
  FakeOpen first = stream({wake(10, {huge})});
  // A 50000-frame packet in a 9600-frame buffer is treated as a lost source, not as data, so it is
  // not counted among the packets.
  first.buffer_frames = 9600;
  rig.endpoints.script.push_back(first);
  rig.endpoints.script.push_back(stream({wake(10, {future})}));
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(rig.console.err_texts().size(), 2U);
  EXPECT_EQ(rig.console.err_texts()[0],
            "\náudio (mic): a fonte caiu (pacote de 50000 quadros maior que o buffer de 9600 quadros); reabrindo\n");
  // The impossible position is ignored: the packet lands where the track stands, and the
  // tail is padded to the stop instant (10 + 300 + 10 ms).
  EXPECT_EQ(runs(rig.sink->samples), (std::vector<std::pair<float, size_t>>{{kB, 480}, {0.0f, 15360 - 480}}));
  EXPECT_EQ(r->packets, 1U);
  ASSERT_TRUE(r->first_packet_ms.has_value());
  EXPECT_EQ(*r->first_packet_ms, 0.0);
}

TEST(CaptureWorker, SizeWithoutDataEndsTheDrainInsteadOfSpinning) {
  Rig rig;
  FakeWake dry = wake(10, {packet(rig.at_ms(0), 1000)});
  // The dry wake reports a packet size but gives no data; the drain must end there and pick up the
  // next wake's packet.
  dry.dry = true;
  rig.endpoints.script.push_back(stream({dry, wake(10, {packet(rig.at_ms(10), 2000)})}));
  rig.endpoints.stop_at_attempt = 2;  // a worker that spun until the fake gave up must not retry forever
  auto r = rig.run();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(rig.console.err_texts().empty()) << rig.console.err_texts().front();
  EXPECT_EQ(r->packets, 2U);
  EXPECT_EQ(runs(rig.sink->samples), (std::vector<std::pair<float, size_t>>{{kA, 480}, {kB, 480}}));
}

TEST(CaptureWorker, WavThatCannotBeCreatedEndsTheWorkerBeforeAnythingOpens) {
  Rig rig;
  rig.wav = temp_dir("no-dir") / "missing" / "mic.wav";
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string_alternate().find("missing/mic.wav"), std::string::npos);
  EXPECT_NE(r.error().to_string_alternate().find("No such file or directory"), std::string::npos);
  // The WAV is created before the endpoints are entered, so no opening is tried, and any entry is
  // matched by a leave.
  EXPECT_EQ(rig.endpoints.attempts, 0);
  EXPECT_EQ(rig.endpoints.left, rig.endpoints.entered);
}

TEST(CaptureWorker, ApartmentRefusalEndsTheWorkerAtOnce) {
  Rig rig;
  rig.endpoints.enter_error = Error("CoInitializeEx: RPC_E_CHANGED_MODE (0x80010106)");
  auto r = rig.run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "CoInitializeEx: RPC_E_CHANGED_MODE (0x80010106)");
  EXPECT_EQ(rig.endpoints.attempts, 0);
  // The worker never entered the endpoint layer, so it never leaves it.
  EXPECT_EQ(rig.endpoints.left, 0);
}

TEST(CaptureWorker, WriterBlocksAndEncoderFailuresReachTheResult) {
  {
    Rig rig;
    // The sink reports three finished blocks, which the summary passes on as chunks.
    rig.sink->blocks = 3;
    rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(0), 1000)})}));
    auto r = rig.run();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->chunks, 3U);
    EXPECT_EQ(rig.sink->flushes, 1);
    // Nothing may reach the sink after it is joined.
    EXPECT_EQ(rig.sink->pushed_after_join, 0);
  }
  {
    Rig rig;
    // The sink's failing result replaces the worker's summary.
    rig.sink->result = Error("pânico ao codificar bloco");
    rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(0), 1000)})}));
    auto r = rig.run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "pânico ao codificar bloco");
  }
}

// Files written by this process may not grow beyond `bytes` while it lives; writes past it
// fail with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The soft limit is saved so the destructor can restore it along with the previous signal
    // handler.
    getrlimit(RLIMIT_FSIZE, &saved_);
    // SIGXFSZ is ignored before the limit drops, so no write in between can kill the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit changes; the hard limit stays as saved.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(CaptureWorker, FailingWavCopyIsGivenUpWhileTheTrackKeepsItsAudio) {
  Rig rig;
  rig.channels = 2;
  rig.wav = temp_dir("wav-full") / "system.wav";
  std::vector<FakeWake> wakes;
  for (int i = 0; i < 6; ++i) wakes.push_back(wake(10, {packet(rig.at_ms(10 * i), 1000)}));
  rig.endpoints.script.push_back(stream(wakes));
  rig.endpoints.script.push_back(stream({wake(10, {packet(rig.at_ms(360), 2000)})}));
  // The result is declared outside the block so the limit is lifted before any file is read or
  // checked.
  Result<CaptureSummary> r = Error("not run");
  {
    FileSizeLimit limit(4096);
    r = rig.run();
  }
  ASSERT_FALSE(r.ok());
  // The WAV failure is both the loss warning's reason and the worker's final error, even though
  // the track keeps its audio.
  const std::string why = fmt::format("não foi possível escrever {}: File too large", path_utf8(*rig.wav));
  EXPECT_EQ(r.error().to_string_alternate(), why);
  ASSERT_EQ(rig.console.err_texts().size(), 2U);
  EXPECT_EQ(rig.console.err_texts()[0], "\náudio (mic): a fonte caiu (" + why + "); reabrindo\n");
  // The 8 KiB buffer is first written out during the fifth packet, which still reaches the
  // track; the source is left, and its first packet after the reopening is placed at 360 ms.
  EXPECT_EQ(runs(rig.sink->samples),
            (std::vector<std::pair<float, size_t>>{{kA, 2400}, {0.0f, 17280 - 2400}, {kB, 480}}));
  EXPECT_EQ(rig.sink->flushes, 1);
  EXPECT_TRUE(rig.sink->joined);
}

TEST(SourceLabel, NamesEachKind) {
  EXPECT_EQ(source_label(AudioSourceKind::kProcessTree, 4242), "process-tree:4242");
  // Only the process-tree label carries the pid; the others ignore it.
  EXPECT_EQ(source_label(AudioSourceKind::kSystemLoopback, 4242), "system-loopback");
  EXPECT_EQ(source_label(AudioSourceKind::kMicrophone, 0), "mic");
}

}  // namespace
}  // namespace lumo
