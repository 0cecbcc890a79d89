/*
 * Compresses BGRA frames to JPEG with one TurboJPEG handle made at construction and freed at
 * destruction; encode rejects sizes outside 1..65500, grows a reused buffer to the worst-case size
 * for 4:2:0 and returns a pointer into it.
 */
#include "frames/jpeg.h"

#include <turbojpeg.h>

#include <limits>

namespace lumo {

JpegEncoder::JpegEncoder() : handle_(tjInitCompress()) {}

JpegEncoder::~JpegEncoder() {
  if (handle_) tjDestroy(handle_);
}

Result<std::pair<const uint8_t*, size_t>> JpegEncoder::encode(const uint8_t* bgra, uint64_t width, uint64_t height) {
  if (!handle_) return Error("JPEG: TurboJPEG não iniciou");
  constexpr uint64_t kMaxSide = 65500;  // the format's own limit
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
    return make_error("JPEG: tamanho de quadro inválido ({}x{})", width, height);
  // After the check both sides are at most 65500, so the int casts and the row pitch w * 4 (at
  // most 262000) cannot overflow.
  const int w = int(width), h = int(height);
  const unsigned long bound = tjBufSize(w, h, TJSAMP_420);
  if (bound == static_cast<unsigned long>(-1)) return Error("JPEG: tamanho de quadro inválido");
  if (out_.size() < bound) out_.resize(bound);
  unsigned char* dst = out_.data();
  unsigned long size = bound;
  // The buffer is big enough for any picture of this size, so TurboJPEG never reallocates it.
  if (tjCompress2(handle_, bgra, w, w * 4, h, TJPF_BGRX, &dst, &size, TJSAMP_420, kJpegQuality,
                  TJFLAG_NOREALLOC) != 0)
    return make_error("JPEG: {}", tjGetErrorStr2(handle_));
  return std::pair<const uint8_t*, size_t>(dst, size_t(size));
}

}  // namespace lumo
