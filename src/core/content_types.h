#pragma once
// The media types the service is told for each kind of upload.

#include <string_view>

namespace lumo {

inline constexpr std::string_view kOggOpusContentType = "audio/ogg; codecs=opus";
inline constexpr std::string_view kWavContentType = "audio/wav";
inline constexpr std::string_view kMp4ContentType = "video/mp4";
inline constexpr std::string_view kJpegContentType = "image/jpeg";
inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

}  // namespace lumo
