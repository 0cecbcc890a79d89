#include "capture/capture_worker.h"

#include "capture/wav_file_writer.h"
#include "core/atomic_max.h"
#include "core/ticks.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace lumo {

namespace {

using platform::AudioCaptureStream;
using platform::AudioPacket;

// A source that never opened is given up on this failure.
constexpr uint32_t kMaxFailuresBeforeFirstOpen = 21;
constexpr uint32_t kFailureReportEvery = 20;
constexpr auto kRetryPause = std::chrono::milliseconds(500);
constexpr auto kLossPause = std::chrono::milliseconds(300);

uint64_t clock_now(platform::Clock& clock) {
  const int64_t t = clock.ticks_100ns();
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}

// One running capture: the outputs and the counters that survive reopenings.
class Worker {
 public:
  Worker(CaptureRequest& req, const CaptureServices& env)
      : req_(req), env_(env), label_(source_label(req.kind, req.pid)),
        frame_bytes_(static_cast<uint32_t>(req.channels) * 2U) {}

  Result<CaptureSummary> run();

 private:
  void warn(const std::string& text) const {
    if (env_.console) env_.console->err(text);
  }
  bool stop_requested() const { return req_.stop && req_.stop->raised(); }
  // Frames from t0 to the stop instant, or nullopt while the flag is down.
  std::optional<uint64_t> stop_frame() const {
    const uint64_t at = req_.stop ? req_.stop->at_ticks() : 0;
    if (at == 0) return std::nullopt;
    return at > req_.t0 ? frames_in_ticks(at - req_.t0, req_.rate_hz) : 0;
  }

  Status drain(AudioCaptureStream& stream);
  // Returns the frames of the packet that went into the track.
  uint32_t process(const AudioPacket& packet);
  void insert_silence(uint64_t frames);
  void write_wav(const uint8_t* data, size_t n);
  void write_wav_zeros(uint64_t n);
  Result<CaptureSummary> finish();

  CaptureRequest& req_;
  const CaptureServices& env_;
  const std::string label_;
  const uint32_t frame_bytes_;
  std::unique_ptr<WavFileWriter> wav_;
  // The local copy's first failure; from then on the copy is abandoned.
  std::optional<Error> wav_error_;
  bool wav_failed_now_ = false;
  uint64_t written_ = 0;
  uint64_t packets_ = 0;
  uint64_t padded_ms_ = 0;
  std::optional<double> first_packet_ms_;
};

Result<CaptureSummary> Worker::run() {
  if (!req_.stop) return make_error("captura sem sinal de parada");
  if (req_.rate_hz == 0 || req_.channels == 0) {
    return make_error("formato de captura inválido ({} Hz, {} canais)", req_.rate_hz, req_.channels);
  }
  if (req_.wav_path) {
    LUMO_TRY(wav_, WavFileWriter::create(*req_.wav_path, req_.rate_hz, req_.channels));
  }
  const platform::AudioStreamFormat format{req_.rate_hz, req_.channels};
  uint32_t failures = 0;
  bool opened_before = false;
  for (;;) {
    auto opened = env_.endpoints->open(req_.kind, req_.pid, format);
    if (!opened.ok()) {
      ++failures;
      if (failures >= kMaxFailuresBeforeFirstOpen && !opened_before) {
        // Given up: the WAV copy stays as created and the writer is dropped uncut.
        return std::move(opened).error();
      }
      if (failures == 1 || failures % kFailureReportEvery == 0) {
        warn(fmt::format("\náudio ({}): não consegui abrir a fonte ({:#}); tentando de novo\n", label_,
                         opened.error()));
      }
      if (env_.clock->sleep_for(kRetryPause, *req_.stop)) return finish();
      continue;
    }
    std::unique_ptr<AudioCaptureStream> stream = std::move(opened).value();
    if (opened_before) warn(fmt::format("\náudio ({}): fonte reaberta, a gravação continua\n", label_));

    Status lost = ok_status();
    for (;;) {
      if (stop_requested()) break;
      stream->wait_for_data();
      lost = drain(*stream);
      if (!lost.ok()) break;
    }
    stream->stop();
    stream.reset();
    if (lost.ok()) return finish();
    warn(fmt::format("\náudio ({}): a fonte caiu ({:#}); reabrindo\n", label_, lost.error()));
    if (env_.clock->sleep_for(kLossPause, *req_.stop)) return finish();
    opened_before = true;
    failures = 0;
  }
}

Status Worker::drain(AudioCaptureStream& stream) {
  return stream.read_available([this, &stream](const AudioPacket& packet) -> Status {
    // A frame count beyond the endpoint buffer cannot describe real data; reading it would
    // run past the buffer. When the stream does not know its buffer size (0), one second of
    // frames is the bound instead.
    const uint32_t limit = stream.buffer_frames() != 0 ? stream.buffer_frames() : req_.rate_hz;
    if (packet.frames > limit) {
      return make_error("pacote de {} quadros maior que o buffer de {} quadros", packet.frames, limit);
    }
    written_ += process(packet);
    ++packets_;
    if (wav_failed_now_) {
      wav_failed_now_ = false;
      return *wav_error_;
    }
    return ok_status();
  });
}

uint32_t Worker::process(const AudioPacket& packet) {
  // Nothing goes past the stop instant once it is known.
  const uint64_t end_frame = stop_frame().value_or(UINT64_MAX);
  const uint64_t q = packet.qpc_100ns;
  const uint64_t t0 = req_.t0;
  // A position later than the clock cannot be a capture time; such a packet is taken
  // without correction instead of inserting an unbounded silence.
  const bool usable = q != 0 && q >= t0 && q <= clock_now(*env_.clock);
  const uint64_t expected = usable ? frames_in_ticks(q - t0, req_.rate_hz) : written_;
  if (!first_packet_ms_) {
    first_packet_ms_ = usable ? static_cast<double>(q - t0) / 10'000.0 : 0.0;
  }
  if (expected > written_ + req_.rate_hz / 50) {
    const uint64_t upto = std::min(expected, end_frame);
    if (upto > written_) {
      insert_silence(upto - written_);
      written_ = upto;
    }
  }

  const uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(
      packet.frames, end_frame > written_ ? end_frame - written_ : 0));
  const uint64_t bytes = static_cast<uint64_t>(frames) * frame_bytes_;
  if (packet.silent || packet.data == nullptr) {
    write_wav_zeros(bytes);
    if (req_.writer) {
      for (uint32_t i = 0; i < frames; ++i) req_.writer->push_sample(0.0f);
    }
    return frames;
  }

