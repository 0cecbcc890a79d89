/*
 * Turns each record-stream piece's arrival time into a timeline position, and sums placed pieces
 * into output packets. `ArrivalPlacer` keeps one offset per stream, the timeline frame of the
 * stream's frame 0, so pieces land back to back at the offset plus the frames received so far.
 * Arrivals only move that offset: earlier at once, later only after a sustained gap or drift.
 * `TimelineMix` keeps int32 sums for frames from the last emitted one on. `add` writes into them,
 * and `emit_until` turns the oldest sums into clamped S16LE packets and discards them.
 */
#include "platform/linux/pulse_timeline.h"

#include <algorithm>
#include <limits>

namespace lumo::platform::native_linux {

// For example, a first 480-frame piece arriving at 1000 anchors the offset at 1000-480-0 = 520. A
// second 480-frame piece at 1490 gives 530, within the gap, so it stays at 1000. Arriving at 1470
// instead, it gives 510, which pulls the offset to 510 and its start to 990.
Placement ArrivalPlacer::place(int64_t arrival_frame, uint32_t frames) {
  // Where frame 0 of the stream would be if this piece had arrived the instant it was made.
  const int64_t candidate = arrival_frame - static_cast<int64_t>(frames) - received_;
  if (!anchored_) {
    anchored_ = true;
    restart(candidate, arrival_frame);
  } else if (candidate < offset_) {
    // An earlier arrival proves the frames existed earlier, so the offset follows at once and any
    // pending skip is dropped.
    offset_ = candidate;
    jump_pending_ = false;
  } else if (candidate > offset_ + gap_frames_) {
    // Pieces made in time but handed over together after a stall look late too; only a
    // lateness that lasts while pieces keep arriving is a skip.
    if (!jump_pending_) {
      jump_pending_ = true;
      jump_since_ = arrival_frame;
      jump_min_ = candidate;
    } else {
      jump_min_ = std::min(jump_min_, candidate);
      // The lateness lasted `gap_frames_` of arrival time. Restarting at the least late candidate
      // keeps one piece's extra delay from overshooting the move.
      if (arrival_frame - jump_since_ >= gap_frames_) restart(jump_min_, arrival_frame);
    }
  } else {
    jump_pending_ = false;
  }
  // Every piece feeds the drift window, late ones included.
  window_min_ = std::min(window_min_, candidate);
  if (arrival_frame - window_start_ >= drift_window_frames_) {
    // For example, with offset 520 and `drift_frames_` 48, a window whose smallest candidate is
    // 600 moves the offset to 600. A single candidate below 568 in the window keeps it where it
    // was.
    if (window_min_ >= offset_ + drift_frames_) offset_ = window_min_;
    window_start_ = arrival_frame;
    window_min_ = std::numeric_limits<int64_t>::max();
  }

  // The start comes from the offset and the running count, so the stream's frames stay contiguous
  // however irregularly they arrive.
  const int64_t start = offset_ + received_;
  received_ += frames;
  Placement p{start, 0};
  if (start < placed_end_) {
    // Continuing the example, start 990 against `placed_end_` 1000 gives skip 10 and start 1000. A
    // piece wholly inside already placed frames gets skip equal to its frames, leaving nothing to
    // write.
    p.skip = static_cast<uint32_t>(std::min<int64_t>(frames, placed_end_ - start));
    p.start = start + p.skip;
  }
  // `placed_end_` never decreases, so after the offset moves earlier no frame of this stream is
  // added into the mix twice.
  placed_end_ = std::max(placed_end_, start + static_cast<int64_t>(frames));
  return p;
}

void ArrivalPlacer::restart(int64_t offset, int64_t arrival_frame) {
  offset_ = offset;
  jump_pending_ = false;
  window_start_ = arrival_frame;
  window_min_ = std::numeric_limits<int64_t>::max();
}

// For example, with `emitted_` 100 and 2 channels, a 20-frame piece at 90 counts frames 90–99 as
// dropped. Its frames 10–19 go to sums 0–39, read from byte 10·2·2 = 40.
void TimelineMix::add(int64_t start, const uint8_t* pcm, uint32_t frames) {
  const int64_t end = start + frames;
  const int64_t from = std::max(start, emitted_);
  if (from >= end) {
    dropped_late_ += frames;
    return;
  }
  dropped_late_ += static_cast<uint64_t>(from - start);
  // A null `pcm` still has its late frames counted, but adds nothing.
  if (pcm == nullptr) return;
  // Frames beyond the horizon are neither stored nor counted as dropped.
  const int64_t to = std::min(end, emitted_ + static_cast<int64_t>(horizon_frames_));
  if (to <= from) return;
  const size_t first = static_cast<size_t>(from - emitted_) * channels_;
  const size_t last = static_cast<size_t>(to - emitted_) * channels_;
  // Grows with zeros, so frames that no piece covers mix as silence.
  if (sums_.size() < last) sums_.resize(last, 0);
  const uint8_t* p = pcm + static_cast<size_t>(from - start) * channels_ * 2;
  for (size_t i = first; i < last; ++i, p += 2) {
    // Two little-endian bytes are read as a signed 16-bit sample. The int32 sums hold several
    // streams without wrapping.
    sums_[i] += static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
  }
}

void TimelineMix::emit_until(int64_t until, const std::function<void(MixedPacket&&)>& out) {
  while (emitted_ < until) {
    // For example, with `max_packet_frames_` 480 and 1000 frames due, the packets hold 480, 480
    // and 40 frames.
    const auto frames = static_cast<uint32_t>(std::min<int64_t>(until - emitted_, max_packet_frames_));
    const size_t samples = static_cast<size_t>(frames) * channels_;
    // `held` is smaller than `samples` when no piece reached that far; the rest of the packet
    // stays zero.
    const size_t held = std::min(samples, sums_.size());
    MixedPacket packet{emitted_, frames, {}};
    // An all-zero run, or nothing held, yields an empty `pcm`. A mix that sums to exactly zero
    // also comes out as silence.
    if (std::any_of(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(held),
                    [](int32_t v) { return v != 0; })) {
      packet.pcm.resize(samples * 2, 0);
      uint8_t* o = packet.pcm.data();
      for (size_t i = 0; i < held; ++i, o += 2) {
        // For example, two streams at 30000 sum to 60000 and come out as 32767.
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(std::clamp<int32_t>(sums_[i], -32768, 32767)));
        o[0] = static_cast<uint8_t>(v);
        o[1] = static_cast<uint8_t>(v >> 8);
      }
    }
    // Consumed sums are dropped, so index 0 again stands for frame `emitted_`.
    sums_.erase(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(held));
    emitted_ += frames;
    out(std::move(packet));
  }
}

}  // namespace lumo::platform::native_linux
