#pragma once
// The parts of the Wayland window capture (the desktop's screen-cast portal and the PipeWire
// stream it hands over) that need no running service: the choice of source types, the request
// paths the portal will use, the restore token's file, and the pixel conversion to BGRA.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace lumo::platform::native_linux {

// The portal's source type bits (org.freedesktop.portal.ScreenCast, AvailableSourceTypes).
constexpr uint32_t kSourceMonitor = 1;
constexpr uint32_t kSourceWindow = 2;

// A window where the desktop offers windows, else a whole monitor; nullopt when it offers
// neither.
std::optional<uint32_t> choose_source_types(uint32_t available);

// The object path of the request the portal makes for a call with `token` from the connection
// named `unique_name` (":1.42" becomes "1_42").
std::string portal_request_path(std::string_view unique_name, std::string_view token);

// The portal's answer code, in words: 0 accepted, 1 cancelled by the user, other: refused.
std::string portal_response_text(uint32_t code);

// The restore token of the last window the user shared: next to the queue, in
// "screencast-token" (LUMO_HOME/screencast-token, or ./Lumo/screencast-token).
std::filesystem::path screencast_token_path();

// The token in `path`; nullopt when the file is missing, empty or holds something that is not
// one token (a line break, a control byte, more than 512 bytes).
std::optional<std::string> read_restore_token(const std::filesystem::path& path);

// Replaces the file with `token` in one step, readable and writable by the user only.
Status write_restore_token(const std::filesystem::path& path, std::string_view token);

// The layouts a stream may deliver, by byte order in memory.
enum class PixelOrder : uint8_t { kBgrx, kBgra, kRgbx, kRgba };

// Copies `height` rows of `width` pixels read `stride` bytes apart into `out` as BGRA rows of
// exactly width * 4 bytes, alpha opaque. `out` is resized; its memory reused when it fits.
void rows_to_bgra(const uint8_t* src, size_t stride, uint32_t width, uint32_t height, PixelOrder order,
                  std::vector<uint8_t>& out);

}  // namespace lumo::platform::native_linux
