// Stands in for the pixels Windows would copy out of a window: the simulated desktop keeps
// each window's picture as an ordinary image file.
#include "platform/sim/image_file.h"

#include <png.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/paths.h"

namespace lumo::platform::sim {

namespace {

// Pictures larger than this are refused rather than allocated (a damaged header).
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

// Cursor over the PPM header: pos is the next unread byte, and the reader borrows bytes, which
// must outlive it.
struct PpmReader {
  const std::vector<uint8_t>& bytes;
  size_t pos = 0;

  // A '#' skips to the end of its line, and the newline itself is then consumed as whitespace on
  // the next pass.
  void skip_space_and_comments() {
    while (pos < bytes.size()) {
      if (bytes[pos] == '#') {
        while (pos < bytes.size() && bytes[pos] != '\n') ++pos;
      } else if (std::isspace(bytes[pos])) {
        ++pos;
      } else {
        break;
      }
    }
  }
  // Parses one decimal header field after any spacing. It fails on a non-digit or once the running
  // value passes kMaxPixels, which also keeps w * h from overflowing 64 bits.
  bool number(uint64_t& out) {
    skip_space_and_comments();
    if (pos >= bytes.size() || !std::isdigit(bytes[pos])) return false;
    out = 0;
    while (pos < bytes.size() && std::isdigit(bytes[pos])) {
      out = out * 10 + (bytes[pos++] - '0');
      if (out > kMaxPixels) return false;
    }
    return true;
  }
};

Result<BgraImage> decode_ppm(const std::vector<uint8_t>& bytes) {
  // Starts at byte 2, past the "P6" magic that read_image_file has already matched.
  PpmReader r{bytes, 2};
  uint64_t w = 0, h = 0, maxval = 0;
  if (!r.number(w) || !r.number(h) || !r.number(maxval)) return Error("cabeçalho PPM inválido");
  if (maxval == 0 || maxval > 65535) return Error("PPM com valor máximo inválido");
  if (w * h > kMaxPixels) return Error("imagem grande demais");
  if (r.pos >= bytes.size() || !std::isspace(bytes[r.pos])) return Error("cabeçalho PPM inválido");
  ++r.pos;  // exactly one whitespace byte before the raster
  const size_t sample_bytes = maxval > 255 ? 2 : 1;
  const size_t need = static_cast<size_t>(w * h * 3 * sample_bytes);
  // The checks above leave pos at most bytes.size(), so the subtraction cannot wrap.
  if (bytes.size() - r.pos < need) return Error("PPM truncado");
  BgraImage img;
  img.width = static_cast<uint32_t>(w);
  img.height = static_cast<uint32_t>(h);
  img.pixels.resize(static_cast<size_t>(w * h * 4));
  const uint8_t* src = bytes.data() + r.pos;
  for (size_t i = 0; i < w * h; ++i) {
    uint32_t rgb[3];
    for (int c = 0; c < 3; ++c) {
      uint32_t v = sample_bytes == 2 ? (uint32_t(src[0]) << 8 | src[1]) : src[0];
      src += sample_bytes;
      // Samples above maxval are clamped, then scaled to 0..255; with maxval 15, a sample of 7
      // gives 7 * 255 / 15 = 119.
      rgb[c] = maxval == 255 ? v : static_cast<uint32_t>(std::min<uint64_t>(v, maxval) * 255 / maxval);
    }
    // PPM stores red, green, blue, so the channels are written in reverse order into BGRA with an
    // opaque alpha.
    img.pixels[i * 4 + 0] = static_cast<uint8_t>(rgb[2]);
    img.pixels[i * 4 + 1] = static_cast<uint8_t>(rgb[1]);
    img.pixels[i * 4 + 2] = static_cast<uint8_t>(rgb[0]);
    img.pixels[i * 4 + 3] = 255;
  }
  return img;
}

Result<BgraImage> decode_png(const std::vector<uint8_t>& bytes) {
  png_image image;
  // The simplified libpng API requires a zeroed png_image with its version set before reading
  // begins.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return make_error("PNG inválido ({})", image.message);
  if (uint64_t(image.width) * image.height > kMaxPixels) {
    png_image_free(&image);
    return Error("imagem grande demais");
  }
  // Setting the format after the header is read asks libpng to convert whatever the file holds
  // into 8-bit BGRA, and PNG_IMAGE_SIZE then sizes the buffer for that format.
  image.format = PNG_FORMAT_BGRA;
  BgraImage img;
  img.width = image.width;
  img.height = image.height;
  img.pixels.resize(PNG_IMAGE_SIZE(image));
  // A zero row stride means tightly packed rows, top first; the message is copied before
  // png_image_free releases the image.
  if (!png_image_finish_read(&image, nullptr, img.pixels.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    return make_error("PNG inválido ({})", msg);
  }
  // The window's own pixels are opaque whatever the file says.
  for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
  return img;
}

}  // namespace

Result<BgraImage> read_image_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return make_error("{}: não foi possível ler a imagem", path_utf8(file));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // This error stands when neither the PPM nor the PNG signature matches, including for files
  // shorter than two bytes.
  Result<BgraImage> img = Error("formato de imagem desconhecido (use PPM P6 ou PNG)");
  if (bytes.size() >= 2 && bytes[0] == 'P' && bytes[1] == '6') {
    img = decode_ppm(bytes);
  } else if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    img = decode_png(bytes);
  }
  if (!img.ok()) return std::move(img).error().context(path_utf8(file));
  return img;
}

}  // namespace lumo::platform::sim