  const uint8_t* p = packet.data;
  const uint16_t channels = req_.channels;
  uint32_t peak = 0;
  constexpr float kScale = 1.0f / 32768.0f;
  SampleSink* sink = req_.writer.get();
  for (uint32_t f = 0; f < frames; ++f) {
    int32_t sum = 0;
    for (uint16_t c = 0; c < channels; ++c, p += 2) {
      const auto v = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
      sum += v;
      const auto mag = static_cast<uint32_t>(v < 0 ? -static_cast<int32_t>(v) : v);
      if (mag > peak) peak = mag;
    }
    if (sink) sink->push_sample(static_cast<float>(sum) / static_cast<float>(channels) * kScale);
  }
  if (req_.peak) fetch_max(*req_.peak, peak, std::memory_order_relaxed);
  write_wav(packet.data, static_cast<size_t>(bytes));
  return frames;
}

void Worker::insert_silence(uint64_t frames) {
  write_wav_zeros(frames * frame_bytes_);
  if (req_.writer) {
    for (uint64_t i = 0; i < frames; ++i) req_.writer->push_sample(0.0f);
  }
  padded_ms_ += frames * 1000 / req_.rate_hz;
}

void Worker::write_wav(const uint8_t* data, size_t n) {
  if (!wav_) return;
  auto st = wav_->write(data, n);
  if (!st.ok()) {
    wav_error_ = std::move(st).error();
    wav_failed_now_ = true;
    wav_.reset();
  }
}

void Worker::write_wav_zeros(uint64_t n) {
  if (!wav_) return;
  auto st = wav_->write_zeros(n);
  if (!st.ok()) {
    wav_error_ = std::move(st).error();
    wav_failed_now_ = true;
    wav_.reset();
  }
}

Result<CaptureSummary> Worker::finish() {
  const uint64_t end = stop_frame().value_or(0);
  if (end > written_) {
    insert_silence(end - written_);
    written_ = end;
  }
  if (wav_) {
    auto st = wav_->finish();
    if (!st.ok() && !wav_error_) wav_error_ = std::move(st).error();
    wav_.reset();
  }

  CaptureSummary summary;
  if (req_.writer) {
    req_.writer->flush_block();
    req_.writer->join_pending();
    // Blocks that exist: a lost block leaves a gap in the numbers and is not counted.
    summary.chunks = req_.writer->block_count() - req_.writer->failed_blocks();
    auto pending = req_.writer->pending_result();
    if (!wav_error_ && !pending.ok()) return std::move(pending).error();
  }
  if (wav_error_) return *wav_error_;
  summary.first_packet_ms = first_packet_ms_;
  summary.frames = written_;
  summary.packets = packets_;
  summary.padded_ms = padded_ms_;
  return summary;
}

}  // namespace

std::string source_label(AudioSourceKind kind, uint32_t pid) {
  switch (kind) {
    case AudioSourceKind::kProcessTree:
      return fmt::format("process-tree:{}", pid);
    case AudioSourceKind::kSystemLoopback:
      return "system-loopback";
    case AudioSourceKind::kMicrophone:
      return "mic";
  }
  return "mic";
}

Result<CaptureSummary> capture(CaptureRequest request, const CaptureServices& env) {
  LUMO_TRY(auto audio_thread, env.endpoints->enter_thread());
  Worker worker(request, env);
  return worker.run();
}

}  // namespace lumo
