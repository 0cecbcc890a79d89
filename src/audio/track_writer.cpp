/*
 * Turns one track's capture-rate samples into numbered blocks. push_sample decimates and fills
 * block_, and flush_block measures speech, writes a WAV reserve copy for non-WAV blocks and hands
 * a BlockJob to a Worker thread. write_block is that thread's body: it encodes, commits the side
 * file and audio, raises the shared finished counter, then releases the reserve. pending_ holds
 * in-flight jobs in start order; reap settles the finished ones while recording, and join_pending
 * or the destructor drains the rest.
 */
#include "audio/track_writer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "audio/speech_ratio.h"
#include "core/atomic_max.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "spool/entry.h"
#include "spool/layout.h"
#include "spool/reserve.h"

namespace lumo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlockPanicText = "pânico ao codificar bloco";

Error fs_error(const fs::path& path, const std::error_code& ec) {
  return make_error("{}: {}", path_utf8(path), ec.message());
}

// Every codec other than kWav gets the Opus encoder. The WAV lambda spells out its return type so
// its plain vector converts to a Result.
BlockEncoder codec_encoder(BlockCodec codec) {
  if (codec == BlockCodec::kWav) {
    return [](std::span<const int16_t> s) -> Result<std::vector<uint8_t>> { return encode_wav(s); };
  }
  return [](std::span<const int16_t> s) { return encode_opus_ogg(s); };
}

}  // namespace

Status write_block(const BlockJob& job, const BlockEncoder& encoder) {
  // Any failing step returns before release_reserved_block, so a non-WAV block's reserve copy
  // stays on disk.
  LUMO_TRY(const std::vector<uint8_t> audio, encoder(job.samples));

  const std::string side = block_side_file({.track = job.track,
                                            .seq = job.seq,
                                            .start_ms = job.start_ms,
                                            .duration_ms = job.duration_ms,
                                            .speech_ratio = job.speech_ratio,
                                            .codec = job.codec});
  LUMO_TRY_STATUS(spool::commit_entry(job.dir, spool::block_stem(job.seq), side,
                                      {reinterpret_cast<const char*>(audio.data()), audio.size()},
                                      block_extension(job.codec)));

  // fetch_max rather than a store because threads finish out of order: block 5 completing after
  // block 6 must not lower the counter from 6 to 5.
  if (job.finished) fetch_max(*job.finished, job.seq);
  if (job.codec != BlockCodec::kWav) spool::release_reserved_block(job.dir, spool::block_stem(job.seq));
  return ok_status();
}

TrackWriter::TrackWriter(std::string track, fs::path dir, uint32_t rate_hz,
                         BlockCodec codec, FinishedBlockCounter finished, Console& console,
                         TrackWriterHooks hooks)
    : dir_(std::move(dir)),
      decimator_(rate_hz),
      track_(std::move(track)),
      finished_(std::move(finished)),
      codec_(codec),
      console_(console),
      hooks_(std::move(hooks)) {
  block_.reserve(kBlockSamples);
  // Without a hook the codec's own encoder is used. Without a shared counter a private one is
  // made.
  if (!hooks_.encoder) hooks_.encoder = codec_encoder(codec_);
  if (!finished_) finished_ = std::make_shared<std::atomic<uint32_t>>(0);
}

TrackWriter::~TrackWriter() {
  // A block still being written must not be cut short, so the owner waits even when it never
  // called join_pending().
  for (PendingJob& job : pending_) {
    if (job.worker) job.worker->join();
  }
}

void TrackWriter::push_sample(float x) {
  sequence_.check("TrackWriter::push_sample");
  float y = 0.0f;
  // Only every factor()-th input yields a sample, so block_ fills at 16 kHz. At 48 kHz, one input
  // in three reaches it.
  if (!decimator_.push(x, &y)) return;
  block_.push_back(sample_to_i16(y));
  if (block_.size() >= kBlockSamples) flush_block();
}

void TrackWriter::flush_block() {
  sequence_.check("TrackWriter::flush_block");
  // An empty call returns before counting, so a stop right after a full block adds no block
  // number.
  if (block_.empty()) return;
  ++block_count_;
  BlockJob job;
  // exchange leaves block_ as a fresh empty vector with no capacity, hence the reserve after it.
  job.samples = std::exchange(block_, {});
  block_.reserve(kBlockSamples);

  // Measured here on the owner's thread because noise_floor_db_ must be carried from block to
  // block in order.
  const SpeechMeasure speech = measure_speech(job.samples, noise_floor_db_);
  noise_floor_db_ = speech.noise_floor_db;

  job.dir = dir_;
  job.track = track_;
  job.finished = finished_;
  job.seq = block_count_;
  // Assumes every earlier block was full: block 3 starts at 2 * kBlockDurationMs.
  job.start_ms = static_cast<uint64_t>(job.seq - 1) * kBlockDurationMs;
  // Rounds down; for example 7999 samples give 499 ms.
  job.duration_ms = job.samples.size() * 1000 / kBlockRateHz;
  job.speech_ratio = speech.ratio;
  job.codec = codec_;
  // Written before the job starts, so the samples are on disk even while encoding is slow or if it
  // fails.
  reserve(job);
  start_job(std::move(job));
  // Reaping on each cut reports failures while recording, and keeps finished jobs from piling up
  // in pending_.
  reap();
}

