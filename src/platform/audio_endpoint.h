#pragma once
// Audio endpoint facility: the three sound sources a recording captures, opened in shared
// mode as 16-bit PCM at a requested rate and channel count (the system converts from the
// endpoint's mix format), started, and read packet by packet with the performance-counter
// position of each packet.
//
// Shape follows WASAPI: an opened stream is an IAudioClient plus IAudioCaptureClient. The
// read protocol (GetNextPacketSize, GetBuffer, ReleaseBuffer) stays inside the backend:
// `read_available` hands the caller each packet that is ready and gives it back to the
// system afterwards. Any failing call means the source is lost; the caller drops the stream
// and opens it again.
//
// Threads: every thread that opens streams holds an `AudioThread` from `enter_thread` while
// it does (the COM multithreaded apartment on Windows). A stream is used by one thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace lumo::platform {

enum class AudioSourceKind : uint8_t {
  // The sound rendered by one process and all its descendants (asynchronous activation of
  // the process-loopback virtual device; event driven).
  kProcessTree = 1,
  // Everything the default render endpoint (role console) plays; polled.
  kSystemLoopback = 2,
  // The default capture endpoint for role communications, falling back to role console;
  // event driven.
  kMicrophone = 3,
};

// Interleaved signed 16-bit little-endian PCM.
struct AudioStreamFormat {
  uint32_t rate_hz = 0;
  uint16_t channels = 0;
};

// One packet as GetBuffer hands it out; `data` stays valid while the packet is being taken.
struct AudioPacket {
  // frames × channels × 2 bytes, or null (the system may give no data; treat as silence).
  const uint8_t* data = nullptr;
  uint32_t frames = 0;
  // AUDCLNT_BUFFERFLAGS_SILENT: the packet is silence whatever `data` holds.
  bool silent = false;
  // Performance-counter position of the packet's first frame, 100 ns ticks on the same axis
  // as Clock::ticks_100ns; 0 when the system gave none.
  uint64_t qpc_100ns = 0;
};

// Takes one packet during a read; an error refuses it and ends the read with that error.
using AudioPacketTaker = std::function<Status(const AudioPacket&)>;

class AudioCaptureStream {
 public:
  // Stops the stream (its result ignored) and releases the clients and the event.
  virtual ~AudioCaptureStream() = default;

  // The endpoint buffer in frames (GetBufferSize); no packet may be larger. 0 when the size is
  // unknown: some builds' process-loopback client reports 0 or fails the call.
  virtual uint32_t buffer_frames() const = 0;
  // Blocks until data may be ready: event-driven streams wait for their event at most
  // 50 ms, polled streams sleep 10 ms.
  virtual void wait_for_data() = 0;
  // Hands every packet that is ready now to `take`, oldest first, and gives each back to the
  // system once `take` returns. Returns when no packet is ready (also when the system hands
  // out an empty buffer although it announced data, so the caller gets back to its stop
  // flag), with the first failing call's error (the source is lost), or with the error of
  // the first packet `take` refuses (that packet is still given back).
  virtual Status read_available(const AudioPacketTaker& take) = 0;
  // IAudioClient::Stop; errors are of no use to the caller at that point.
  virtual void stop() = 0;
};

// A stream read through the three calls of IAudioCaptureClient; backends (and test doubles)
// implement the calls, this class owns the order and the release rules.
class PacketCaptureStream : public AudioCaptureStream {
 public:
  Status read_available(const AudioPacketTaker& take) final;

  // GetNextPacketSize: frames in the next packet; 0 when none is ready.
  virtual Result<uint32_t> next_packet_frames() = 0;
  // GetBuffer: `data` stays valid until release_packet. 0 frames: an empty buffer
  // (AUDCLNT_S_BUFFER_EMPTY), to be released with 0.
  virtual Result<AudioPacket> read_packet() = 0;
  // ReleaseBuffer: exactly the frames read_packet gave.
  virtual Status release_packet(uint32_t frames) = 0;
};

// A thread's membership in the audio apartment; it leaves when this is destroyed, on the
// same thread.
class AudioThread {
 public:
  virtual ~AudioThread() = default;
};

class AudioEndpoints {
 public:
  virtual ~AudioEndpoints() = default;

  // Whether process-tree loopback works on this system (Windows 10 2004, build 19041, and later,
  // where a client for it can be activated).
  virtual bool supports_process_loopback() const = 0;

  // Joins the calling thread to the multithreaded apartment until the answer is destroyed.
  virtual Result<std::unique_ptr<AudioThread>> enter_thread() = 0;

  // Opens the source and starts it. `pid` names the root process for ProcessTree and is
  // ignored otherwise. Process-tree activation waits at most 10 s for the system's answer.
  virtual Result<std::unique_ptr<AudioCaptureStream>> open(AudioSourceKind kind, uint32_t pid,
                                                            AudioStreamFormat format) = 0;
};

// Error texts shared by every backend's process-tree activation.
inline constexpr std::string_view kProcessLoopbackTimeoutText =
    "ativação do process loopback não respondeu em 10 s";
inline constexpr std::string_view kActivationWithoutInterfaceText = "ativação sem interface";

}  // namespace lumo::platform
