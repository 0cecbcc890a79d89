#pragma once
// The track writer: takes one track's mono samples at the capture rate, filters and decimates
// them to 16 kHz, cuts 30-second blocks, measures each block's speech ratio and encodes it on
// a thread of its own into <track dir>/NNNNNN.json and NNNNNN.ogg (or .wav). An Opus block's
// samples are on disk the moment it ends, as a reserve copy the encoded block replaces.
//
// Threads: push_sample, flush_block and join_pending run on the owning capture worker's thread
// only (checked in debug builds). Each block is encoded by a `Worker` that owns its job; it shares nothing with the
// writer but the finished-block counter. An encoder that throws is caught at the thread's edge
// and counts as a failed block ("pânico ao codificar bloco"); it never takes the process down.
// A failed block is reported on the console's `err` as "\nbloco <track>: <error>\n" when it is
// reaped (while recording, or at the final join in the order the blocks were started) and is
// only that message and a gap in the numbers: the writer's result stays a success. Every failed
// block counts in failed_blocks().
// Destroying the writer waits for its encoder threads. The console must outlive the writer.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/block_encoding.h"
#include "audio/decimator.h"
#include "audio/sample_sink.h"
#include "core/console.h"
#include "core/error.h"
#include "core/sequence_check.h"
#include "core/tracks.h"
#include "core/worker.h"

namespace lumo {

inline constexpr size_t kBlockSamples = kBlockRateHz * kBlockDurationMs / 1000;

// Highest block number whose side file and audio file are both complete. Created by the
// recording session, raised by encoder threads with a fetch-maximum.
using FinishedBlockCounter = std::shared_ptr<std::atomic<uint32_t>>;

// Everything an encoder thread needs for one block.
struct BlockJob {
  std::vector<int16_t> samples;
  std::filesystem::path dir;
  std::string track;
  FinishedBlockCounter finished;
  uint64_t start_ms = 0;
  uint64_t duration_ms = 0;
  uint32_t seq = 0;
  float speech_ratio = 0.0f;
  BlockCodec codec = BlockCodec::kOpus;
};

using BlockEncoder = std::function<Result<std::vector<uint8_t>>(std::span<const int16_t>)>;

// Encodes the block, writes its side file, writes the audio as NNNNNN.part, renames it into
// place and raises the counter. Stops at the first failing step, so an audio file never exists
// without its side file and a leftover .part marks a failed write.
Status write_block(const BlockJob& job, const BlockEncoder& encoder);

// Test seams; the defaults are the production behaviour.
struct TrackWriterHooks {
  // Replaces the codec's encoder.
  BlockEncoder encoder;
};

class TrackWriter final : public SampleSink {
 public:
  TrackWriter(std::string track, std::filesystem::path dir, uint32_t rate_hz, BlockCodec codec,
              FinishedBlockCounter finished, Console& console, TrackWriterHooks hooks = {});
  ~TrackWriter() override;
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  void push_sample(float x) override;
  void flush_block() override;
  // Waits for every encoder thread still running, in the order they were started, reporting
  // each that failed.
  void join_pending() override;
  uint32_t block_count() const override { return block_count_; }
  uint32_t failed_blocks() const override { return failed_blocks_; }

  // Encoder threads started and not yet finished (reaped or not).
  size_t running_jobs() const;
  // Samples of the block being filled (16 kHz i16).
  std::span<const int16_t> current_block() const { return block_; }
  std::optional<float> noise_floor_db() const { return noise_floor_db_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct PendingJob {
    uint32_t seq = 0;
    // Null when no thread could be had and the block was encoded in place.
    std::unique_ptr<Worker<Unit>> worker;
    Status inline_result = ok_status();
  };

  // Puts the block's samples on disk at once (spool/reserve.h), before it waits for its encoder.
  void reserve(const BlockJob& job);
  void start_job(BlockJob job);
  void reap();
  // Joins one job and counts it; a failure is reported at once.
  void settle(PendingJob& job);

  std::filesystem::path dir_;
  Decimator decimator_;
  std::vector<int16_t> block_;
  std::vector<PendingJob> pending_;
  std::optional<float> noise_floor_db_;
  std::string track_;
  FinishedBlockCounter finished_;
  uint32_t block_count_ = 0;
  uint32_t failed_blocks_ = 0;
  bool reserve_failure_told_ = false;
  BlockCodec codec_;
  Console& console_;
  TrackWriterHooks hooks_;
  SequenceCheck sequence_;
};

// Creates the track directory (with missing parents) and the writer. Fails with
// "taxa de captura <rate> não é múltipla de 16000" before touching the disk, or with the
// file-system error when the directory cannot be created.
Result<std::unique_ptr<TrackWriter>> create_track_writer(std::string_view track, const std::filesystem::path& dir,
                                                         uint32_t rate_hz, BlockCodec codec,
                                                         FinishedBlockCounter finished, Console& console,
                                                         TrackWriterHooks hooks = {});

}  // namespace lumo
