// The capture worker's per-packet path (gap check, downmix, WAV write, push) at 48 kHz
// stereo, fed as fast as it can take packets. "audio_s" is seconds of audio handled per
// second of wall time: the real-time factor. `writer:1` pushes into a real track writer
// (WAV blocks, so the figure is the capture thread's own work, not Opus encoding).
// "waits_per_packet" counts the worker's waits for data per delivered packet: on the test
// endpoint here and on the simulated desktop's endpoints (BM_SimEndpointWakeUps, each source
// kind for 30 s of its clock, stepped instead of waited), where an idle wake-up would show.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "audio/track_writer.h"
#include "capture/capture_worker.h"
#include "platform/sim/audio_endpoint_sim.h"

namespace {

using namespace lumo;

// Block failures, if any, go to standard error.
StdioConsole g_console;

// Stream format fed to the worker: 48 kHz interleaved stereo, two bytes per sample as the packet
// buffer below is laid out.
constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kPacketFrames = 480;  // 10 ms
// One packet's length in 100 ns clock ticks: 480 frames at 48 kHz is 10 ms, which is 100,000
// ticks, so each packet's stamp follows on from the previous one.
constexpr uint64_t kPacketTicks = 100'000;

// Time moves only when someone sleeps or a BurstStream steps `ticks`, so a 30 s capture runs as
// fast as the worker's own work allows; `now()` always returns the default time point.
class StepClock final : public platform::Clock {
 public:
  int64_t ticks_100ns() override { return ticks; }
  std::chrono::system_clock::time_point now() override { return {}; }
  void sleep_for(std::chrono::milliseconds d) override { ticks += d.count() * 10'000; }
  // Never blocks: steps the clock and reports whether the stop flag is raised, before or after the
  // step, the way a real stoppable sleep returns early.
  bool sleep_for(std::chrono::milliseconds d, const WaitableStop& stop) override {
    if (stop.stopped()) return true;
    sleep_for(d);
    return stop.stopped();
  }
  int64_t ticks = 1'000'000'000;
};

// A source that has one packet ready per wake-up, stamped on time, for `packets` wake-ups.
class BurstStream final : public platform::PacketCaptureStream {
 public:
  // `data_` is a reference into the owning BurstEndpoints' buffer, so the endpoints object must
  // outlive every stream it opens.
  BurstStream(StepClock& clock, StopFlag& stop, uint64_t packets, const std::vector<uint8_t>& data)
      : clock_(clock), stop_(stop), left_(packets), data_(data) {}
  // 9600 frames, 200 ms at 48 kHz.
  uint32_t buffer_frames() const override { return kRate / 5; }
  // Each call counts as one wake-up and makes exactly one packet ready by stepping the clock 10
  // ms. Once `packets` wake-ups are spent, the call raises the stop flag at the current tick
  // instead of making data, which is how each capture run ends.
  void wait_for_data() override {
    ++waits;
    if (left_ == 0) {
      stop_.raise(static_cast<uint64_t>(clock_.ticks));
      return;
    }
    --left_;
    clock_.ticks += kPacketTicks;
    ready_ = true;
  }
  // Reports a packet only between a wake-up and its release, so the worker finds one packet per
  // wait and then zero frames.
  Result<uint32_t> next_packet_frames() override { return ready_ ? kPacketFrames : 0U; }
  Result<platform::AudioPacket> read_packet() override {
    platform::AudioPacket p;
    p.data = data_.data();
    p.frames = kPacketFrames;
    // Stamped at the start of the 10 ms just stepped over. With the clock at 1,000,000,000, the
    // first wait moves it to 1,000,100,000 and the packet is stamped 1,000,000,000, equal to
    // `req.t0`, so the gap check sees no gap.
    p.qpc_100ns = static_cast<uint64_t>(clock_.ticks) - kPacketTicks;
    return p;
  }
  Status release_packet(uint32_t) override {
    ready_ = false;
    return ok_status();
  }
  void stop() override {}

  // Shared by every BurstStream in the process; BM_CapturePacketPath zeroes it before its loop and
  // divides it by all packets delivered across iterations.
  static inline uint64_t waits = 0;

