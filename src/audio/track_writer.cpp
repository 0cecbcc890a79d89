#include "audio/track_writer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "audio/speech_ratio.h"
#include "core/paths.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

Error fs_error(const fs::path& path, const std::error_code& ec) {
  return make_error("{}: {}", path_utf8(path), ec.message());
}

Status write_file(const fs::path& path, std::span<const uint8_t> bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    const int e = errno != 0 ? errno : EIO;
    return fs_error(path, std::error_code(e, std::generic_category()));
  }
  return ok_status();
}

void warn_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

BlockEncoder codec_encoder(BlockCodec codec) {
  if (codec == BlockCodec::kWav) {
    return [](std::span<const int16_t> s) -> Result<std::vector<uint8_t>> { return encode_wav(s); };
  }
  return [](std::span<const int16_t> s) { return encode_opus_ogg(s); };
}

}  // namespace

void raise_to(std::atomic<uint32_t>& counter, uint32_t value) {
  uint32_t seen = counter.load(std::memory_order_relaxed);
  while (seen < value && !counter.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
}

Status write_block(const BlockJob& job, const BlockEncoder& encoder) {
  LUMO_TRY(const std::vector<uint8_t> audio, encoder(job.samples));

  const std::string side = block_side_file({.track = job.track,
                                            .seq = job.seq,
                                            .start_ms = job.start_ms,
                                            .duration_ms = job.duration_ms,
                                            .speech_ratio = job.speech_ratio,
                                            .codec = job.codec});
  LUMO_TRY_STATUS(write_file(job.dir / block_file_name(job.seq, "json"),
                             {reinterpret_cast<const uint8_t*>(side.data()), side.size()}));

  const fs::path part = job.dir / block_file_name(job.seq, "part");
  const fs::path final_path = job.dir / block_file_name(job.seq, block_extension(job.codec));
  LUMO_TRY_STATUS(write_file(part, audio));
  std::error_code ec;
  fs::rename(part, final_path, ec);
  if (ec) return fs_error(final_path, ec);

  if (job.finished) raise_to(*job.finished, job.seq);
  return ok_status();
}

// Written by the encoder thread before it sets `done`; read by the owner only after seeing it.
struct TrackWriter::JobCell {
  std::atomic<bool> done{false};
  std::optional<Error> error;
  bool panicked = false;
};

TrackWriter::TrackWriter(std::string track, fs::path dir, uint32_t rate_hz, uint16_t input_channels,
                         BlockCodec codec, FinishedBlockCounter finished, TrackWriterHooks hooks)
    : dir_(std::move(dir)),
      decimator_(rate_hz),
      track_(std::move(track)),
      finished_(std::move(finished)),
      input_channels_(input_channels),
      codec_(codec),
      hooks_(std::move(hooks)) {
  block_.reserve(kBlockSamples);
  if (!hooks_.warn) hooks_.warn = warn_stderr;
  if (!hooks_.encoder) hooks_.encoder = codec_encoder(codec_);
  if (!finished_) finished_ = std::make_shared<std::atomic<uint32_t>>(0);
}

TrackWriter::~TrackWriter() {
  // A block still being written must not be cut short (nor may a joinable std::thread be
  // destroyed), so the owner waits even when it never called join_pending().
  for (PendingJob& job : pending_) {
    if (job.thread.joinable()) job.thread.join();
  }
}

void TrackWriter::push_sample(float x) {
  float y = 0.0f;
  if (!decimator_.push(x, &y)) return;
  block_.push_back(sample_to_i16(y));
  if (block_.size() >= kBlockSamples) flush_block();
}

void TrackWriter::flush_block() {
  if (block_.empty()) return;
  ++block_count_;
  BlockJob job;
  job.samples = std::exchange(block_, {});
  block_.reserve(kBlockSamples);

  const SpeechMeasure speech = measure_speech(job.samples, noise_floor_db_);
  noise_floor_db_ = speech.noise_floor_db;

  job.dir = dir_;
  job.track = track_;
  job.finished = finished_;
  job.seq = block_count_;
  job.start_ms = static_cast<uint64_t>(job.seq - 1) * kBlockDurationMs;
  job.duration_ms = job.samples.size() * 1000 / kBlockRateHz;
  job.speech_ratio = speech.ratio;
  job.codec = codec_;
  start_job(std::move(job));
  reap();
}

void TrackWriter::start_job(BlockJob job) {
  auto cell = std::make_shared<JobCell>();
  auto shared_job = std::make_shared<const BlockJob>(std::move(job));
  auto run = [cell, shared_job, encoder = hooks_.encoder] {
    try {
      Status s = write_block(*shared_job, encoder);
      if (!s.ok()) cell->error = std::move(s).error();
    } catch (...) {
      cell->panicked = true;
    }
    cell->done.store(true, std::memory_order_release);
  };
  pending_.reserve(pending_.size() + 1);
  try {
    pending_.push_back({std::thread(run), cell});
  } catch (const std::system_error&) {
    // No thread to be had: encode here rather than lose the block.
    run();
    pending_.push_back({std::thread(), cell});
  }
}

void TrackWriter::reap() {
  std::vector<PendingJob> running;
  running.reserve(pending_.size());
  for (PendingJob& job : pending_) {
    if (!job.cell->done.load(std::memory_order_acquire)) {
      running.push_back(std::move(job));
      continue;
    }
    if (job.thread.joinable()) job.thread.join();
    if (job.cell->error) hooks_.warn(fmt::format("\nbloco {}: {:#}\n", track_, *job.cell->error));
  }
  pending_ = std::move(running);
}

void TrackWriter::join_pending() {
  pending_result_ = ok_status();
  for (PendingJob& job : pending_) {
    if (job.thread.joinable()) job.thread.join();
    if (!pending_result_.ok()) continue;
    if (job.cell->panicked) {
      pending_result_ = Error("pânico ao codificar bloco");
    } else if (job.cell->error) {
      pending_result_ = *job.cell->error;
    }
  }
  pending_.clear();
}

size_t TrackWriter::running_jobs() const {
  size_t n = 0;
  for (const PendingJob& job : pending_) {
    if (!job.cell->done.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

Result<std::unique_ptr<TrackWriter>> create_track_writer(std::string_view track, const fs::path& dir,
                                                         uint32_t rate_hz, uint16_t input_channels, BlockCodec codec,
                                                         FinishedBlockCounter finished, TrackWriterHooks hooks) {
  if (rate_hz % kBlockRateHz != 0) return make_error("taxa de captura {} não é múltipla de 16000", rate_hz);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fs_error(dir, ec);
  return std::make_unique<TrackWriter>(std::string(track), dir, rate_hz, input_channels, codec,
                                       std::move(finished), std::move(hooks));
}

}  // namespace lumo
