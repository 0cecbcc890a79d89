#pragma once
// What the playback pages need from stored blocks: waveform peaks of an audio block, one file
// out of a track's blocks, and a ZIP archive of files. Pure functions over bytes and paths.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace devsvc {

// The loudest sample of every `bin_ms` of an Ogg Opus or 16-bit PCM WAV block, scaled to
// 0..255 (the last bin may cover less). An error when the bytes are neither; damaged audio
// packets inside an Opus stream only leave their time out. Opus is decoded at the rate its
// encoder was fed, at most 16 kHz: a peak there is the peak of the band a waveform shows.
lumo::Result<std::vector<uint8_t>> block_peaks(const std::string& bytes, int bin_ms);

// 16-bit PCM WAV blocks joined into one WAV, each at `offset_ms` (silence fills the holes).
// All blocks must share rate and channels; an error otherwise.
struct WavPiece {
  std::string bytes;
  uint64_t offset_ms = 0;
};
lumo::Result<std::string> join_wav(const std::vector<WavPiece>& pieces);

// A ZIP archive (stored, no compression) written piece by piece to `sink`, reading each file
// only when its turn comes. `sink` returns false to stop (the client went away).
struct ZipEntry {
  std::string name;
  std::filesystem::path file;
};
lumo::Status write_zip(const std::vector<ZipEntry>& entries, const std::function<bool(const std::string&)>& sink);

}  // namespace devsvc
