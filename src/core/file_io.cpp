/*
 * Reads and writes whole files through iostreams and reports failures with the system's errno
 * message; replace_file builds on write_whole_file and a rename to swap a file's contents in one
 * step.
 */
#include "core/file_io.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "core/paths.h"

namespace lumo {

namespace {
Error last_os_error(const char* fallback) {
  const int e = errno;
  // A stream can fail without setting errno; the fallback then names the step instead of reporting
  // a zero code.
  if (e == 0) return Error(fallback);
  return Error(std::error_code(e, std::generic_category()).message());
}
}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  // A directory opens fine on POSIX and then reads as empty; say what it is instead.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Error(std::make_error_code(std::errc::is_a_directory).message());
  // Cleared so an errno left by an earlier call is not reported as this open's failure.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return last_os_error("cannot open file");
  std::string bytes;
  char buffer[64 * 1024];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<size_t>(in.gcount()));
  // The loop ends at end of file with failbit set, so only badbit marks a real read error.
  if (in.bad()) return last_os_error("read error");
  return bytes;
}

Status write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return last_os_error("cannot create file");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return last_os_error("write error");
  // Closing can still fail, so the stream is checked once more after it.
  out.close();
  if (!out) return last_os_error("write error");
  return ok_status();
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes, const ReplaceOptions& options) {
  std::filesystem::path temp = options.temp;
  if (temp.empty()) temp = std::filesystem::path(path).concat(".tmp");
  std::error_code ec;
  auto give_up = [&](const std::filesystem::path& named, const std::string& why) -> Status {
    // The error_code overload keeps a failed removal from throwing; its outcome is ignored so the
    // caller sees the first error.
    if (!options.keep_temp_on_failure) std::filesystem::remove(temp, ec);
    return make_error("{}: {}", path_utf8(named), why);
  };
  if (auto written = write_whole_file(temp, bytes); !written) return give_up(temp, written.error().message());
  std::filesystem::rename(temp, path, ec);
  if (ec) return give_up(path, ec.message());
  return ok_status();
}

}  // namespace lumo
