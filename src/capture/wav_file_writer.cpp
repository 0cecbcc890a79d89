#include "capture/wav_file_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/paths.h"

namespace lumo {

namespace {

// The system's reason for the last failed stream operation; iostreams keep errno from the
// underlying call, and "unknown" beats a misleading "Success".
std::string system_reason(int err) {
  if (err == 0) return "erro de E/S";
  return std::strerror(err);
}

}  // namespace

WavFileWriter::WavFileWriter(std::filesystem::path path, uint32_t rate_hz, uint16_t channels)
    : path_(std::move(path)), rate_hz_(rate_hz), channels_(channels) {}

Result<std::unique_ptr<WavFileWriter>> WavFileWriter::create(const std::filesystem::path& path, uint32_t rate_hz,
                                                             uint16_t channels) {
  std::unique_ptr<WavFileWriter> w(new WavFileWriter(path, rate_hz, channels));
  // Our own buffer does the batching; a second one inside the stream would only copy twice.
  w->out_.rdbuf()->pubsetbuf(nullptr, 0);
  errno = 0;
  w->out_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
  if (!w->out_) {
    return Error(system_reason(errno)).context(fmt::format("não foi possível criar {}", path_utf8(path)));
  }
  auto header = wav_header(rate_hz, channels, 0);
  // The RIFF size of an empty file would be 36; both sizes stay 0 until finish() so a file a
  // crash cut short is marked unfinished, which is what recovery tools look for.
  std::fill(header.begin() + 4, header.begin() + 8, uint8_t{0});
  w->out_.write(reinterpret_cast<const char*>(header.data()), header.size());
  if (!w->out_) return w->fail("escrever");
  return w;
}

Error WavFileWriter::fail(const char* what) {
  const int err = errno;
  failed_ = Error(system_reason(err)).context(fmt::format("não foi possível {} {}", what, path_utf8(path_)));
  return *failed_;
}

Status WavFileWriter::flush_buffer() {
  if (buffered_ == 0) return ok_status();
  errno = 0;
  out_.write(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::streamsize>(buffered_));
  buffered_ = 0;
  if (!out_) return fail("escrever");
  return ok_status();
}

Status WavFileWriter::write(const uint8_t* data, size_t n) {
  if (failed_) return *failed_;
  data_bytes_ += n;
  while (n > 0) {
    if (buffered_ == 0 && n >= buffer_.size()) {
      // Whole buffers go straight through.
      errno = 0;
      const size_t whole = n - n % buffer_.size();
      out_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(whole));
      if (!out_) return fail("escrever");
      data += whole;
      n -= whole;
      continue;
    }
    const size_t take = std::min(n, buffer_.size() - buffered_);
    std::memcpy(buffer_.data() + buffered_, data, take);
    buffered_ += take;
    data += take;
    n -= take;
    if (buffered_ == buffer_.size()) LUMO_TRY_STATUS(flush_buffer());
  }
  return ok_status();
}

Status WavFileWriter::write_zeros(uint64_t n) {
  if (failed_) return *failed_;
  data_bytes_ += n;
  while (n > 0) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, buffer_.size() - buffered_));
    std::memset(buffer_.data() + buffered_, 0, take);
    buffered_ += take;
    n -= take;
    if (buffered_ == buffer_.size()) LUMO_TRY_STATUS(flush_buffer());
  }
  return ok_status();
}

Status WavFileWriter::finish() {
  if (failed_) return *failed_;
  LUMO_TRY_STATUS(flush_buffer());
  const auto header = wav_header(rate_hz_, channels_, data_bytes_);
  errno = 0;
  out_.seekp(4);
  out_.write(reinterpret_cast<const char*>(&header[4]), 4);
  out_.seekp(40);
  out_.write(reinterpret_cast<const char*>(&header[40]), 4);
  out_.flush();
  if (!out_) return fail("completar o cabeçalho de");
  out_.seekp(0, std::ios::end);
  return ok_status();
}

}  // namespace lumo
