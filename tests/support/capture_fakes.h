#pragma once
// Fakes for driving capture workers without a sound system: a clock that moves only when
// told (or slept on), a sample sink that records what it is given, and endpoints that play
// a script of openings, wake-ups and packets against that clock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "audio/sample_sink.h"
#include "core/stop_flag.h"
#include "platform/audio_endpoint.h"
#include "platform/clock.h"
#include "support/fake_clock.h"

namespace lumo::testing {

// What a RecordingSink saw; outlives the sink, which the worker destroys when it ends.
struct SinkLog {
  std::vector<float> samples;
  int flushes = 0;
  bool joined = false;
  int pushed_after_join = 0;
  // Answers the sink gives.
  uint32_t blocks = 0;
  Status result = ok_status();
};

class RecordingSink final : public SampleSink {
 public:
  RecordingSink(std::shared_ptr<SinkLog> log, uint16_t channels) : log_(std::move(log)), channels_(channels) {}
  void push_sample(float x) override {
    if (log_->joined) ++log_->pushed_after_join;
    log_->samples.push_back(x);
  }
  void flush_block() override { ++log_->flushes; }
  void join_pending() override { log_->joined = true; }
  uint32_t block_count() const override { return log_->blocks; }
  Status pending_result() const override { return log_->result; }

 private:
  std::shared_ptr<SinkLog> log_;
  uint16_t channels_;
};

struct FakePacket {
  uint32_t frames = 480;
  uint64_t qpc = 0;  // absolute ticks; 0 = no position
  bool silent = false;
  bool null_data = false;
  // Interleaved samples; when empty every sample is `fill`.
  std::vector<int16_t> samples;
  int16_t fill = 1000;
};

// One wake-up of a stream: the clock moves on, then these packets are ready.
struct FakeWake {
  int64_t advance_ticks = 100'000;
  std::vector<FakePacket> packets;
  // Asking for the next packet fails after the packets above were read.
  std::optional<Error> lose;
  // After the packets, the size query keeps announcing data that the buffer never holds.
  bool dry = false;
  // The session stops at this instant (absolute ticks) just before these packets are read.
  std::optional<uint64_t> stop_at;
};

// One opening attempt: a failure, or a stream that plays `wakes` and then asks to stop.
struct FakeOpen {
  std::optional<Error> fail;
  std::vector<FakeWake> wakes;
  uint32_t buffer_frames = 9600;
};

class ScriptedEndpoints final : public platform::AudioEndpoints {
 public:
  ScriptedEndpoints(FakeClock& clock, std::shared_ptr<StopFlag> stop) : clock_(clock), stop_(std::move(stop)) {}

  bool supports_process_loopback() const override { return true; }
  Result<std::unique_ptr<platform::AudioThread>> enter_thread() override;

  Result<std::unique_ptr<platform::AudioCaptureStream>> open(platform::AudioSourceKind, uint32_t,
                                                             platform::AudioStreamFormat format) override;

  std::deque<FakeOpen> script;
  // What openings beyond the script give.
  Error exhausted = Error("dispositivo ausente");
  // The stop flag is raised when this attempt (from 1) is made; 0 = never.
  int stop_at_attempt = 0;
  std::optional<Error> enter_error;
  int attempts = 0;
  int entered = 0;
  int left = 0;
  int streams_stopped = 0;

 private:
  friend class ScriptedStream;
  FakeClock& clock_;
  std::shared_ptr<StopFlag> stop_;
};

// Interleaved little-endian bytes of a list of samples.
std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples);

}  // namespace lumo::testing