void TrackWriter::reserve(const BlockJob& job) {
  // A WAV block is written as fast as its copy would be.
  if (job.codec == BlockCodec::kWav) return;
  const std::vector<uint8_t> wav = encode_wav(job.samples);
  const std::string side = block_side_file({.track = job.track,
                                            .seq = job.seq,
                                            .start_ms = job.start_ms,
                                            .duration_ms = job.duration_ms,
                                            .speech_ratio = job.speech_ratio,
                                            .codec = BlockCodec::kWav});
  auto kept = spool::reserve_block(job.dir, spool::block_stem(job.seq), side,
                                   {reinterpret_cast<const char*>(wav.data()), wav.size()});
  // Only the first reserve failure is printed; the block still goes on to encoding either way.
  if (!kept.ok() && !reserve_failure_told_) {
    reserve_failure_told_ = true;
    console_.err(fmt::format("\nbloco {}: sem cópia de segurança até a codificação terminar ({:#})\n", track_,
                             kept.error()));
  }
}

void TrackWriter::start_job(BlockJob job) {
  PendingJob pending{.seq = job.seq, .worker = nullptr, .inline_result = ok_status()};
  // The job moves into the lambda and the encoder is copied, so the thread shares nothing with the
  // writer but the counter inside the job.
  auto body = [job = std::make_shared<const BlockJob>(std::move(job)), encoder = hooks_.encoder](
                  std::stop_token) { return write_block(*job, encoder); };
  auto worker = Worker<Unit>::start(fmt::format("bloco {}", pending.seq), body);
  if (worker.ok()) {
    pending.worker = std::move(*worker);
  } else {
    // No thread to be had: encode here rather than lose the block.
    try {
      // Encoding inline holds the capture thread for the whole encode. A throw becomes the same
      // panic text that settle gives a crashed worker.
      pending.inline_result = body(std::stop_token());
    } catch (...) {
      pending.inline_result = Error(std::string(kBlockPanicText));
    }
  }
  pending_.push_back(std::move(pending));
}

void TrackWriter::settle(PendingJob& job) {
  Status result = ok_status();
  if (job.worker) {
    job.worker->join();
    auto outcome = job.worker->take_outcome();
    // Whatever a crashed worker threw, it is reported with the fixed panic text.
    if (outcome && outcome->crashed()) {
      result = Error(std::string(kBlockPanicText));
    } else if (outcome && outcome->result) {
      result = std::move(*outcome->result);
    }
  } else {
    result = std::exchange(job.inline_result, ok_status());
  }
  if (result.ok()) return;
  ++failed_blocks_;
  // A failed block is a lost block and nothing more (a full disk, even at the very end): the
  // track keeps the blocks that exist and does not fail for it.
  console_.err(fmt::format("\nbloco {}: {:#}\n", track_, result.error()));
}

void TrackWriter::reap() {
  std::vector<PendingJob> running;
  running.reserve(pending_.size());
  for (PendingJob& job : pending_) {
    // Still-running threads are kept in start order. Inline jobs and finished threads are settled
    // now, so the join does not wait.
    if (job.worker && !job.worker->finished()) {
      running.push_back(std::move(job));
      continue;
    }
    settle(job);
  }
  pending_ = std::move(running);
}

void TrackWriter::join_pending() {
  sequence_.check("TrackWriter::join_pending");
  // Joins in start order, so failures are reported in block order even when a later block finished
  // first.
  for (PendingJob& job : pending_) settle(job);
  pending_.clear();
}

size_t TrackWriter::running_jobs() const {
  size_t n = 0;
  for (const PendingJob& job : pending_) {
    // Inline jobs have no worker and are never counted.
    if (job.worker && !job.worker->finished()) ++n;
  }
  return n;
}

Result<std::unique_ptr<TrackWriter>> create_track_writer(std::string_view track, const fs::path& dir,
                                                         uint32_t rate_hz, BlockCodec codec,
                                                         FinishedBlockCounter finished, Console& console,
                                                         TrackWriterHooks hooks) {
  // The decimation factor is rate_hz / 16000 with integer division, so 44100 Hz (remainder 12100)
  // is refused before any directory is made.
  if (rate_hz % kBlockRateHz != 0) return make_error("taxa de captura {} não é múltipla de 16000", rate_hz);
  std::error_code ec;
  // create_directories also succeeds when the directory already exists.
  fs::create_directories(dir, ec);
  if (ec) return fs_error(dir, ec);
  return std::make_unique<TrackWriter>(std::string(track), dir, rate_hz, codec,
                                       std::move(finished), console, std::move(hooks));
}

}  // namespace lumo
