/*
 * Derives queue names and positions from the layout constants: side file paths, zero-padded stems,
 * block start times and the fallback content type.
 */
#include "spool/layout.h"

#include <fmt/format.h>

#include <cstdint>

#include "core/content_types.h"

namespace lumo::spool {

std::filesystem::path side_path_for(const std::filesystem::path& data_path) {
  std::filesystem::path p = data_path;
  p.replace_extension(std::string(".") + std::string(kSideExtension));
  return p;
}

std::string block_stem(uint64_t n) { return fmt::format("{:06}", n); }

std::string frame_stem(uint64_t ms) { return fmt::format("{:08}", ms); }

uint64_t block_start_ms(uint64_t n) {
  if (n == 0) return 0;
  const uint64_t k = n - 1;
  // Block n starts at (n - 1) × kBlockLengthMs, so block 1 starts at 0 and block 3 at twice the
  // length. Block 0 also gives 0. The comparison saturates before the multiplication could wrap.
  return k > UINT64_MAX / kBlockLengthMs ? UINT64_MAX : k * kBlockLengthMs;
}

std::string_view content_type_for_extension(const std::filesystem::path& extension) {
  if (extension == ".wav") return kWavContentType;
  if (extension == ".mp4") return kMp4ContentType;
  if (extension == ".jpg") return kJpegContentType;
  return kOggOpusContentType;
}

}  // namespace lumo::spool
