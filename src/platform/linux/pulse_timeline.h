#pragma once
// Placing the sound a libpulse record stream delivers on the recording's clock, and mixing
// several such streams into one, for the native sound endpoints.
//
// libpulse hands a record stream's data out in pieces of any size at irregular moments, with
// no capture time attached. `ArrivalPlacer` turns arrival instants into frame positions on a
// timeline of frames counted from an origin: a piece cannot arrive before its last frame was
// made, so "arrival minus duration" is never earlier than the truth, and the smallest such
// value seen (per stream) is the best guess of where the stream's frames lie. Consecutive
// pieces stay contiguous unless the stream really skipped (a gap) or its clock drifts.
//
// `TimelineMix` sums placed pieces of several streams on that timeline and hands the mix out
// by the clock, a fixed delay behind it, so late pieces still land in place and the output
// advances with the clock (as silence) while nothing plays.
//
// Not thread-safe: each object belongs to one thread (the connection's event thread).

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

namespace lumo::platform::native_linux {

// Where one piece goes: its frames from `skip` on start at timeline frame `start`; the first
// `skip` frames overlap what the stream already placed and are dropped.
struct Placement {
  int64_t start = 0;
  uint32_t skip = 0;
};

class ArrivalPlacer {
 public:
  // `gap_frames`: when pieces keep arriving this much later than their contiguous place for
  // this long, the stream skipped (it was paused or lost data) and is placed by arrival again;
  // a burst of late pieces that catches up is a stall of ours instead, and stays contiguous.
  // `drift_window_frames`: when every piece over this long arrived at least `drift_frames`
  // late, the placement moves later by the smallest lateness, following a stream clock slower
  // than the system's. Earlier pieces than expected move the placement earlier at once.
  ArrivalPlacer(uint32_t gap_frames, uint32_t drift_window_frames, uint32_t drift_frames)
      : gap_frames_(gap_frames), drift_window_frames_(drift_window_frames), drift_frames_(drift_frames) {}

  // `arrival_frame`: the timeline frame at the moment the piece arrived.
  Placement place(int64_t arrival_frame, uint32_t frames);

 private:
  void restart(int64_t offset, int64_t arrival_frame);

  uint32_t gap_frames_;
  uint32_t drift_window_frames_;
  uint32_t drift_frames_;
  bool anchored_ = false;
  int64_t offset_ = 0;    // timeline frame of the stream's frame 0
  int64_t received_ = 0;  // frames the stream delivered so far
  int64_t placed_end_ = 0;
  bool jump_pending_ = false;  // pieces have been arriving late since `jump_since_`
  int64_t jump_since_ = 0;
  int64_t jump_min_ = 0;
  int64_t window_start_ = 0;
  int64_t window_min_ = 0;
};

// One finished piece of the mix: `frames` interleaved S16LE frames, or silence (`pcm` empty).
struct MixedPacket {
  int64_t start = 0;  // timeline frame
  uint32_t frames = 0;
  std::vector<uint8_t> pcm;
};

class TimelineMix {
 public:
  // `horizon_frames` bounds how far ahead of the handed-out point a piece may reach; beyond it
  // the piece is cut (a placement that far ahead cannot come from a real stream).
  TimelineMix(uint16_t channels, uint32_t max_packet_frames, uint32_t horizon_frames)
      : channels_(channels), max_packet_frames_(max_packet_frames), horizon_frames_(horizon_frames) {}

  // Adds interleaved S16LE frames at timeline frame `start`; the part before what was already
  // handed out is dropped. `pcm` null: silence (nothing to add).
  void add(int64_t start, const uint8_t* pcm, uint32_t frames);
  // Hands out the mix from the last handed-out frame up to `until` (exclusive), in packets of
  // at most max_packet_frames.
  void emit_until(int64_t until, const std::function<void(MixedPacket&&)>& out);

  int64_t emitted() const { return emitted_; }
  uint64_t dropped_late_frames() const { return dropped_late_; }

 private:
  uint16_t channels_;
  uint32_t max_packet_frames_;
  uint32_t horizon_frames_;
  int64_t emitted_ = 0;
  uint64_t dropped_late_ = 0;
  std::deque<int32_t> sums_;  // samples from `emitted_` on
};

}  // namespace lumo::platform::native_linux
