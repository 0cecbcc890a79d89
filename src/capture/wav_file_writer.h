#pragma once
// The full-length local copy of one track: a canonical 44-byte RIFF/WAVE header followed by
// interleaved 16-bit PCM exactly as the endpoint delivered it. The header is written with
// both sizes 0 when the file is created and patched by finish(), so a file cut short by a
// crash is still recognisable as WAV. Writes go through an 8 KiB buffer.
//
// Used by one thread at a time. A failed write leaves the writer failed: later writes and
// finish() return the first error again without touching the file.

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include "core/error.h"
#include "core/wav_header.h"

namespace lumo {

class WavFileWriter {
 public:
  // Creates or truncates `path` and writes the zero-size header. The error names the path
  // and the system's reason.
  static Result<std::unique_ptr<WavFileWriter>> create(const std::filesystem::path& path, uint32_t rate_hz,
                                                       uint16_t channels);

  WavFileWriter(const WavFileWriter&) = delete;
  WavFileWriter& operator=(const WavFileWriter&) = delete;

  Status write(const uint8_t* data, size_t n);
  // Appends `n` zero bytes.
  Status write_zeros(uint64_t n);
  // Flushes and patches both size fields. The file stays open until destruction.
  Status finish();

  // PCM bytes written so far (the size finish() records, before clamping).
  uint64_t data_bytes() const { return data_bytes_; }

 private:
  WavFileWriter(std::filesystem::path path, uint32_t rate_hz, uint16_t channels);
  Status flush_buffer();
  Error fail(const char* what);

  std::filesystem::path path_;
  uint32_t rate_hz_;
  uint16_t channels_;
  std::ofstream out_;
  std::array<uint8_t, 8192> buffer_{};
  size_t buffered_ = 0;
  uint64_t data_bytes_ = 0;
  std::optional<Error> failed_;
};

}  // namespace lumo
