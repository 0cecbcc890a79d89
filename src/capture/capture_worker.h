#pragma once
// The capture worker: one per audio track, on a thread of its own for the whole recording.
// It opens its source, reads every packet, keeps the track aligned sample-exactly to the
// session's start instant t0 (silence fills whatever the source did not deliver), hands
// each frame, mixed down to mono, to the track's sample sink, optionally keeps the
// full-length WAV copy, survives the loss of its source by reopening it, and pads the tail
// up to the stop instant so every track of a session ends at the same time. Sound that a
// worker reads after the stop instant (it notices the flag up to one wake-up late) is cut
// off, so all tracks of a session hold exactly the same number of frames (unless a source
// delivered more than the clock allows before the stop: early packets are never trimmed).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/sample_sink.h"
#include "core/console.h"
#include "core/error.h"
#include "core/stop_flag.h"
#include "platform/audio_endpoint.h"
#include "platform/clock.h"

namespace lumo {

using platform::AudioSourceKind;

// "process-tree:<pid>", "system-loopback" or "mic": how every message names a source.
std::string source_label(AudioSourceKind kind, uint32_t pid);

struct CaptureRequest {
  AudioSourceKind kind = AudioSourceKind::kMicrophone;
  // Root process for AudioSourceKind::kProcessTree.
  uint32_t pid = 0;
  uint32_t rate_hz = 48000;
  uint16_t channels = 1;
  // Where the full-length WAV copy goes; none when empty.
  std::optional<std::filesystem::path> wav_path;
  // The track writer; the worker owns it from now on. May be empty.
  std::unique_ptr<SampleSink> writer;
  // Session start, clock ticks of 100 ns; the same for every track.
  uint64_t t0 = 0;
  // Raised once by the session to end the capture; the track ends at its instant.
  std::shared_ptr<StopFlag> stop;
  // Raised to the largest absolute sample seen (0..32768); the session swaps it with 0.
  std::shared_ptr<std::atomic<uint32_t>> peak;
};

struct CaptureSummary {
  // When the first packet after t0 arrived, ms since t0; absent when none ever arrived.
  std::optional<double> first_packet_ms;
  // Frames in the track from t0 to the stop instant, inserted silence included.
  uint64_t frames = 0;
  // Packets read from the endpoint, silent ones included.
  uint64_t packets = 0;
  // Silence inserted to keep the track aligned, ms (each insertion rounded down).
  uint64_t padded_ms = 0;
  // Blocks the track writer wrote (a block lost to a failed write is not counted).
  uint32_t chunks = 0;
};

// What the worker runs against. Every member must outlive the worker.
struct CaptureServices {
  platform::AudioEndpoints* endpoints = nullptr;
  platform::Clock* clock = nullptr;
  // Receives each warning text whole on `err` (each starts with a line feed).
  Console* console = nullptr;
};

// Runs until the stop flag is raised (then returns the summary) or the source is given up:
// 21 failed openings of a source that never opened. Fails at once when the thread cannot
// join the audio apartment or the WAV file cannot be created. A failure of the local WAV
// copy never costs the track writer its audio: the copy is abandoned, the track goes on and
// the copy's error is the result once the writer's blocks are complete.
Result<CaptureSummary> capture(CaptureRequest request, const CaptureServices& env);

}  // namespace lumo
