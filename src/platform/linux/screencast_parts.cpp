/*
 * Helpers for the portal capture that need no bus connection. They choose one source-type bit,
 * predict the request object path, word the response codes, keep the restore token on disk and
 * repack PipeWire frames as BGRA. The token's reader and writer both check it with token_text, so
 * any token that can be written can also be read back.
 */
#include "platform/linux/screencast_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/paths.h"
#include "platform/data_folders.h"

namespace lumo::platform::native_linux {

namespace {

constexpr size_t kMaxTokenBytes = 512;

// Accepts 1 to 512 bytes with no byte below 0x20 and no DEL. Bytes of 0x80 and above pass, so
// UTF-8 text is kept.
bool token_text(std::string_view t) {
  if (t.empty() || t.size() > kMaxTokenBytes) return false;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

std::optional<uint32_t> choose_source_types(uint32_t available) {
  // A window bit wins over a monitor bit, and only one bit is returned: available 3 gives 2, and
  // available 1 gives 1.
  if (available & kSourceWindow) return kSourceWindow;
  if (available & kSourceMonitor) return kSourceMonitor;
  return std::nullopt;
}

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  // Drops a leading colon and turns each dot into an underscore, so ":1.42" with token "t" ends in
  // "/request/1_42/t".
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

std::string portal_response_text(uint32_t code) {
  switch (code) {
    case 0: return "aceito";
    case 1: return "o usuário cancelou a escolha da janela";
    default: return "o portal encerrou o pedido sem compartilhar uma janela";
  }
}

std::filesystem::path screencast_token_path() { return queue_dir().parent_path() / "screencast-token"; }

std::optional<std::string> read_restore_token(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  // Two bytes past the limit: a 512-byte token plus its newline (513 bytes) fits, while any longer
  // file still has more than 512 bytes after the newline is dropped and fails token_text.
  char buf[kMaxTokenBytes + 2];
  in.read(buf, sizeof buf);
  text.assign(buf, size_t(in.gcount()));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!token_text(text)) return std::nullopt;
  return text;
}

Status write_restore_token(const std::filesystem::path& path, std::string_view token) {
  if (!token_text(token)) return make_error("{}: token de restauração inválido", path_utf8(path));
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return make_error("{}: {}", path_utf8(path.parent_path()), ec.message());
  // Writing beside the target and renaming over it means a reader sees either the old file or the
  // complete new one.
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("{}: {}", path_utf8(temp), std::strerror(errno));
  // An older temporary left with wider rights gets the user's only.
  bool ok = ::fchmod(fd, 0600) == 0;
  const std::string text = std::string(token) + "\n";
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  // fsync comes before the rename so the renamed file has its content on disk. errno is saved
  // before close can change it.
  ok = ok && ::fsync(fd) == 0;
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    return make_error("{}: {}", path_utf8(temp), std::strerror(saved));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return make_error("{}: {}", path_utf8(path), std::strerror(err));
  }
  return ok_status();
}

void rows_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, PixelOrder order,
                  std::vector<uint8_t>& out) {
  // Output rows are packed: with width 3 and stride 16, each 12-byte output row skips the source's
  // 4 trailing bytes.
  const size_t row = size_t(width) * 4;
  out.resize(row * height);
  // Only the RGB orders swap bytes 0 and 2. Byte 3 is ignored and set to 0xff for every order.
  const bool swap = order == PixelOrder::kRgbx || order == PixelOrder::kRgba;
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* s = src + size_t(y) * stride;
    uint8_t* d = out.data() + size_t(y) * row;
    for (uint32_t x = 0; x < width; ++x, s += 4, d += 4) {
      d[0] = swap ? s[2] : s[0];
      d[1] = s[1];
      d[2] = swap ? s[0] : s[2];
      d[3] = 0xff;
    }
  }
}

}  // namespace lumo::platform::native_linux