 private:
  StepClock& clock_;
  StopFlag& stop_;
  uint64_t left_;
  const std::vector<uint8_t>& data_;
  bool ready_ = false;
};

class BurstEndpoints final : public platform::AudioEndpoints {
 public:
  BurstEndpoints(StepClock& clock, StopFlag& stop, uint64_t packets) : clock_(clock), stop_(stop), packets_(packets) {
    // 480 frames × 2 channels × 2 bytes; each 16-bit sample is stored low byte first, and the sine
    // runs over the interleaved sample index, so left and right differ slightly.
    data_.resize(kPacketFrames * kChannels * 2);
    for (size_t i = 0; i < data_.size() / 2; ++i) {
      const auto v = static_cast<uint16_t>(static_cast<int16_t>(8000 * std::sin(i * 0.05)));
      data_[2 * i] = static_cast<uint8_t>(v);
      data_[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
  bool supports_process_loopback() const override { return true; }
  Result<std::unique_ptr<platform::AudioThread>> enter_thread() override {
    return std::make_unique<platform::AudioThread>();
  }
  // Kind, pid and format are ignored; every open gets a fresh stream with the full packet count
  // over the same shared buffer.
  Result<std::unique_ptr<platform::AudioCaptureStream>> open(platform::AudioSourceKind, uint32_t,
                                                             platform::AudioStreamFormat) override {
    return std::unique_ptr<platform::AudioCaptureStream>(new BurstStream(clock_, stop_, packets_, data_));
  }

 private:
  StepClock& clock_;
  StopFlag& stop_;
  uint64_t packets_;
  std::vector<uint8_t> data_;
};

// Keeps the samples observable so the downmix cannot be optimised away.
class SummingSink final : public SampleSink {
 public:
  void push_sample(float x) override { sum += x; }
  void flush_block() override {}
  void join_pending() override {}
  double sum = 0;
};

// Arg `wav` sets whether the worker also writes a WAV file, and arg `writer` selects a real
// WAV-codec track writer instead of the summing sink. Every iteration builds a new clock, stop
// flag and endpoints, so each capture starts from the same state.
void BM_CapturePacketPath(benchmark::State& state) {
  const uint64_t packets = 3000;  // 30 s of audio per iteration
  const auto wav = std::filesystem::temp_directory_path() / "lumo-capture-bench.wav";
  uint64_t delivered = 0;
  BurstStream::waits = 0;
  for (auto _ : state) {
    StepClock clock;
    auto stop = std::make_shared<StopFlag>();
    BurstEndpoints endpoints(clock, *stop, packets);
    CaptureRequest req;
    req.kind = AudioSourceKind::kSystemLoopback;
    req.rate_hz = kRate;
    req.channels = kChannels;
    if (state.range(0)) req.wav_path = wav;
    if (state.range(1)) {
      auto writer = create_track_writer("system", std::filesystem::temp_directory_path() / "lumo-capture-bench", kRate,
                                        BlockCodec::kWav, std::make_shared<std::atomic<uint32_t>>(0),
                                        g_console);
      if (!writer.ok()) state.SkipWithError(writer.error().to_string_alternate().c_str());
      req.writer = std::move(writer).value();
    } else {
      req.writer = std::make_unique<SummingSink>();
    }
    // Matches the clock's start, which is also the first packet's stamp.
    req.t0 = static_cast<uint64_t>(clock.ticks);
    req.stop = stop;
    req.peak = std::make_shared<std::atomic<uint32_t>>(0);
    CaptureServices env;
    env.endpoints = &endpoints;
    env.clock = &clock;
    auto r = capture(std::move(req), env);
    if (!r.ok()) state.SkipWithError(r.error().to_string_alternate().c_str());
    if (r.ok()) delivered += r->packets;
    benchmark::DoNotOptimize(r);
  }
  // 3000 packets of 10 ms are 30 s of audio per iteration; as a rate over wall time (UseRealTime)
  // this is the real-time factor.
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * packets / 100.0,
                                                 benchmark::Counter::kIsRate);
  // About one wait per packet plus the final wait that raises stop; the max with 1 avoids dividing
  // by zero when every run failed.
  state.counters["waits_per_packet"] =
      static_cast<double>(BurstStream::waits) / static_cast<double>(std::max<uint64_t>(delivered, 1));
  std::filesystem::remove(wav);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "lumo-capture-bench");
}
// Counts the worker's waits on a real endpoint and ends the capture after `seconds` of the clock.
class CountingEndpoints final : public platform::AudioEndpoints {
 public:
  // Forwards everything to `inner`, wrapping each opened stream so its waits are counted here and
  // the capture is stopped once the clock reaches `end_ticks`.
  CountingEndpoints(platform::AudioEndpoints& inner, StepClock& clock, StopFlag& stop, int64_t end_ticks)
      : inner_(inner), clock_(clock), stop_(stop), end_ticks_(end_ticks) {}
  bool supports_process_loopback() const override { return inner_.supports_process_loopback(); }
  Result<std::unique_ptr<platform::AudioThread>> enter_thread() override { return inner_.enter_thread(); }
  Result<std::unique_ptr<platform::AudioCaptureStream>> open(platform::AudioSourceKind kind, uint32_t pid,
                                                             platform::AudioStreamFormat format) override {
    // A failed inner open is returned as is, without wrapping.
    LUMO_TRY(auto stream, inner_.open(kind, pid, format));
    return std::unique_ptr<platform::AudioCaptureStream>(new Counting(std::move(stream), *this));
  }
  uint64_t waits = 0;

