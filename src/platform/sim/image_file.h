#pragma once
// Decoding the simulated desktop's window pictures (binary PPM and PNG) into BGRA.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"

namespace lumo::platform::sim {

struct BgraImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows of width * 4 bytes, top first, alpha 255
};

// A binary PPM ("P6", maxval 1..255; larger maxvals are scaled down) or a PNG, told apart by
// their first bytes. A damaged or truncated file is an error naming it.
Result<BgraImage> read_image_file(const std::filesystem::path& file);

}  // namespace lumo::platform::sim
