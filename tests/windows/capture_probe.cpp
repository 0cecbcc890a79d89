// Captures from one of the engine's audio sources through the win32 backend for the Wine
// tests: "capture_probe system|mic|process PID SECONDS OUT.raw" writes the interleaved
// 16-bit stereo PCM at 48 kHz it read and prints "frames=<n> packets=<n> silent=<n>", or the
// error with its causes and exit status 1.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "core/numbers.h"
#include "platform/audio_endpoint.h"
#include "platform/backend.h"
#include "platform/clock.h"

using namespace lumo;
using namespace lumo::platform;

namespace {

// Prints the error with its causes and returns 1, so each caller in main can return its result
// directly as the exit status.
int fail(const Error& e) {
  std::printf("erro: %s\n", e.to_string_alternate().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::puts("uso: capture_probe system|mic|process PID SEGUNDOS SAIDA.raw");
    return 2;
  }
  const std::string kind_name = argv[1];
  // Any first argument other than "mic" or "process", including a misspelt one, captures system
  // loopback.
  const AudioSourceKind kind = kind_name == "mic"       ? AudioSourceKind::kMicrophone
                               : kind_name == "process" ? AudioSourceKind::kProcessTree
                                                        : AudioSourceKind::kSystemLoopback;
  const auto pid = parse_u32(argv[2]);
  const auto seconds = parse_u32(argv[3]);
  // An unparsable PID or duration exits with 2, the same status as a wrong argument count, but
  // prints nothing.
  if (!pid.ok() || !seconds.ok()) return 2;

  const Backend backend = make_win32_backend();
  AudioEndpoints& endpoints = *backend.audio_endpoints;
  std::printf("process_loopback=%d\n", endpoints.supports_process_loopback() ? 1 : 0);
  // Declared before `opened`, so the stream is destroyed before this thread state when main
  // returns.
  auto audio_thread = endpoints.enter_thread();
  if (!audio_thread.ok()) return fail(audio_thread.error());
  // The PID is passed for every kind, not only for process capture.
  auto opened = endpoints.open(kind, *pid, {48000, 2});
  if (!opened.ok()) return fail(opened.error());
  auto& stream = **opened;
  std::ofstream out(argv[4], std::ios::binary);
  uint64_t frames = 0, packets = 0, silent = 0;
  const auto take = [&](const AudioPacket& packet) -> Status {
    // Four bytes per frame for the 16-bit stereo format requested above: a 480-frame packet writes
    // 1,920 bytes.
    const size_t bytes = size_t{packet.frames} * 4;
    // Silent or data-less packets still write zeros, so the file length stays frames × 4 and later
    // audio keeps its place in time.
    if (packet.silent || packet.data == nullptr) {
      ++silent;
      const std::string zeros(bytes, '\0');
      out.write(zeros.data(), static_cast<std::streamsize>(bytes));
    } else {
      out.write(reinterpret_cast<const char*>(packet.data), static_cast<std::streamsize>(bytes));
    }
    frames += packet.frames;
    ++packets;
    return ok_status();
  };
  int status = 0;
  Clock& clock = real_clock();
  // The deadline is in 100 ns ticks: 5 seconds gives 50,000,000 ticks after the start.
  const int64_t end = clock.ticks_100ns() + int64_t{*seconds} * 10'000'000;
  // The deadline is checked only between waits, and the first failed read ends the loop with
  // status 1.
  while (status == 0 && clock.ticks_100ns() < end) {
    stream.wait_for_data();
    if (auto read = stream.read_available(take); !read.ok()) status = fail(read.error());
  }
  // Stopped on both the success and the error path.
  stream.stop();
  // Counts are printed only on success; on failure `fail` has already printed the error.
  if (status == 0) std::printf("frames=%llu packets=%llu silent=%llu\n", static_cast<unsigned long long>(frames),
                               static_cast<unsigned long long>(packets), static_cast<unsigned long long>(silent));
  return status;
}