 private:
  class Counting final : public platform::AudioCaptureStream {
   public:
    Counting(std::unique_ptr<platform::AudioCaptureStream> inner, CountingEndpoints& owner)
        : inner_(std::move(inner)), owner_(owner) {}
    uint32_t buffer_frames() const override { return inner_->buffer_frames(); }
    void wait_for_data() override {
      ++owner_.waits;
      inner_->wait_for_data();
      // Checked after the inner wait, so the wait that carries the clock past the end still counts
      // and any packet it made is read before the worker sees the stop.
      if (owner_.clock_.ticks >= owner_.end_ticks_) owner_.stop_.raise(static_cast<uint64_t>(owner_.clock_.ticks));
    }
    Status read_available(const platform::AudioPacketTaker& take) override { return inner_->read_available(take); }
    void stop() override { inner_->stop(); }

   private:
    std::unique_ptr<platform::AudioCaptureStream> inner_;
    CountingEndpoints& owner_;
  };
  platform::AudioEndpoints& inner_;
  StepClock& clock_;
  StopFlag& stop_;
  int64_t end_ticks_;
};

// The simulated endpoints read the desktop description named by LUMO_SIM_DESKTOP, so the JSON is
// written and the variable set before any iteration creates them.
void BM_SimEndpointWakeUps(benchmark::State& state) {
  const auto kind = static_cast<AudioSourceKind>(state.range(0));
  const auto desk = std::filesystem::temp_directory_path() / "lumo-capture-bench-desk";
  std::filesystem::create_directories(desk);
  std::ofstream(desk / "desktop.json")
      << R"({"processes": [{"pid": 77, "parent": 1, "exe": "app.exe"}], "audio_sources": {)"
      << R"("mic": {"tone_hz": 300}, "system": {"tone_hz": 440}, "processes": {"77": {"tone_hz": 500}}}})";
  setenv("LUMO_SIM_DESKTOP", desk.c_str(), 1);
  uint64_t waits = 0, delivered = 0;
  for (auto _ : state) {
    StepClock clock;
    auto stop = std::make_shared<StopFlag>();
    auto sim = platform::sim::make_sim_audio_endpoints(std::chrono::milliseconds(10'000), clock);
    // 30 s of the step clock: 30 × 10,000,000 ticks of 100 ns.
    CountingEndpoints endpoints(*sim, clock, *stop, clock.ticks + 30 * 10'000'000LL);
    CaptureRequest req;
    req.kind = kind;
    // The pid of the one process in the desktop JSON, used by the process-tree source.
    req.pid = 77;
    req.rate_hz = 16000;
    req.channels = 1;
    req.writer = std::make_unique<SummingSink>();
    req.t0 = static_cast<uint64_t>(clock.ticks);
    req.stop = stop;
    req.peak = std::make_shared<std::atomic<uint32_t>>(0);
    CaptureServices env;
    env.endpoints = &endpoints;
    env.clock = &clock;
    auto r = capture(std::move(req), env);
    if (!r.ok()) state.SkipWithError(r.error().to_string_alternate().c_str());
    if (r.ok()) delivered += r->packets;
    // Each iteration's wrapper starts at zero, so the totals add up across runs.
    waits += endpoints.waits;
  }
  unsetenv("LUMO_SIM_DESKTOP");
  std::filesystem::remove_all(desk);
  state.counters["waits_per_packet"] = static_cast<double>(waits) / static_cast<double>(std::max<uint64_t>(delivered, 1));
}
BENCHMARK(BM_SimEndpointWakeUps)
    ->ArgName("kind")
    ->Arg(static_cast<int>(AudioSourceKind::kProcessTree))
    ->Arg(static_cast<int>(AudioSourceKind::kSystemLoopback))
    ->Arg(static_cast<int>(AudioSourceKind::kMicrophone))
    ->Unit(benchmark::kMillisecond);

// Three cases: WAV file with the summing sink, neither output, and WAV file plus a real track
// writer.
BENCHMARK(BM_CapturePacketPath)
    ->ArgNames({"wav", "writer"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
