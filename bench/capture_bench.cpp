// The capture worker's per-packet path (gap check, downmix, WAV write, push) at 48 kHz
// stereo, fed as fast as it can take packets. "audio_s" is seconds of audio handled per
// second of wall time: the real-time factor. `writer:1` pushes into a real track writer
// (WAV blocks, so the figure is the capture thread's own work, not Opus encoding).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "audio/track_writer.h"
#include "capture/capture_worker.h"

namespace {

using namespace lumo;

// Block failures, if any, go to standard error.
StdioConsole g_console;

constexpr uint32_t kRate = 48000;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kPacketFrames = 480;  // 10 ms
constexpr uint64_t kPacketTicks = 100'000;

class StepClock final : public platform::Clock {
 public:
  int64_t ticks_100ns() override { return ticks; }
  std::chrono::system_clock::time_point now() override { return {}; }
  void sleep_for(std::chrono::milliseconds d) override { ticks += d.count() * 10'000; }
  int64_t ticks = 1'000'000'000;
};

// A source that has one packet ready per wake-up, stamped on time, for `packets` wake-ups.
class BurstStream final : public platform::PacketCaptureStream {
 public:
  BurstStream(StepClock& clock, StopFlag& stop, uint64_t packets, const std::vector<uint8_t>& data)
      : clock_(clock), stop_(stop), left_(packets), data_(data) {}
  uint32_t buffer_frames() const override { return kRate / 5; }
  void wait_for_data() override {
    if (left_ == 0) {
      stop_.raise(static_cast<uint64_t>(clock_.ticks));
      return;
    }
    --left_;
    clock_.ticks += kPacketTicks;
    ready_ = true;
  }
  Result<uint32_t> next_packet_frames() override { return ready_ ? kPacketFrames : 0U; }
  Result<platform::AudioPacket> read_packet() override {
    platform::AudioPacket p;
    p.data = data_.data();
    p.frames = kPacketFrames;
    p.qpc_100ns = static_cast<uint64_t>(clock_.ticks) - kPacketTicks;
    return p;
  }
  Status release_packet(uint32_t) override {
    ready_ = false;
    return ok_status();
  }
  void stop() override {}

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

void BM_CapturePacketPath(benchmark::State& state) {
  const uint64_t packets = 3000;  // 30 s of audio per iteration
  const auto wav = std::filesystem::temp_directory_path() / "lumo-capture-bench.wav";
  for (auto _ : state) {
    StepClock clock;
    auto stop = std::make_shared<StopFlag>();
    BurstEndpoints endpoints(clock, *stop, packets);
    CaptureRequest req;
    req.kind = AudioSourceKind::SystemLoopback;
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
    req.t0 = static_cast<uint64_t>(clock.ticks);
    req.stop = stop;
    req.peak = std::make_shared<std::atomic<uint32_t>>(0);
    CaptureEnvironment env;
    env.endpoints = &endpoints;
    env.clock = &clock;
    auto r = capture(std::move(req), env);
    if (!r.ok()) state.SkipWithError(r.error().to_string_alternate().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["audio_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * packets / 100.0,
                                                 benchmark::Counter::kIsRate);
  std::filesystem::remove(wav);
  std::filesystem::remove_all(std::filesystem::temp_directory_path() / "lumo-capture-bench");
}
BENCHMARK(BM_CapturePacketPath)
    ->ArgNames({"wav", "writer"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
