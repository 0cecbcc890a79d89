#pragma once
// Where a capture worker delivers its track's audio: mono f32 samples at the capture rate,
// one at a time, silence included. The track writer is the production sink; tests use a
// recording fake. Called only from the owning capture worker's thread.

#include <cstdint>

#include "core/error.h"

namespace lumo {

class SampleSink {
 public:
  virtual ~SampleSink() = default;
  // One mono sample, nominally in [-1, 1).
  virtual void push_sample(float x) = 0;
  // Cuts the current block if it holds any sample (the worker calls it at stop).
  virtual void flush_block() = 0;
  // Waits for every block still being encoded (the worker's final step).
  virtual void join_pending() = 0;
  // After join_pending(): the first block (in start order) among those still pending at the
  // final join whose encoding failed, or "pânico ao codificar bloco" for one that ended
  // abnormally; success otherwise (a block reaped and reported while recording is not here).
  virtual Status pending_result() const { return ok_status(); }
  // Blocks cut so far, which is also the number of the last block.
  virtual uint32_t block_count() const { return 0; }
  // Blocks whose encoding failed or crashed, among those already reaped (all of them after
  // join_pending()).
  virtual uint32_t failed_blocks() const { return 0; }
};

}  // namespace lumo
