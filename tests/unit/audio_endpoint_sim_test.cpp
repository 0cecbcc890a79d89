/*
 * Tests the simulated audio endpoints. Each test writes a desktop.json into a private folder named
 * by LUMO_SIM_DESKTOP and opens capture streams through make_sim_audio_endpoints on a FakeClock.
 * It then checks packet timing, tone content, format conversion, open failures, scheduled losses
 * and reloading of a replaced WAV. read_for drives a stream by alternating wait_for_data and
 * read_available until the clock has moved the asked-for time. Every waiting stream moves the
 * clock on, so all timings are in virtual 100 ns ticks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/audio_endpoint.h"
#include "platform/clock.h"
#include "platform/sim/audio_endpoint_sim.h"
#include "support/fake_clock.h"

namespace lumo::platform {
namespace {

// Clock ticks are 100 ns, so one millisecond is 10,000 ticks; a 10 ms packet spacing is 100,000
// ticks.
constexpr uint64_t kMs = 10'000;

// A private simulated desktop for one test, played on a fake clock: every wait of the streams
// moves it on, so the tests run in virtual time.
class SimAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* base = std::getenv("LUMO_TEST_TMP");
    // The folder is named after the test, so no two tests share a desktop. It is wiped first, so
    // files from an earlier run cannot leak into this one.
    dir_ = std::filesystem::path(base ? base : "/tmp") /
           ("sim-audio-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Set before the endpoints are made. The 200 ms passed here matches the minimum wait that the
    // activation-timeout test expects.
    setenv("LUMO_SIM_DESKTOP", dir_.c_str(), 1);
    endpoints_ = sim::make_sim_audio_endpoints(std::chrono::milliseconds(200), clock_);
  }
  // Unset so that later tests in the same process do not inherit this test's desktop.
  void TearDown() override { unsetenv("LUMO_SIM_DESKTOP"); }

  void write_desktop(const Json& desk) { std::ofstream(dir_ / "desktop.json") << desk.dump(); }

  uint64_t now() { return static_cast<uint64_t>(clock_.ticks_100ns()); }

  // Everything one read_for call saw: the packets, their samples flattened across channels, the
  // error that ended the read (if any) and wake-up counts.
  struct Read {
    std::vector<AudioPacket> packets;
    std::vector<int16_t> samples;
    std::optional<Error> lost;
    int waits = 0;
    int empty_waits = 0;  // wake-ups that found no packet
  };
  // Reads whatever the stream delivers for `ms` of the clock's time.
  Read read_for(AudioCaptureStream& s, uint64_t ms, uint16_t channels) {
    Read out;
    // The deadline is in ticks. The loop relies on each wait_for_data moving the fake clock
    // forward; otherwise it would never end.
    const uint64_t end = now() + ms * kMs;
    while (now() < end) {
      s.wait_for_data();
      ++out.waits;
      const size_t had = out.packets.size();
      auto read = s.read_available([&](const AudioPacket& p) {
        out.packets.push_back(p);
        for (uint32_t i = 0; i < p.frames * channels; ++i) {
          // Samples are rebuilt as little-endian 16-bit values. A packet with no data adds zeros
          // for all frames × channels samples, so sample positions stay aligned across silent
          // packets.
          out.samples.push_back(p.data ? static_cast<int16_t>(p.data[2 * i] | p.data[2 * i + 1] << 8) : 0);
        }
        return ok_status();
      });
      // A failed read means the stream was lost. The error is kept and reading stops at once, so
      // lost packets never mix with later ones.
      if (!read.ok()) {
        out.lost = read.error();
        return out;
      }
      // An empty wake-up found nothing new; EverySourceWakesItsReaderOnlyWhenAPacketIsDue bounds
      // how many of these occur.
      if (out.packets.size() == had) ++out.empty_waits;
    }
    return out;
  }

  lumo::testing::FakeClock clock_;
  std::filesystem::path dir_;
  std::unique_ptr<AudioEndpoints> endpoints_;
};

TEST_F(SimAudio, ReleasingAnotherSizeThanWasReadFailsWithTheInvalidSizeCode) {
  write_desktop({{"audio_sources", {{"mic", {{"tone_hz", 1000}, {"amplitude", 0.5}}}}}});
  auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {48000, 1});
  ASSERT_TRUE(s.ok()) << s.error().to_string_alternate();
  for (int guard = 0; guard < 100; ++guard) {
    (*s)->wait_for_data();
    // The cast reaches the packet-level calls beneath read_available. Releasing one frame more
    // than was read must fail with the exact formatted code text.
    auto& stream = dynamic_cast<PacketCaptureStream&>(**s);
    auto n = stream.next_packet_frames();
    ASSERT_TRUE(n.ok());
    // Zero frames means no packet is ready yet, so the test waits again; the guard of 100 wake-ups
    // turns a stream that never delivers into a failure.
    if (*n == 0) continue;
    auto p = stream.read_packet();
    ASSERT_TRUE(p.ok());
    auto released = stream.release_packet(p->frames + 1);
    ASSERT_FALSE(released.ok());
    EXPECT_EQ(fmt::format("{:#}", released.error()), "ReleaseBuffer: AUDCLNT_E_INVALID_SIZE (0x88890009)");
    return;
  }
  FAIL() << "no packet in 100 wake-ups";
}

TEST_F(SimAudio, MicrophonePlaysItsToneInTenMillisecondPacketsOnTheClock) {
  write_desktop({{"audio_sources", {{"mic", {{"tone_hz", 1000}, {"amplitude", 0.5}}}}}});
  const uint64_t before = now();
  auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {48000, 1});
  ASSERT_TRUE(s.ok()) << s.error().to_string_alternate();
  auto r = read_for(**s, 150, 1);
  ASSERT_FALSE(r.lost);
  ASSERT_GE(r.packets.size(), 10U);
  for (size_t i = 0; i < r.packets.size(); ++i) {
    // At 48 kHz, 480 frames are exactly 10 ms. Positions must step by 100,000 ticks, and each
    // packet is delivered only after its end time has passed on the clock.
    EXPECT_EQ(r.packets[i].frames, 480U);
    EXPECT_FALSE(r.packets[i].silent);
    EXPECT_EQ(r.packets[i].qpc_100ns, r.packets[0].qpc_100ns + i * 10 * kMs);
    EXPECT_LE(r.packets[i].qpc_100ns + 10 * kMs, now());
  }
  EXPECT_GE(r.packets[0].qpc_100ns, before);
  EXPECT_LT(r.packets[0].qpc_100ns, before + 100 * kMs);
  int16_t peak = 0;
  for (int16_t v : r.samples) peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(v)));
  // Amplitude 0.5 of full scale gives a peak of about 32767 × 0.5 ≈ 16383.
  EXPECT_NEAR(peak, 16383, 2);
  // 48 samples per cycle: the tone repeats exactly.
  EXPECT_EQ(r.samples[12], r.samples[60]);
}

TEST_F(SimAudio, MissingOrRefusingDevicesFailToOpen) {
  // The microphone has no entry, so opening it fails with the not-found text. The system source's
  // refuse count of 2 makes the first two opens fail and the third succeed.
  write_desktop({{"audio_sources", {{"system", {{"refuse", 2}}}}}});
  auto mic = endpoints_->open(AudioSourceKind::kMicrophone, 0, {48000, 1});
  ASSERT_FALSE(mic.ok());
  EXPECT_EQ(mic.error().message(), "GetDefaultAudioEndpoint: elemento não encontrado (0x80070490)");
  EXPECT_FALSE(endpoints_->open(AudioSourceKind::kSystemLoopback, 0, {48000, 2}).ok());
  EXPECT_FALSE(endpoints_->open(AudioSourceKind::kSystemLoopback, 0, {48000, 2}).ok());
  EXPECT_TRUE(endpoints_->open(AudioSourceKind::kSystemLoopback, 0, {48000, 2}).ok());
}

TEST_F(SimAudio, ProcessTreeHearsTheRootAndItsDescendantsOnly) {
  write_desktop({{"processes",
                  {{{"pid", 100}, {"parent", 4}, {"exe", "Teams.exe"}},
                   {{"pid", 101}, {"parent", 100}, {"exe", "msedgewebview2.exe"}},
                   {{"pid", 200}, {"parent", 4}, {"exe", "spotify.exe"}}}},
                 {"audio_sources", {{"processes", {{"101", {{"tone_hz", 500}}}, {"200", {{"tone_hz", 300}}}}}}}});
  // Opening pid 100 must hear its child 101's 500 Hz tone, but not pid 200, which is a sibling
  // under pid 4.
  auto teams = endpoints_->open(AudioSourceKind::kProcessTree, 100, {48000, 2});
  ASSERT_TRUE(teams.ok()) << teams.error().to_string_alternate();
  auto r = read_for(**teams, 60, 2);
  ASSERT_FALSE(r.packets.empty());
  EXPECT_FALSE(r.packets[0].silent);
  // The web view's 500 Hz tone (96 frames per cycle), whatever phase the first packet starts
  // at: full crest within one cycle, half a cycle later the opposite value, both channels alike.
  ASSERT_GE(r.samples.size(), 2u * 144);
  int peak = 0;
  // At 48 kHz a 500 Hz cycle is 96 frames, so frame f and frame f + 48 are half a cycle apart. The
  // 144-frame minimum is what lets f run to 95.
  for (size_t f = 0; f < 96; ++f) {
    peak = std::max(peak, std::abs(static_cast<int>(r.samples[2 * f])));
    EXPECT_EQ(r.samples[2 * f], r.samples[2 * f + 1]) << f;
    EXPECT_NEAR(r.samples[2 * f], -r.samples[2 * (f + 48)], 2) << f;
  }
  EXPECT_NEAR(peak, 16383, 2);

  // Pid 300 is not in the process list: the stream still opens but delivers silent packets.
  auto quiet = endpoints_->open(AudioSourceKind::kProcessTree, 300, {48000, 2});
  ASSERT_TRUE(quiet.ok());
  auto q = read_for(**quiet, 40, 2);
  ASSERT_FALSE(q.packets.empty());
  EXPECT_TRUE(q.packets[0].silent);
}

TEST_F(SimAudio, ProcessTreeActivationWithoutAnswerTimesOut) {
  // An activation that answers only after 60 s makes the open give up first; the clock must have
  // moved at least the 200 ms wait given in SetUp.
  write_desktop({{"audio_sources", {{"processes", {{"100", {{"activation_ms", 60000}}}}}}}});
  const uint64_t before = now();
  auto s = endpoints_->open(AudioSourceKind::kProcessTree, 100, {48000, 2});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), kProcessLoopbackTimeoutText);
  EXPECT_GE(now() - before, 200 * kMs);
}

TEST_F(SimAudio, ScheduledLossDropsTheStreamAndRefusesUntilItEnds) {
  // The loss starts 80 ms into the stream and lasts 150 ms. The 1000 ms read must end early with
  // lost set, after about 70 ms or more of clock time.
  write_desktop({{"audio_sources", {{"mic", {{"tone_hz", 440}, {"losses", {{{"at_ms", 80}, {"ms", 150}}}}}}}}});
  auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {16000, 1});
  ASSERT_TRUE(s.ok());
  const uint64_t start = now();
  auto r = read_for(**s, 1000, 1);
  ASSERT_TRUE(r.lost.has_value());
  EXPECT_GE(now() - start, 70 * kMs);
  // While the outage lasts, reopening is refused as well.
  EXPECT_FALSE(endpoints_->open(AudioSourceKind::kMicrophone, 0, {16000, 1}).ok());
  // Bounded poll until the outage is over (150 ms after it began).
  Result<std::unique_ptr<AudioCaptureStream>> back = Error("not yet");
  // Each failed try moves the clock 10 ms, so 100 tries cover a full second, far past the 150 ms
  // outage.
  for (int i = 0; i < 100 && !back.ok(); ++i) {
    back = endpoints_->open(AudioSourceKind::kMicrophone, 0, {16000, 1});
    if (!back.ok()) clock_.sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(back.ok());
  auto after = read_for(**back, 50, 1);
  EXPECT_FALSE(after.lost);
  ASSERT_FALSE(after.packets.empty());
  // Positions continue on the source's clock: what was not captured during the outage is missing.
  EXPECT_GE(after.packets[0].qpc_100ns, r.packets.back().qpc_100ns + 150 * kMs);
}

TEST_F(SimAudio, LateStartDelaysTheFirstPacket) {
  // Only a start time is given and no tone, so the packets that come once it passes are silent.
  write_desktop({{"audio_sources", {{"mic", {{"start_ms", 300}}}}}});
  const uint64_t before = now();
  auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {48000, 1});
  ASSERT_TRUE(s.ok());
  auto r = read_for(**s, 400, 1);
  ASSERT_FALSE(r.packets.empty());
  EXPECT_GE(r.packets[0].qpc_100ns, before + 300 * kMs);
  EXPECT_TRUE(r.packets[0].silent);
}

TEST_F(SimAudio, EverySourceWakesItsReaderOnlyWhenAPacketIsDue) {
  // Sound starts 300 ms after the opening: a reader waiting for it sleeps in waits of at most
  // 50 ms, then wakes once per 10 ms packet.
  const Json tone = {{"tone_hz", 440}, {"start_ms", 300}};
  // The same tone, starting 300 ms late, is set for all three kinds of source, so the wake-up
  // limits are checked for each.
  write_desktop({{"processes", {{{"pid", 77}, {"parent", 1}, {"exe", "app.exe"}}}},
                 {"audio_sources", {{"mic", tone}, {"system", tone}, {"processes", {{"77", tone}}}}}});
  for (const AudioSourceKind kind :
       {AudioSourceKind::kMicrophone, AudioSourceKind::kSystemLoopback, AudioSourceKind::kProcessTree}) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto s = endpoints_->open(kind, 77, {16000, 1});
    ASSERT_TRUE(s.ok()) << s.error().to_string_alternate();
    // In 1300 ms with 300 ms of quiet, about 100 packets of 10 ms arrive; at least 95 leaves room
    // for edges. Before sound starts, waits of at most 50 ms allow 300 / 50 + 1 = 7 empty
    // wake-ups. Fewer than two waits per packet means about one wake-up each.
    auto r = read_for(**s, 1300, 1);
    ASSERT_FALSE(r.lost);
    ASSERT_GE(r.packets.size(), 95U);
    EXPECT_LE(r.empty_waits, 300 / 50 + 1);
    EXPECT_LT(r.waits, 2 * static_cast<int>(r.packets.size()));
  }
}

TEST_F(SimAudio, AReplacedWavFilePlaysAtTheNextOpening) {
  // Two files of the same length, constant 1000 and constant 2000.
  const auto make = [](int16_t value) {
    // A 1 s mono WAV at 16 kHz, 16 bits: fmt chunk of 16 bytes (PCM, 1 channel, 16000 Hz, 32000
    // bytes/s, block align 2), then 32000 data bytes holding one repeated value.
    std::string wav = "RIFF____WAVEfmt ";
    auto put = [&](uint32_t v, int n) {
      for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
    wav += "data";
    put(32000, 4);
    for (int i = 0; i < 16000; ++i) put(static_cast<uint16_t>(value), 2);
    return wav;
  };
  // Opens the microphone anew on each call and returns the first sample read within 30 ms, or 0
  // when the open or the read yields nothing.
  const auto first_sample = [&] {
    auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {16000, 1});
    EXPECT_TRUE(s.ok()) << s.error().to_string_alternate();
    if (!s.ok()) return int16_t{0};
    auto r = read_for(**s, 30, 1);
    return r.samples.empty() ? int16_t{0} : r.samples.front();
  };
  std::ofstream(dir_ / "voz.wav", std::ios::binary) << make(1000);
  write_desktop({{"audio_sources", {{"mic", {{"wav", "voz.wav"}, {"loop", true}}}}}});
  EXPECT_EQ(first_sample(), 1000);
  EXPECT_EQ(first_sample(), 1000);
  // Written aside and renamed over, as the tests change the world; a second later on disk.
  const auto old_time = std::filesystem::last_write_time(dir_ / "voz.wav");
  std::ofstream(dir_ / "voz.wav.tmp", std::ios::binary) << make(2000);
  std::filesystem::last_write_time(dir_ / "voz.wav.tmp", old_time + std::chrono::seconds(1));
  std::filesystem::rename(dir_ / "voz.wav.tmp", dir_ / "voz.wav");
  EXPECT_EQ(first_sample(), 2000);
  // With the file gone, the next open of that source fails.
  std::filesystem::remove(dir_ / "voz.wav");
  auto gone = endpoints_->open(AudioSourceKind::kMicrophone, 0, {16000, 1});
  EXPECT_FALSE(gone.ok());
}

TEST_F(SimAudio, WavSourceIsConvertedToTheRequestedFormat) {
  // 16 kHz mono ramp 0, 1, 2, ... played at 48 kHz stereo: each sample three times, twice.
  std::string wav = "RIFF____WAVEfmt ";
  // The ramp file holds 2000 data bytes, which is 1000 samples with values 0..999.
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) wav.push_back(static_cast<char>(v >> (8 * i)));
  };
  put(16, 4), put(1, 2), put(1, 2), put(16000, 4), put(32000, 4), put(2, 2), put(16, 2);
  wav += "data";
  put(2000, 4);
  for (int i = 0; i < 1000; ++i) put(static_cast<uint32_t>(i), 2);
  std::ofstream(dir_ / "voz.wav", std::ios::binary) << wav;
  write_desktop({{"audio_sources", {{"mic", {{"wav", "voz.wav"}}}}}});
  auto s = endpoints_->open(AudioSourceKind::kMicrophone, 0, {48000, 2});
  ASSERT_TRUE(s.ok()) << s.error().to_string_alternate();
  auto r = read_for(**s, 40, 2);
  ASSERT_GE(r.samples.size(), 12U);
  // Output frame f carries input sample f / 3 in both channels; the read may begin at any
  // frame, so find the one that explains the first values and check them all against it.
  const size_t frames = std::min<size_t>(r.samples.size() / 2, 2000);
  // 40 ms at 48 kHz is 1920 frames, under the 3000 frames the ramp lasts. The cap of 2000 keeps i
  // within the samples read. Frames past the ramp are expected to be 0.
  bool explained = false;
  // If the first value read is v, the first frame lies in 3v..3v+2. For v = 5 that is frames 15,
  // 16 or 17, and each is tried as the starting phase.
  for (uint64_t f0 = static_cast<uint64_t>(r.samples[0]) * 3; f0 < static_cast<uint64_t>(r.samples[0]) * 3 + 3; ++f0) {
    bool all = true;
    for (size_t i = 0; i < frames && all; ++i) {
      const auto want = static_cast<int16_t>((f0 + i) / 3 < 1000 ? (f0 + i) / 3 : 0);
      all = r.samples[2 * i] == want && r.samples[2 * i + 1] == want;
    }
    explained = explained || all;
  }
  EXPECT_TRUE(explained);
}

}  // namespace
}  // namespace lumo::platform
